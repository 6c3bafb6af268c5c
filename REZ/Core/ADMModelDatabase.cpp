/*
 * Finds, deciphers and caches model-information files kept in table folders. A logical name is
 * turned into an on-disk name by enciphering its components; the manager reads that file under the
 * table's location, deciphers the contents, and the factory picks a parser from the leading bytes.
 * Family names go the other way: they are recovered by deciphering folder entries. One mutex in
 * the manager covers both table locations and cached handlers, so moving a table and dropping its
 * handlers is a single step for other threads.
 */
#include "ADMModelDatabase.h"

#include <cstring>

#include "ADMFoundationExtensions.h"
#include "ADMModelInfo.h"
#include "ADMPlugInManager.h"
#include "zknotify.h"
#include "zknsbundle.h"
#include "zkpath.h"
#include "zktext.h"

const std::string kREZKey = "REZ";
const std::string kREZTableName = "REZPrivate";
const std::string kDMModelName = "ModelName";
const std::string kDMFamilyName = "FamilyName";
const std::string kDMDefaultModelName = "Default";
const std::string kDMPlistTag = "<plist";
const std::string kDMXMLTag = "<?xml";
const std::string kDMModelInfoTableLocationDidChangeNotification = "kDMModelInfoTableLocationDidChangeNotification";
const std::string kDMModelInfoChangedTableKey = "changedTable";
const std::string kDMDefaultTableLocation = "/Library/Application Support/zk/rez/ModelDatabase";

namespace {
constexpr size_t kMaxModelFile = 4u << 20;
}

// The ".." test matches anywhere, so "a..b" is refused as well. An embedded NUL would cut the path
// short once it reached a C call.
bool DMIsSafeTableName(const std::string& t) {
  return !t.empty() && t.find('/') == std::string::npos && t.find("..") == std::string::npos &&
         t.find('\0') == std::string::npos;
}

// ---- file manager ----
ADMInfoFileManager::ADMInfoFileManager() : _secureData(std::make_shared<ADMSecureData>()) {}

// Delegates first because realFileNameForFile needs _secureData. The folder built here is the
// reserved table's own "FamilyName" folder, so the family list comes from the names of the files
// that modelInfoHandlerForFile opens for "FamilyName/...". If enciphering fails the path stays
// unset and the list is empty.
ADMInfoFileManager::ADMInfoFileManager(const std::string& path) : ADMInfoFileManager() {
  if (auto enc = realFileNameForFile(zk::ns::text::lower(kDMFamilyName))) _pathToFamily = path + "/REZ/" + *enc;
}

// Works component by component so that folders survive: "ModelName/X1" becomes hex(enciphered
// "modelname") + "/" + hex(enciphered "x1"). Lowering the case first makes lookups independent of
// how the caller spelt the name.
OptString ADMInfoFileManager::realFileNameForFile(const std::string& logicalName) {
  std::string lowered = zk::ns::text::lower(logicalName);
  std::vector<std::string> parts;
  {
    std::lock_guard<std::mutex> g(_lock);
    for (const std::string& comp : zk::ns::text::split(lowered, '/')) {
      auto it = _fileNameCache.find(comp);
      if (it != _fileNameCache.end()) {
        parts.push_back(it->second);
        continue;
      }
      // The second argument must agree with the one walkFamilies passes to decryptData, or names
      // made here could not be read back there. File contents use 0 instead.
      auto enc = _secureData->encryptData(Bytes(comp.begin(), comp.end()), 2);
      if (!enc) continue;  // left out
      std::string hex = hexadecimalRepresentationString(*enc);
      _fileNameCache.emplace(comp, hex);
      parts.push_back(hex);
    }
  }
  std::string joined = zk::ns::text::join(parts, "/");
  if (joined.empty()) {
    DM_LOG("errors", "ModelInfo: unknown real file name for file with name '%@'.", lowered);
    return std::nullopt;
  }
  return joined;
}

// The caller holds _lock and has already created _familyList. The depth limit ends the recursion
// if folders link back to themselves.
void ADMInfoFileManager::walkFamilies(const std::string& folder, int depth) {
  if (depth > 16) return;
  for (const std::string& entry : zk::ns::fs::list(folder)) {
    // An entry counts as a family when it is hexadecimal, deciphers and gives valid UTF-8.
    // Anything else is taken as an ordinary name and searched if it is a folder.
    if (auto raw = dataFromHexadecimalRepresentation(entry); raw && !raw->empty()) {
      if (auto plain = _secureData->decryptData(*raw, 2)) {
        std::string name(plain->begin(), plain->end());
        if (zk::ns::text::validUtf8(name)) {
          _familyList->push_back(name);
          continue;  // deciphered: do not descend
        }
      }
    }
    std::string sub = folder + "/" + entry;
    if (zk::ns::fs::isFolder(sub)) walkFamilies(sub, depth + 1);
  }
}

std::vector<std::string> ADMInfoFileManager::familyList() {
  std::lock_guard<std::mutex> g(_lock);
  // Built once, even when the result is empty, so files added later are not noticed. Callers get a
  // copy and can loop over it without the lock.
  if (!_familyList) {
    _familyList.emplace();
    _familyList->reserve(10);
    if (_pathToFamily) walkFamilies(*_pathToFamily, 0);
  }
  return *_familyList;
}

// Returns the first family, in listing order, whose name occurs anywhere in the model name. With
// families "ab" and "abc", the model "abc 1" gets whichever is listed first.
OptString ADMInfoFileManager::familyNameForModel(const OptString& modelName) {
  if (!modelName) return std::nullopt;
  std::string lowered = zk::ns::text::lower(*modelName);
  for (const std::string& family : familyList())
    if (zk::ns::text::findNoCase(lowered, family) != std::string::npos) return family;
  DM_LOG("debug", "ModelInfo: unknown family name of device '%@'", lowered);
  return std::nullopt;
}

// ---- handler factory ----
int32_t ADMModelInfoHandlerFactory::infoFormatForData(const Bytes* data) {
  if (!data || data->empty()) return 2;
  size_t n = std::min<size_t>(200, data->size());
  std::string head(reinterpret_cast<const char*>(data->data()), n);
  head = head.substr(0, strnlen(head.c_str(), n));  // searched as a C string
  // Tested before the XML tag because a property list in XML form usually opens with "<?xml" too;
  // the other order would send it to the XML handler.
  if (head.find(kDMPlistTag) != std::string::npos) return 0;
  if (head.find(kDMXMLTag) != std::string::npos) return 1;
  return 2;
}

// The chosen handler parses on its first info(), so a non-null result says nothing yet about
// whether the contents are well formed.
Ref<ADMModelInfoHandler> ADMModelInfoHandlerFactory::handlerForData(const Bytes& data, const std::string& table) {
  switch (infoFormatForData(&data)) {
    case 0: return std::make_shared<ADMPlistModelInfoHandler>(data, table);
    case 1: return std::make_shared<ADMXMLModelInfoHandler>(data, table);
    default:
      DM_LOG("warnings", "ModelInfo: unknown format of the model info file in '%@' table", table);
      return nullptr;
  }
}

// ---- manager ----
Ref<ADMPrivateModelInfoManager> ADMPrivateModelInfoManager::sharedManager() {
  static std::recursive_mutex classLock;
  static Ref<ADMPrivateModelInfoManager> shared;
  std::lock_guard<std::recursive_mutex> g(classLock);
  if (!shared) shared = std::make_shared<ADMPrivateModelInfoManager>();
  return shared;
}

ADMPrivateModelInfoManager::ADMPrivateModelInfoManager()
    : _infoFileManager(std::make_shared<ADMInfoFileManager>(DMCoreResourcesPath())),
      _secureData(std::make_shared<ADMSecureData>()) {}

std::shared_ptr<ADMCoreModelInfo> ADMPrivateModelInfoManager::modelInfoWithModelName(const std::string& modelName) {
  return ADMModelInfoImp::create(modelName);
}

OptString ADMPrivateModelInfoManager::familyNameForModel(const OptString& modelName) {
  return _infoFileManager->familyNameForModel(modelName);
}

// The caller holds _lock. The reserved table is answered first and so ignores registrations; an
// unregistered table falls back to the default folder.
std::string ADMPrivateModelInfoManager::locationLocked(const std::string& table) const {
  if (table == kREZKey) return DMCoreResourcesPath();
  auto it = _registeredLocations.find(table);
  if (it != _registeredLocations.end()) return it->second;
  return zk::zkpath(kDMDefaultTableLocation);
}

std::string ADMPrivateModelInfoManager::modelInfoPathForTable(const std::string& table) {
  std::lock_guard<std::mutex> g(_lock);
  return locationLocked(table);
}

bool ADMPrivateModelInfoManager::isValidTableLocation(const std::string& path) { return zk::ns::fs::isFolder(path); }

void ADMPrivateModelInfoManager::postTableLocationChangeNotification(const std::string& table) {
  Value info = Value::dict();
  info.set(kDMModelInfoChangedTableKey, table);
  zk::ns::NotificationCenter::defaultCenter().post(kDMModelInfoTableLocationDidChangeNotification, nullptr, info);
}

bool ADMPrivateModelInfoManager::registerTable(const OptString& table, const OptString& location) {
  if (!table || !location || !DMIsSafeTableName(*table)) {
    DM_LOG("errors", "ModelInfo: Invalid parameters for registering table location");
    return false;
  }
  if (*table == kREZKey) {
    DM_LOG("warnings", "ModelInfo: attempt to register location of table with the reserved name.");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(_lock);
    auto it = _registeredLocations.find(*table);
    // Registering the same place again succeeds without a notification, which lets existing caches
    // stay.
    if (it != _registeredLocations.end() && it->second == *location) return true;
    if (!isValidTableLocation(*location)) {
      DM_LOG("warnings", "ModelInfo: attempt to register invalid location '%@' of the table '%@'", *location, *table);
      return false;
    }
    _registeredLocations[*table] = *location;
    // Handlers read from the old location would keep serving the old files.
    _infoHandlerCache.erase(*table);
  }
  // Posted after _lock is released: infoFromTable holds a model's lock while it waits for this
  // one, and the model's observer takes that same model lock, so posting under _lock could
  // deadlock.
  postTableLocationChangeNotification(*table);
  return true;
}

// Reads location/table/real name. Failures are not cached, so a file that appears later is found
// on the next call.
Ref<ADMModelInfoHandler> ADMPrivateModelInfoManager::modelInfoHandlerForFile(const OptString& file,
                                                                            const OptString& table) {
  if (!file || !table) {
    DM_LOG("errors",
           "ModelInfo: model info manager cannot create a mode info handler for unknown file or table (file '%@', "
           "table '%@')",
           file ? Value(*file) : Value(), table ? Value(*table) : Value());
    return nullptr;
  }
  if (!DMIsSafeTableName(*table)) return nullptr;
  std::unique_lock<std::mutex> lk(_lock);
  // Read under the lock, so a handler read from a table's old location can
  // never be cached after the table has moved.
  const std::string location = locationLocked(*table);
  auto tit = _infoHandlerCache.find(*table);
  if (tit != _infoHandlerCache.end()) {
    auto hit = tit->second.find(*file);
    if (hit != tit->second.end()) return hit->second;
  }
  OptString real = _infoFileManager->realFileNameForFile(*file);
  if (!real) return nullptr;
  Value raw = zk::ns::fs::readFile(location + "/" + *table + "/" + *real, kMaxModelFile);
  if (!raw.isData()) return nullptr;
  const Bytes& bytes = raw.bytes();
  // Checked before deciphering: contents that already read as a property list or XML are refused,
  // not parsed as they are.
  int32_t rawFormat = ADMModelInfoHandlerFactory::infoFormatForData(&bytes);
  if (rawFormat == 0 || rawFormat == 1) {
    lk.unlock();
    DM_LOG("warnings", "ModelInfo: not encrypted contents of file '%@' in '%@' table", *file, *table);
    return nullptr;
  }
  Ref<ADMModelInfoHandler> handler;
  if (auto plain = _secureData->decryptData(bytes, 0)) handler = ADMModelInfoHandlerFactory::handlerForData(*plain, *table);
  if (handler) {
    _infoHandlerCache[*table][*file] = handler;
  } else {
    DM_LOG("errors", "ModelInfo: cannot get an info file handler for file '%@' in '%@' table", *file, *table);
  }
  return handler;
}
