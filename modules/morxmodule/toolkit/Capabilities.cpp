/*
 * Builds capability records by writing fixed limits and per-model table rows into structures the
 * caller supplies. Fillers that take a model index pass it through ValidModel first, because the
 * helpers below index the tables without a check. Small helpers return the resolution, size, depth
 * and gamma blocks by value, and the fillers assign them whole. The feeder records are layered:
 * FillAdfCommon writes the shared part, FillAdf2Common extends it, and the exported fillers add
 * what remains.
 */
#include "Capabilities.h"

#include <cstring>

#include "DeviceRecord.h"
#include "ModelTables.h"

namespace morx {

namespace {

constexpr WORD kOpticalResolution = 4800;
constexpr DWORD kMinWidth = 48;
constexpr DWORD kMinHeight = 12;
constexpr DWORD kModes = Q_COLOR | Q_GREYSCALE | Q_BW;
constexpr DWORD kOptions = Q_PREVIEW | Q_PIXEL_COORDINATES | Q_QUALITY;
constexpr WORD kGreyChannels = Q_GREY_RED | Q_GREY_GREEN | Q_GREY_BLUE;
constexpr WORD kRotation = 270;
constexpr WORD kFeederCapacity = 25;

// An index outside the tables, negative ones included, falls back to row 3, so kModelCount must
// stay above 3.
INT ValidModel(INT m) { return (m >= 0 && m < kModelCount) ? m : 3; }

// Copies the model number with its terminating zero into a field of `size`.
void CopyModelNumber(INT m, char* dst, size_t size) {
  const char* src = cHardwareID[m].modelNumber;
  // The bounded length keeps the read inside the table field even if a model number fills it
  // without a terminator. The destination size must be at least 1, since size - 1 would wrap at
  // zero.
  size_t n = strnlen(src, sizeof cHardwareID[m].modelNumber);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

QUILLON_RESOLUTIONS Resolutions(INT m, WORD minimum) {
  QUILLON_RESOLUTIONS r{};
  r.wOpticalResolution = kOpticalResolution;
  r.wMaxXResolution = static_cast<WORD>(cBasicResolution[m][0]);
  // Y is reported at twice the table's figure: a row of 1200 and 1200 gives 1200 by 2400. The
  // doubled value must still fit a WORD, or the cast drops its high bits.
  r.wMaxYResolution = static_cast<WORD>(2 * cBasicResolution[m][1]);
  r.wMinResolution = minimum;
  return r;
}

// Reads just the first two of the six entries, width then height in millimetres; the minimums are
// the same for each source.
QUILLON_SIZES Sizes(const double (&dimension)[6]) {
  QUILLON_SIZES s{};
  s.dwMaxWidth = Inch300(dimension[0]);
  s.dwMinWidth = kMinWidth;
  s.dwMaxHeight = Inch300(dimension[1]);
  s.dwMinHeight = kMinHeight;
  return s;
}

QUILLON_DEPTHS Depths() {
  QUILLON_DEPTHS d{};
  d.byColorBitsPerPixel[0] = 8;
  d.byColorBitsPerPixel[1] = 16;
  d.byGreyBitsPerPixel[0] = 8;
  d.byGreyBitsPerPixel[1] = 16;
  return d;
}

QUILLON_GAMMA_SHAPE Gamma() {
  QUILLON_GAMMA_SHAPE g{};
  g.nGammaEntriesPerChannel = 65536;
  g.nGammaMaxEntryValue = 0xFFFF;
  g.wGammaBytesPerEntry = 2;
  return g;
}

// The fields the three feeder records share, in whichever record T is.
template <class T>
void FillAdfCommon(INT m, bool present, T* caps) {
  // Presence changes this flag alone. The remaining fields are filled even for an absent feeder,
  // so they don't show that one is fitted.
  caps->Model.bHas = present ? 1 : 0;
  CopyModelNumber(m, caps->Model.szModelNumber, sizeof caps->Model.szModelNumber);
  caps->wADFType = Q_ADF_TYPE_PLATEN;
  caps->Resolutions = Resolutions(m, 100);
  caps->Sizes = Sizes(cPaperFedDimension[m]);
  caps->dwScanModes = kModes;
  caps->dwScanOptions = kOptions;
  caps->wGreyChannels = kGreyChannels;
  caps->Depths = Depths();
  caps->Gamma = Gamma();
}

template <class T>
void FillAdf2Common(INT m, bool present, T* caps) {
  FillAdfCommon(m, present, caps);
  caps->bCanDetectEndOfPage = 0;
  caps->bCanFeedAndDetectPageLength = 1;
  caps->dwADFOptions = Q_ADF_SINGLEPAGE_FLOW;
  // Must follow FillAdfCommon, which computes the Sizes copied here.
  caps->DuplexSizes = caps->Sizes;
}

}  // namespace

DWORD Inch300(double mm) {
  // 100 mm gives 1181.1 and so 1181. Zero and negative lengths answer 0 before the cast, because
  // converting a negative double to an unsigned type is undefined.
  const double v = mm / 25.4 * 300.0;
  return v <= 0 ? 0 : static_cast<DWORD>(v);
}

void FillScannerCapabilities(INT model, SCANNER_CAPABILITIES* caps) {
  const INT m = ValidModel(model);
  CopyModelNumber(m, caps->szModelNumber, sizeof caps->szModelNumber);
  caps->wLampWarmupTime = 0;
  caps->Resolutions = Resolutions(m, 50);
  caps->Sizes = Sizes(cPlatformDimension[m]);
  caps->wPixelOrder = Q_PIXEL_ORDER_RGB;
  caps->wPixelPacking = Q_PIXEL_PACKED;
  caps->dwScanModes = kModes;
  caps->dwScanOptions = kOptions;
  caps->wGreyChannels = kGreyChannels;
  caps->wPaperPath = Q_PAPER_PATH_FLATBED;
  caps->wGammaTableSize = 0;
  caps->Depths = Depths();
  caps->Gamma = Gamma();
}

void FillXpaCapabilities(INT model, bool present, XPA_CAPABILITIES* caps) {
  const INT m = ValidModel(model);
  caps->Model.bHas = present ? 1 : 0;
  CopyModelNumber(m, caps->Model.szModelNumber, sizeof caps->Model.szModelNumber);
  caps->wLampWarmupTime = 0;
  caps->Resolutions = Resolutions(m, 50);
  caps->Sizes = Sizes(cTransKitDimension[m]);
  caps->dwScanModes = kModes;
  caps->dwScanOptions = kOptions;
  caps->wGreyChannels = kGreyChannels;
  caps->wGammaTableSize = 0;
  caps->Depths = Depths();
  caps->Gamma = Gamma();
  caps->wRotation = kRotation;
}

void FillAdfCapabilities(INT model, bool present, ADF_CAPABILITIES* caps) {
  FillAdfCommon(ValidModel(model), present, caps);
  caps->wGammaTableSize = 0;
}

void FillAdf2Capabilities(INT model, bool present, ADF2_CAPABILITIES* caps) {
  FillAdf2Common(ValidModel(model), present, caps);
}

void FillAdf3Capabilities(INT model, bool present, ADF3_CAPABILITIES* caps) {
  FillAdf2Common(ValidModel(model), present, caps);
  caps->bHasHWDuplexToggle = 0;
  caps->wHWDuplexToggleType = 0;
  caps->bReversesPageOrder = 0;
  caps->wMaxFeederCapacity = kFeederCapacity;
  caps->wRotation = kRotation;
}

void FillControlPanelCapabilities(CONTROL_PANEL_CAPABILITIES* caps) {
  caps->bHasControlPanel = 1;
  caps->dwSupportedValues = Q_CONTROL_PANEL_VALUE_COPY_COUNT;
  caps->dwSupportedStrings = 0;
  caps->dwCurrentCodePage = 0;
  caps->wLCD1MaxLength = 0;
  // Clears the whole array before slot 0 receives 1252, the Windows Western European code page;
  // the reverse order would erase it.
  for (size_t i = 0; i < sizeof caps->dwSupportedCodePages / sizeof caps->dwSupportedCodePages[0]; ++i)
    caps->dwSupportedCodePages[i] = 0;
  caps->dwSupportedCodePages[0] = 1252;
  caps->dwDestinationListEntries = 0;
  caps->wMaxDestinationEntryLength = 0;
}

}  // namespace morx
