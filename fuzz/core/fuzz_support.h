// Shared set-up of Core's fuzz targets: a scratch Core bundle with a test key
// and the real parser plug-ins in its "PlugIns" folder.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ADMPlugInManager.h"
#include "ADMSecureData.h"

namespace corefuzz {

inline void setUpCore() {
  // Under the scratch root the fuzz script provides, else a private folder.
  const char* given = getenv("ZK_ROOT");
  std::string tmpl = std::string(given && *given ? given : "/tmp") + "/zk-core-fuzz-XXXXXX";
  const char* root = mkdtemp(tmpl.data());
  if (!root) abort();
  std::string bundle = std::string(root) + "/REZCore.bundle";
  std::string res = bundle + "/Resources";
  mkdir(bundle.c_str(), 0755);
  mkdir(res.c_str(), 0755);
  mkdir((res + "/PlugIns").c_str(), 0755);
  mkdir((res + "/REZ").c_str(), 0755);
  DMSetCoreBundlePath(bundle);
  Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ADMSecureData::writeKeySettings(res + "/" + kDMModelDatabaseKeyFile, key, Bytes(16, 0));
  for (const char* p : {"ADMLibXMLParserImp", "ADMCFXMLParserImp"})
    symlink((std::string(ZK_BUNDLE_DIR) + "/" + p + ".bundle").c_str(),
            (res + "/PlugIns/" + p + ".bundle").c_str());
}

}  // namespace corefuzz
