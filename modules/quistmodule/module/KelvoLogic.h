// quistmodule's interface object, the parts that need neither the engine nor
// a session: the device-error table, the buffer arithmetic, the window terms
// handed to the engine, the stored feeder options, the lamp-timer byte, the
// NVRAM-wrapper variables and the button answer. Each is a plain function so
// the tables can be tested without a scanner.
#pragma once

#include <cstdint>

#include "Quillon.h"

namespace quistmodule {

// The three models, told apart by the flatbed record's model number.
enum class Model { Quist, Ulbrin, Vessum, Unknown };
Model ModelOf(const char* modelNumber);

// Driver status code -> device error (0 for 0, QERR_UNKNOWN above 29).
DWORD MapError(DWORD status);

// Accepts the record (1) and fills the buffer information, or refuses it (0).
// The line-art width is a multiple of 8 in both coordinate forms.
int CalcBufferInfo(const SCANNER_PARAMETERS* params, BUFFER_INFO* info);

// The engine's terms of a scan, as SetScannerParameters derives them.
struct WindowTerms {
  DWORD dwLeft, dwTop, dwWidth, dwHeight;  // 1/300 inch
  DWORD dwBytesPerLine;
  WORD wScanMode;
  WORD wScanResol;
  BYTE byGrayChnel;  // 0: leave the stored value
  BYTE byScanMethod; // 0: leave the stored value
};

// Scan resolutions the engine can serve: line dropping only removes lines.
inline constexpr WORD kMaxScanResolution = 2400;

// Derives the terms, or answers 0 for a record the module refuses before
// anything changes: CalcBufferInfo refuses it, a resolution is 0 or above
// 2400, X differs from Y (the engine has one resolution), or the window lies
// beyond the maxima of the model's own flatbed or feeder record. The
// adapter's limit is the engine's.
int DeriveWindow(const SCANNER_PARAMETERS* params, Model model, WindowTerms* terms);

// The stored feeder set for the host's options, and whether they are valid
// (single-page and multi-page flow together are not).
DWORD StoredADFOptions(DWORD options);
bool ADFOptionsValid(DWORD options);

// The byte SetLampTimer sends: 0 for 0, 1 for 1..3, else value / 4, low 8 bits.
BYTE LampTimerByte(WORD value);

// One NVRAM-wrapper value variable: its device address, its byte count and
// the form of its bytes.
enum class VarForm { U32LE, Date, Byte, U16BE };
struct NvramVar {
  DWORD dwVariable;
  DWORD dwAddress;
  DWORD dwLength;
  VarForm form;
};
inline constexpr DWORD kNvramValueMask = 0x3E1C3F;
inline constexpr DWORD kNvramStringMask = 1;
inline constexpr WORD kNvramSize = 1000;
// The variable's row, or null when it is not exactly one of the fourteen.
const NvramVar* FindNvramVar(DWORD variable);
// The stored bytes for a value (the row's length of them are used).
void EncodeNvramValue(const NvramVar& var, DWORD value, BYTE bytes[4]);
DWORD DecodeNvramValue(const NvramVar& var, const BYTE bytes[4]);

// Engine control-panel variable for a host value id (0 for none).
int PanelVariableOf(DWORD valueId);

// The host's raw NVRAM window: offset n is device address n + 1023; the
// whole range must lie in [1024, 2048). Answers the address, or -1.
int64_t RawNvramAddress(INT offset, DWORD count);

// A new wide copy (C allocator, freed by the caller) of text up to its first
// zero or max bytes, whichever comes first; null when memory runs out.
wchar_t* WideCopy(const char* text, size_t max);

}  // namespace quistmodule
