// Fixture builder for Core: a scratch Core bundle whose "PlugIns" folder
// holds the real parser plug-ins, a test key, and model tables enciphered
// through Core's own cipher code.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ADMFoundationExtensions.h"
#include "ADMPlugInManager.h"
#include "ADMSecureData.h"
#include "core_support.h"
#include "zkpath.h"
#include "zktext.h"

namespace coretest {

inline Bytes testKey() { return Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F}; }
inline Bytes testVector() { return Bytes(16, 0x5A); }

class CoreWorld {
 public:
  // Lays out <root>/REZCore.bundle with Resources/{ModelDatabaseKey.plist,
  // PlugIns/<parser bundles>, REZ/} and points Core at it. Call before any
  // Core manager is first used.
  CoreWorld() {
    bundle = scratchRoot() + "/REZCore.bundle";
    resources = bundle + "/Resources";
    plugIns = resources + "/PlugIns";
    mkdirs(plugIns);
    mkdirs(resources + "/REZ");
    DMSetCoreBundlePath(bundle);
    ADMSecureData::writeKeySettings(resources + "/ModelDatabaseKey.plist", testKey(), testVector());
    chmod((resources + "/ModelDatabaseKey.plist").c_str(), 0644);
  }
  void installParsers() {
    for (const char* p : {"ADMLibXMLParserImp", "ADMCFXMLParserImp"}) {
      std::string link = plugIns + "/" + p + ".bundle";
      symlink((std::string(ZK_BUNDLE_DIR) + "/" + p + ".bundle").c_str(), link.c_str());
    }
  }
  // Logical name -> enciphered relative path, through Core's own code.
  std::string encipheredName(const std::string& logical) {
    std::vector<std::string> parts;
    for (const std::string& c : zk::ns::text::split(zk::ns::text::lower(logical), '/')) {
      auto enc = cipher.encryptData(Bytes(c.begin(), c.end()), 2);
      EXPECT_TRUE(enc.has_value());
      parts.push_back(hexadecimalRepresentationString(*enc));
    }
    return zk::ns::text::join(parts, "/");
  }
  // Writes an enciphered model file of a table at a location.
  std::string writeModel(const std::string& location, const std::string& table, const std::string& logical,
                         const std::string& contents) {
    std::string path = location + "/" + table + "/" + encipheredName(logical);
    mkdirs(path.substr(0, path.rfind('/')));
    auto enc = cipher.encryptData(Bytes(contents.begin(), contents.end()), 0);
    EXPECT_TRUE(enc.has_value());
    writeFile(path, std::string(enc->begin(), enc->end()));
    return path;
  }
  std::string writeReserved(const std::string& logical, const std::string& contents) {
    return writeModel(resources, "REZ", logical, contents);
  }
  // Writes a file without enciphering its contents.
  std::string writePlain(const std::string& location, const std::string& table, const std::string& logical,
                         const std::string& contents) {
    std::string path = location + "/" + table + "/" + encipheredName(logical);
    mkdirs(path.substr(0, path.rfind('/')));
    writeFile(path, contents);
    return path;
  }
  // Makes the enciphered folder of a logical folder name inside a table a
  // symbolic link to `target` (created), so its files are reached through it.
  std::string linkFolder(const std::string& location, const std::string& table, const std::string& logicalFolder,
                         const std::string& target) {
    mkdirs(target);
    mkdirs(location + "/" + table);
    std::string link = location + "/" + table + "/" + encipheredName(logicalFolder);
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    return link;
  }
  // A family entry in the reserved table's family folder.
  void addFamily(const std::string& family) {
    std::string dir = resources + "/REZ/" + encipheredName("familyname");
    mkdirs(dir + "/" + encipheredName(family));
  }

  std::string bundle, resources, plugIns;
  ADMSecureData cipher;
};

// XML and property-list model texts.
inline std::string xmlModel(const std::string& body) { return "<?xml version=\"1.0\"?>\n<Model>\n" + body + "\n</Model>\n"; }
inline std::string plistModel(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>\n";
}

}  // namespace coretest
