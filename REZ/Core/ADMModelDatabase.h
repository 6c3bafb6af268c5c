// The model database: tables of enciphered model-information files, their
// locations, the family list, and the handlers that parse the files.
#pragma once
#include <map>
#include <mutex>

#include "ADMInfo.h"
#include "ADMModelInfo.h"
#include "ADMSecureData.h"

// Folder name of the reserved table. registerTable refuses it, and infoFromTable gives nothing for
// this text.
DM_EXPORT extern const std::string kREZKey;                                        // "REZ"
// Recognised by address, not by text: callers must pass this very object. A copy of the string
// names an ordinary table called "REZPrivate".
DM_EXPORT extern const std::string kREZTableName;                                  // "REZPrivate"
DM_EXPORT extern const std::string kDMModelName;                                   // "ModelName"
DM_EXPORT extern const std::string kDMFamilyName;                                  // "FamilyName"
// File name tried when neither the model nor, in the reserved table, its family has a file.
DM_EXPORT extern const std::string kDMDefaultModelName;                            // "Default"
DM_EXPORT extern const std::string kDMPlistTag;                                    // "<plist"
DM_EXPORT extern const std::string kDMXMLTag;                                      // "<?xml"
DM_EXPORT extern const std::string kDMModelInfoTableLocationDidChangeNotification;
DM_EXPORT extern const std::string kDMModelInfoChangedTableKey;                    // "changedTable"
DM_EXPORT extern const std::string kDMDefaultTableLocation;  // "/Library/Application Support/zk/rez/ModelDatabase"

// Whether a table name may become part of a path: not empty, no "/", no
// "..", no NUL.
DM_EXPORT bool DMIsSafeTableName(const std::string& table);

// Translates between logical names and the enciphered names on disk, in both directions.
class DM_EXPORT ADMInfoFileManager : public Object {
 public:
  // familyList() then stays empty and familyNameForModel() finds nothing.
  ADMInfoFileManager();  // no family folder
  explicit ADMInfoFileManager(const std::string& pathToFiles);
  OptString realFileNameForFile(const std::string& logicalName);
  std::vector<std::string> familyList();
  OptString familyNameForModel(const OptString& modelName);
  const OptString& pathToFamily() const { return _pathToFamily; }
  std::string className() const override { return "ADMInfoFileManager"; }

 private:
  void walkFamilies(const std::string& folder, int depth);
  Ref<ADMSecureData> _secureData;
  OptString _pathToFamily;
  // Lower-case path component to its hexadecimal on-disk form.
  std::map<std::string, std::string> _fileNameCache;
  // Unset until the first familyList() call; set but empty means the search found nothing.
  std::optional<std::vector<std::string>> _familyList;
  // Guards the name cache and the family list. Not recursive, so familyNameForModel leaves the
  // locking to familyList.
  std::mutex _lock;
};

class DM_EXPORT ADMModelInfoHandlerFactory {
 public:
  // 0 property list, 1 XML, 2 other.
  static int32_t infoFormatForData(const Bytes* data);
  // Null when the format is 2.
  static Ref<ADMModelInfoHandler> handlerForData(const Bytes& data, const std::string& table);
};

class DM_EXPORT ADMPrivateModelInfoManager : public ADMModelInfoManager {
 public:
  static Ref<ADMPrivateModelInfoManager> sharedManager();
  ADMPrivateModelInfoManager();
  // A new model information (an ADMModelInfoImp) for that name on every call.
  std::shared_ptr<ADMCoreModelInfo> modelInfoWithModelName(const std::string& modelName) override;
  OptString familyNameForModel(const OptString& modelName);
  // True also when the table is already registered at that location; false for the reserved name,
  // an unusable table name or a location that is not a folder.
  bool registerTable(const OptString& table, const OptString& location) override;
  std::string modelInfoPathForTable(const std::string& table);
  // Repeated calls give the same handler until the table moves. Null when the file cannot be read,
  // deciphered or recognised.
  Ref<ADMModelInfoHandler> modelInfoHandlerForFile(const OptString& file, const OptString& table);
  Ref<ADMInfoFileManager> infoFileManager() const { return _infoFileManager; }
  Ref<ADMSecureData> secureData() const { return _secureData; }
  bool isValidTableLocation(const std::string& path);
  void postTableLocationChangeNotification(const std::string& table);
  std::string className() const override { return "ADMPrivateModelInfoManager"; }

 private:
  // Table, then logical file name as the caller spelt it, then handler.
  std::map<std::string, std::map<std::string, Ref<ADMModelInfoHandler>>> _infoHandlerCache;
  Ref<ADMInfoFileManager> _infoFileManager;
  Ref<ADMSecureData> _secureData;
  // Call with _lock held.
  std::string locationLocked(const std::string& table) const;
  // Guards _infoHandlerCache and _registeredLocations together.
  std::mutex _lock;
  std::map<std::string, std::string> _registeredLocations;
};
