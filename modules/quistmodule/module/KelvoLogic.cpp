/*
 * Converts between the host's terms and the engine's with plain functions that keep no state; the
 * one shared datum is a constant NVRAM table. A scan request goes through CalcBufferInfo, which
 * vets mode and depth, and then DeriveWindow, which adds the position, the limits and the mode
 * code. For NVRAM values, the row found by FindNvramVar tells the encoder and decoder which byte
 * layout to use. Refusals come back as return values (0, null, -1 or Unknown), so callers must
 * test them before using any output.
 */
#include "KelvoLogic.h"

#include "MacFunctions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quistmodule {

Model ModelOf(const char* modelNumber) {
  if (modelNumber == nullptr) return Model::Unknown;
  if (std::strcmp(modelNumber, "Quist") == 0) return Model::Quist;
  if (std::strcmp(modelNumber, "Ulbrin") == 0) return Model::Ulbrin;
  if (std::strcmp(modelNumber, "Vessum") == 0) return Model::Vessum;
  return Model::Unknown;
}

// Several statuses share one device error, so the original status cannot be recovered. Status 17
// and unlisted ones look alike to the caller, and ADFIsReady treats both as a failure.
DWORD MapError(DWORD status) {
  switch (status) {
    case 0: return QERR_NONE;
    case 1: return QERR_SCANNER_NOT_FOUND;
    case 2: case 10: case 11: case 22: return QERR_OUT_OF_MEMORY;
    case 3: case 8: case 9: return QERR_SCANNER_HOME_FAILED;
    case 4: case 21: return QERR_INVALID_PARAMETER;
    case 5: case 12: case 18: case 20: return QERR_SCANNER_COMMUNICATION_FAILED;
    case 6: case 23: return QERR_CALIBRATION_FAILED;
    case 7: case 16: return QERR_SCANNER_LAMP_OFF;
    case 13: return QERR_ADF_JAMMED;
    case 14: return QERR_ADF_EMPTY;
    case 15: return QERR_CANCEL_PRESSED;
    case 17: return QERR_UNKNOWN;
    case 19: return QERR_ADF_HATCH_OPEN;
    case 24: return QERR_APF_JAMMED;
    case 25: return QERR_SCANNER_LAMP_FAILED;
    case 26: return QERR_ADF_DUPLEX_PAGE_TOO_LONG;
    case 27: return QERR_DIAG_MOVE_FAILED;
    case 28: return QERR_DIAG_NO_ADF;
    case 29: return QERR_ADF_PICK_FAILED;
    default: return QERR_UNKNOWN;
  }
}

int CalcBufferInfo(const SCANNER_PARAMETERS* params, BUFFER_INFO* info) {
  DWORD bitsPerPixel = 0;
  DWORD multiple = 1;
  const BYTE depth = params->byBitsPerChannel;
  switch (params->dwScanMode) {
    case Q_COLOR:
      if (depth != 8 && depth != 16) return 0;
      bitsPerPixel = 3u * depth;
      break;
    case Q_GREYSCALE:
      if (depth != 8 && depth != 16) return 0;
      bitsPerPixel = depth;
      break;
    case Q_BW:
      if (depth != 1) return 0;
      bitsPerPixel = 1;
      // Eight 1-bit pixels fill a byte, so a width that is a multiple of 8 makes the
      // bytes-per-line division exact.
      multiple = 8;
      break;
    default:
      return 0;
  }
  DWORD width, height;
  if (params->dwScanOptions & Q_PIXEL_COORDINATES) {
    width = static_cast<DWORD>(params->PixelWidth);
    height = static_cast<DWORD>(params->PixelLength);
  } else {
    // Lengths are in 1/300 inch here: 2550 at 600 dpi gives 5100 pixels. At 100 dpi it gives 850,
    // which line art trims to 848, or 106 bytes a line.
    width = DWORD{params->wXResolution} * static_cast<DWORD>(params->PixelWidth) / 300u;
    height = DWORD{params->wYResolution} * static_cast<DWORD>(params->PixelLength) / 300u;
  }
  // Line art is whole bytes in either form; the engine packs 8 pixels a byte.
  width -= width % multiple;
  info->dwPixelWidth = width;
  info->dwPixelHeight = height;
  // The product is formed in 64 bits because 48 bits times a large width can pass 32 bits. In
  // 8-bit colour, 5100 pixels give 24 * 5100 / 8 = 15300 bytes.
  info->dwBytesPerLine = static_cast<DWORD>(uint64_t{bitsPerPixel} * width / 8u);
  return 1;
}

namespace {

// Pixels at a resolution -> 1/300 inch, truncated and clamped to u32.
DWORD ToInch300(INT value, WORD resolution) {
  // The resolution must not be 0, which DeriveWindow checks before calling. 1001 pixels at 600 dpi
  // give 500.5, cut to 500.
  const double v = std::trunc(double(value) * 300.0 / double(resolution));
  // Negative positions and sizes become 0 here.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<DWORD>(v);
}

// The maxima (1/300 inch) of the record the scan method belongs to, or false
// when the engine keeps the limit (the adapter).
bool MaximaOf(WORD scanMethod, Model model, uint64_t* width, uint64_t* height) {
  if (scanMethod == Q_SCAN_METHOD_FLATBED) {
    *width = 2550;
    *height = 3510;
    return true;
  }
  if (scanMethod == Q_SCAN_METHOD_ADF) {
    *width = model == Model::Vessum ? 1344 : 2550;
    *height = model == Model::Vessum ? 1950 : 4200;
    return true;
  }
  return false;
}

}  // namespace

int DeriveWindow(const SCANNER_PARAMETERS* params, Model model, WindowTerms* terms) {
  BUFFER_INFO info{};
  if (!CalcBufferInfo(params, &info)) return 0;
  const WORD x = params->wXResolution;
  const WORD y = params->wYResolution;
  // The zero test must precede the ToInch300 calls, which divide by these values.
  if (x == 0 || y == 0 || x > kMaxScanResolution || y > kMaxScanResolution || x != y) return 0;

  // The terms are built in a local and copied out at the end, so a refusal leaves the caller's
  // record unchanged.
  WindowTerms t{};
  if (params->dwScanOptions & Q_PIXEL_COORDINATES) {
    t.dwLeft = ToInch300(params->PixelLeft, x);
    t.dwWidth = ToInch300(params->PixelWidth, x);
    t.dwTop = ToInch300(params->PixelTop, y);
    t.dwHeight = ToInch300(params->PixelLength, y);
  } else {
    // A negative value turns into a very large DWORD here, which the maxima check refuses for
    // flatbed and feeder. The pixel form clamps it to 0 instead.
    t.dwLeft = static_cast<DWORD>(params->PixelLeft);
    t.dwTop = static_cast<DWORD>(params->PixelTop);
    t.dwWidth = static_cast<DWORD>(params->PixelWidth);
    t.dwHeight = static_cast<DWORD>(params->PixelLength);
  }
  uint64_t maxWidth = 0, maxHeight = 0;
  if (MaximaOf(params->wScanMethod, model, &maxWidth, &maxHeight)) {
    // The sums are 64-bit so that a large offset plus a width cannot wrap round and slip under the
    // limit.
    if (uint64_t{t.dwLeft} + t.dwWidth > maxWidth || uint64_t{t.dwTop} + t.dwHeight > maxHeight) return 0;
  }
  t.dwBytesPerLine = info.dwBytesPerLine;

  const DWORD mode = params->dwScanMode;
  // The base code is 1, 2 or 3, and each addend below sets a separate bit. A 16-bit colour flatbed
  // preview without dither gives 1 + 0x10 + 0x200 = 0x211.
  WORD scanMode = (mode & Q_COLOR) ? 1 : (mode & Q_GREYSCALE) ? 2 : 3;
  if (params->dwScanOptions & Q_BW_DITHER) scanMode += 0x80;
  if (params->wScanMethod == Q_SCAN_METHOD_FLATBED && (params->dwScanOptions & Q_PREVIEW)) scanMode += 0x10;
  if (params->byBitsPerChannel == 16) scanMode += 0x200;
  t.wScanMode = scanMode;
  t.wScanResol = y;
  switch (params->wGreyChannel) {
    case Q_GREY_RED: t.byGrayChnel = 1; break;
    case Q_GREY_GREEN: t.byGrayChnel = 2; break;
    case Q_GREY_BLUE: t.byGrayChnel = 3; break;
    case Q_GREY_NTSC: t.byGrayChnel = 4; break;
    default: t.byGrayChnel = 0; break;
  }
  // The engine's codes run the other way: method 0 becomes 4 and method 3 becomes 1.
  switch (params->wScanMethod) {
    case 0: t.byScanMethod = 4; break;
    case 1: t.byScanMethod = 3; break;
    case 2: t.byScanMethod = 2; break;
    case 3: t.byScanMethod = 1; break;
    default: t.byScanMethod = 0; break;
  }
  *terms = t;
  return 1;
}

// Multi-page flow is the default and single-page flow replaces it. Apart from the flow, only the
// duplex bit is carried over.
DWORD StoredADFOptions(DWORD options) {
  DWORD stored = Q_ADF_MULTIPAGE_FLOW;
  if (options & Q_ADF_DUPLEX) stored += Q_ADF_DUPLEX;
  if (options & Q_ADF_SINGLEPAGE_FLOW) stored = (stored & ~DWORD{Q_ADF_SINGLEPAGE_FLOW | Q_ADF_MULTIPAGE_FLOW}) | Q_ADF_SINGLEPAGE_FLOW;
  return stored;
}

bool ADFOptionsValid(DWORD options) {
  const DWORD both = Q_ADF_SINGLEPAGE_FLOW | Q_ADF_MULTIPAGE_FLOW;
  // Naming neither flow is valid, since StoredADFOptions then supplies multi-page.
  return (options & both) != both;
}

BYTE LampTimerByte(WORD value) {
  if (value == 0) return 0;
  // Dividing 1 to 3 by 4 would give 0, the byte for a host value of 0, so they are raised to 1.
  if (value <= 3) return 1;
  return static_cast<BYTE>((value / 4) & 0xFF);
}

namespace {

// The identifiers together make up kNvramValueMask, so a new row needs its bit there too. Row
// order does not matter to the lookup.
const NvramVar kNvramVars[] = {
    {0x1, 1024, 4, VarForm::U32LE},     {0x2, 1036, 3, VarForm::Date},      {0x4, 1039, 1, VarForm::Byte},
    {0x8, 1040, 3, VarForm::Date},      {0x10, 1043, 3, VarForm::Date},     {0x20, 1046, 1, VarForm::Byte},
    {0x400, 1082, 1, VarForm::Byte},    {0x800, 1083, 1, VarForm::Byte},    {0x1000, 1084, 1, VarForm::Byte},
    {0x20000, 1062, 2, VarForm::U16BE}, {0x80000, 1064, 2, VarForm::U16BE}, {0x40000, 1066, 2, VarForm::U16BE},
    {0x200000, 1068, 2, VarForm::U16BE}, {0x100000, 1070, 2, VarForm::U16BE},
};

}  // namespace

const NvramVar* FindNvramVar(DWORD variable) {
  for (const NvramVar& v : kNvramVars) {
    // The whole value must match, so a combination of bits finds no row.
    if (v.dwVariable == variable) return &v;
  }
  return nullptr;
}

void EncodeNvramValue(const NvramVar& var, DWORD value, BYTE bytes[4]) {
  std::memset(bytes, 0, 4);
  switch (var.form) {
    case VarForm::U32LE:
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
      break;
    // The high 16 bits hold the year, stored as an offset from 1990: 0x07D50314 (year 2005)
    // becomes 0x14, 0x03, 0x0F. One byte covers 1990 to 2245.
    case VarForm::Date:
      bytes[0] = static_cast<BYTE>(value);
      bytes[1] = static_cast<BYTE>(value >> 8);
      bytes[2] = static_cast<BYTE>((value >> 16) - 1990u);
      break;
    case VarForm::Byte:
      bytes[0] = static_cast<BYTE>(value);
      break;
    case VarForm::U16BE:
      bytes[0] = static_cast<BYTE>(value >> 8);
      bytes[1] = static_cast<BYTE>(value);
      break;
  }
}

// All four bytes enter the result, so the caller must zero those beyond the row's length, except
// that a date overwrites the fourth.
DWORD DecodeNvramValue(const NvramVar& var, const BYTE in[4]) {
  BYTE b[4] = {in[0], in[1], in[2], in[3]};
  if (var.form == VarForm::Date) {
    // A stored 15 becomes 2005, or 0x07D5, and fills the upper two bytes, reversing the encoder.
    const WORD year = static_cast<WORD>(1990u + b[2]);
    b[2] = static_cast<BYTE>(year);
    b[3] = static_cast<BYTE>(year >> 8);
  } else if (var.form == VarForm::U16BE) {
    const BYTE t = b[0];
    b[0] = b[1];
    b[1] = t;
  }
  return DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16 | DWORD{b[3]} << 24;
}

int PanelVariableOf(DWORD valueId) {
  switch (valueId) {
    // Host ids 1 and 2 trade places in the engine's numbering; 4 and 8 stay the same.
    case 1: return 2;
    case 2: return 1;
    case 4: return 4;
    case 8: return 8;
    default: return 0;
  }
}

int64_t RawNvramAddress(INT offset, DWORD count) {
  const int64_t address = int64_t{offset} + 1023;
  // Offset 0 would be address 1023 and is refused, so offsets start at 1. Offset 1 with 1024 bytes
  // ends exactly at 2048 and is accepted. The 64-bit sums cannot overflow.
  if (offset < 0 || address < 1024 || address + int64_t{count} > 2048) return -1;
  return address;
}

wchar_t* WideCopy(const char* text, size_t max) {
  const size_t n = strnlen(text, max);
  // T2OLEcpy is given no length, so the text is first copied into a buffer with its own
  // terminator; the source field may have none.
  char* bounded = static_cast<char*>(std::malloc(n + 1));
  if (!bounded) return nullptr;
  std::memcpy(bounded, text, n);
  bounded[n] = 0;
  wchar_t* w = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (w) T2OLEcpy(w, bounded);
  std::free(bounded);
  return w;
}

}  // namespace quistmodule
