// The built-in profile texts: CR-only bytes with a 32-bit length, compiled in
// from the data files in profiles/ (see embed_profiles.cmake).
#pragma once
#include "IniParser.h"

namespace velkdriver {

extern const u8 FitCalibrate[];
extern const u32 FitCalibrateLen;
extern const u8 s_RtIniFile[];
extern const u32 s_RtIniFileLen;
extern const u8 t_RtIniFile[];
extern const u32 t_RtIniFileLen;
extern const u8 s_USB1IniFile[];
extern const u32 s_USB1IniFileLen;
extern const u8 t_USB1IniFile[];
extern const u32 t_USB1IniFileLen;

}  // namespace velkdriver
