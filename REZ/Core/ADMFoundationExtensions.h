// Small shared utilities: a keyed store whose entries remember when they were
// stored, byte-buffer and text operations (base64, MD5 fold, hexadecimal,
// URL escaping, data-store paths) and three system queries.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "ADMCoreBase.h"
#include "zksystem.h"
#include "zkrunloop.h"

class DM_EXPORT ADMObjectCache : public Object {
 public:
  static Ref<ADMObjectCache> objectCache();
  ADMObjectCache();
  // A none object stores nothing and leaves an existing entry in place.
  // A none key fails with AssertionFailure and changes nothing.
  void cacheObject(const Value& object, const Value& key);
  // The object when its entry's |age| <= maxAge seconds; stale entries stay.
  Value cachedObjectForKey(const Value& key, double maxAge);
  void removeObjectForKey(const Value& key);
  void removeAllObjects();
  Ref<Object> delegate() const { return _delegate.lock(); }
  void setDelegate(const Ref<Object>& d) { _delegate = d; }
  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>&, const std::string&) {}
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>&, const std::string&) {}
  std::string className() const override { return "ADMObjectCache"; }

 private:
  struct Entry {
    Value object;
    double stored;
  };
  std::unordered_map<Value, Entry> _container;
  WeakRef<Object> _delegate;
  std::recursive_mutex _lock;
};

// ---- byte buffers (ADMDataExtension) ----
DM_EXPORT Bytes base64Data(const Bytes& data);
DM_EXPORT std::string base64String(const Bytes& data);
DM_EXPORT uint64_t MD5Hash(const Bytes& data);
DM_EXPORT std::string hexadecimalRepresentationString(const Bytes& data);
DM_EXPORT std::optional<Bytes> dataWithBase64String(const std::string& text);
// text: a C string; length: its length in bytes (a zero byte also ends it).
DM_EXPORT std::optional<Bytes> CreateBase64DecodedData(const char* text, size_t length);

// ---- text (DMStringExtension) ----
DM_EXPORT std::string hexadecimalRepresentationString(const std::string& text);
DM_EXPORT std::optional<Bytes> dataFromHexadecimalRepresentation(const std::string& text);
DM_EXPORT OptString stringFromHexadecimalRepresentation(const std::string& text);
DM_EXPORT std::string treatKeyStringAsFileName(const std::string& key);
DM_EXPORT OptString treatFileNameStringAsKey(const std::string& fileName);
DM_EXPORT std::string stringByEncodingToURLNotation(const std::string& text);
DM_EXPORT std::optional<zk::ns::Date> dateUsingFormat(const std::string& text, const std::string& format);
DM_EXPORT uint64_t MD5Hash(const std::string& text);
DM_EXPORT std::string trimCharactersInSet(const std::string& text, bool (*inSet)(char32_t));
DM_EXPORT std::optional<Bytes> dataDecodedWithBase64(const std::string& text);

// ---- data-store paths (DMDataStoreStringExtension) ----
DM_EXPORT std::string stringByConvertingToDataStoreDomainName(const std::string& name);
DM_EXPORT std::string stringByConvertingToDataStoreItemPath(const std::string& key);
DM_EXPORT std::string stringByAppendingDataStorePathComponent(const std::string& path, const std::string& key);
DM_EXPORT OptString dataStoreDomainName(const std::string& path);
DM_EXPORT std::optional<std::vector<std::string>> dataStoreKeyList(const std::string& path);

// ---- system ----
DM_EXPORT uint32_t DMGetLocalSysVersion();
DM_EXPORT OptString DMSystemLocaleString();
DM_EXPORT OptString DMCanonicalColorName(const OptString& name);
