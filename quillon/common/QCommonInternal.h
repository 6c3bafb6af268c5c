// Library-internal hooks shared between the units of the common library.
// Not part of the interface the modules use.
#pragma once

#include <string>

#include "WinTypes.h"

namespace qcommon_detail {

// The fopen mode CreateDefaultFile uses for an access value.
const char* CreateDefaultFileMode(DWORD access);
// Where MacDebug writes ("" when the private temporary folder is unusable).
std::string MacDebugPath();

// Each unit puts its own process globals back to their load values.
void ResetMacFunctions();
void ResetLogSettings();
void ResetLog();

}  // namespace qcommon_detail
