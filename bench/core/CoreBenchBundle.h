// The scratch Core bundle of the Core benchmarks: its "PlugIns" folder holds
// the parser plug-ins and the bundles a benchmark names (linked from the
// build), and Core is pointed at it before anything looks for it.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ADMPlugInManager.h"

namespace corebench {

inline bool makeCoreBundle(const std::string& root, const std::vector<std::string>& bundles) {
  const std::string plugIns = root + "/REZCore.bundle/Resources/PlugIns";
  std::error_code ec;
  std::filesystem::create_directories(plugIns, ec);
  if (ec) return false;
  std::vector<std::string> all{std::string(ZK_BUNDLE_DIR) + "/ADMLibXMLParserImp.bundle",
                               std::string(ZK_BUNDLE_DIR) + "/ADMCFXMLParserImp.bundle"};
  all.insert(all.end(), bundles.begin(), bundles.end());
  for (const std::string& b : all) {
    const std::string link = plugIns + "/" + std::filesystem::path(b).filename().string();
    if (::symlink(b.c_str(), link.c_str()) != 0) return false;
  }
  DMSetCoreBundlePath(root + "/REZCore.bundle");
  return true;
}

}  // namespace corebench
