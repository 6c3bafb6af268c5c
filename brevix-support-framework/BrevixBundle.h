// Brevixkit's own bundle: Brevixkit.bundle/Contents/{Info.plist,
// Resources/, Linux/Brevixkit.so}, found from the loaded library itself.
#pragma once
#include <string>

#include "zkplist.h"

namespace brevix {

// The bundle folder ("" when it cannot be found).
std::string frameworkPath();
std::string resourcePath(const std::string& name);
// A value of the bundle's Info.plist (none when absent).
zk::plist::Value infoValue(const std::string& key);
// The key's text in the bundle's "InfoPlist" table; the key without one.
std::string localizedString(const std::string& key);
// Test hook: another bundle folder (copies with resources left out); ""
// goes back to the library's own.
void setFrameworkPathForTesting(const std::string& path);

}  // namespace brevix
