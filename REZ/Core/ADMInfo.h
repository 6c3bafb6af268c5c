// Information trees over property lists, and the two model-file handlers
// that parse deciphered files and merge in their "Parent" file.
#pragma once
#include <mutex>

#include "ADMInfoProtocol.h"
#include "ADMXML.h"

DM_EXPORT extern const std::string kDMParentNameKey;  // "Parent"
DM_EXPORT extern const std::string kDMRemoveKey;      // "removedKeys"

class DM_EXPORT ADMPlistInfoElement : public Object, public ADMInfo {
 public:
  enum Flags : uint32_t {
    isDictionary = 1u << 0,
    isArray = 1u << 1,
    isString = 1u << 2,
    isNumber = 1u << 3,
    isData = 1u << 4,
    isDate = 1u << 5,
  };
  static std::shared_ptr<ADMPlistInfoElement> plistInfoWithName(const OptString& name, const Value& info);
  ADMPlistInfoElement(OptString name, Value info);
  uint32_t flags() const { return _flags; }

  OptString stringValue() override;
  Value numberValue() override;
  std::optional<Bytes> dataValue() override;
  std::optional<zk::ns::Date> dateValue() override;
  // A copy: the wrapped containers are shared with the parent's tree and its
  // other heirs, so a caller changing what it was given must not reach them.
  Value value() override { return _info.deepCopy(); }
  size_t count() override { return allInfos().size(); }
  ADMInfoList allInfos() override;
  ADMInfoList infoForPath(const std::string& path) override;
  ADMInfoRef infoNamed(const std::string& name) override;
  ADMInfoRef infoNamedAtIndex(const OptString& name, size_t index) override;
  ADMInfoRef infoNamedWithProperties(const std::string& name, const Value&) override { return infoNamed(name); }
  ADMInfoRef infoNamedWithPropertyValue(const std::string& name, const std::string&, const std::string&) override {
    return infoNamed(name);
  }
  OptString name() override { return _name; }
  Value properties() override { return {}; }
  std::string description() const override;
  std::string className() const override { return "ADMPlistInfoElement"; }

 private:
  friend class ADMPlistModelInfoHandler;
  const Value& wrapped() const { return _info; }
  uint32_t _flags = 0;
  OptString _name;
  std::mutex _listLock;
  bool _listBuilt = false;
  ADMInfoList _infoList;
  Value _info;
};

// Merge rules, exposed for tests and the handlers.
DM_EXPORT void DMMergePlistDictionaries(const Value& child, const Value& parent);

class DM_EXPORT ADMPlistModelInfoHandler : public ADMModelInfoHandler {
 public:
  ADMPlistModelInfoHandler(Bytes data, std::string table) : _table(std::move(table)), _data(std::move(data)) {}
  ADMInfoRef info() override;
  std::string className() const override { return "ADMPlistModelInfoHandler"; }

 private:
  std::string _table;
  Bytes _data;
  ADMInfoRef _info;
  bool _built = false;
};

class DM_EXPORT ADMXMLModelInfoHandler : public ADMModelInfoHandler {
 public:
  ADMXMLModelInfoHandler(Bytes data, std::string table) : _table(std::move(table)), _data(std::move(data)) {}
  ADMInfoRef info() override;
  std::string className() const override { return "ADMXMLModelInfoHandler"; }
  // The merge of a child root with a parent root (only the child's own nodes change).
  static void mergeRoots(const ADMXMLElementRef& child, const ADMXMLElementRef& parent);

 private:
  std::string _table;
  Bytes _data;
  bool _haveData = true;
  ADMXMLElementRef _info;
};
