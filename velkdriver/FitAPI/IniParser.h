// Lookups in the INI texts built into the driver.
//
// A text is chosen by its file name and stays chosen; values are read by group
// and key. Groups and keys match as prefixes, with characters equal when their
// codes are equal or 32 apart (letters without case). An integer lookup starts
// where the previous one in the same group stopped and wraps once to the
// group's start; a string lookup always starts at the group's top. Missing
// names, texts, groups, keys or numbers give the caller's default.
//
// One parser state per process, without a lock: lookups run on the thread
// that calls the driver, never on the scan-data task.
#pragma once
#include "VelkTypes.h"

namespace velkdriver {

// The built-in texts, in this order.
enum IniTextId : int {
  kIniFitCalibrate = 0,
  kIniMainSonyUsb2,      // s_RtIniFile.ini
  kIniMainToshibaUsb2,   // t_RtIniFile.ini
  kIniMainSonyUsb1,      // s_USB1IniFile.ini
  kIniMainToshibaUsb1,   // t_USB1IniFile.ini
  kIniMotorCurve1,       // .. MotorCurve8.ini
  kIniSonyTiming1 = kIniMotorCurve1 + 8,     // s_Timing1.ini .. s_Timing12.ini
  kIniToshibaTiming1 = kIniSonyTiming1 + 12, // t_Timing1.ini .. t_Timing12.ini
  kIniTextCount = kIniToshibaTiming1 + 12,
};

struct IniText {
  const u8* data;
  u32 size;
};

// The built-in text of an id (generated from the profile data files).
IniText BuiltInIniText(int id);
// The file name of an id ("FitCalibrate.ini", "MotorCurve3.ini", ...).
const char* IniTextFileName(int id);

// Selects a text by file name. A name that fits no text, or a number out of
// range, leaves the current text selected.
void GetINIData(const char* fileName);
i32 GetInitializeData(const char* group, const char* key, i32 defaultValue, const char* fileName);
// Places at most size - 1 characters and a NUL; size 0 places nothing.
u32 GetInitializeString(const char* group, const char* key, const char* defaultText, char* out, u32 size,
                        const char* fileName);
// 0 when the first `count` characters match (codes equal or 32 apart), else 1.
int StrNiCmp(const char* a, const char* b, u32 count);

namespace ini_test {
// Forgets the selection and cached positions, and every override.
void reset();
// Makes a text id answer with the given bytes instead of the built-in text.
void overrideText(int id, const void* data, u32 size);
// Offset of the cached key line in the selected text, or -1.
i32 cachedKeyOffset();
}  // namespace ini_test

}  // namespace velkdriver
