/*
 * Carries a scan from the host's window to delivered lines, for flatbed, adapter and feeder alike.
 * The set-up checks the window, waits for the lamp, converts coordinates and starts the device;
 * the read operations fetch lines, and the stop decides whether the whole scan ends or just the
 * page. Page flags and line counts kept in the object tie these steps together, so the order is
 * open, set up, read, stop, with a new set-up for each further page or side. Codes from the layer
 * below land in m_dwStatus, which is why several paths save a code before they stop the device.
 */
#include "KelvoDrv.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MacFunctions.h"

namespace quist {

// Ascending order matters: ResolNum says how many entries from the front apply, so the feeder's 5
// ends at 600 while 7 covers the table. 400 is not scanned directly; it is read at a nominal 600
// and thinned by KeepLine.
const WORD kResolItem[7] = {100, 200, 300, 400, 600, 1200, 2400};

namespace {

constexpr DWORD kMaxResolution = 2400;
// Bounds a feeder page whose end is never reported: at 300 dpi the 17 inches make 5100 lines.
constexpr DWORD kFeederInches = 17;
constexpr DWORD kPreReadBlock = 50;
constexpr DWORD kXPAMaxWidth = 1200;
constexpr DWORD kXPAMaxHeight = 2400;

// Lamp bits of GET LAMP STATUS: 0x1 the adapter lamp, 0x2 the flatbed lamp.
BYTE LampBit(BYTE lamp) { return lamp == 2 ? 0x1 : 0x2; }

struct Maxima {
  DWORD width, height;
};

// Cuts the text to N - 1 characters and zeroes the rest of the array, so the result is terminated
// and a reused record keeps no tail of a longer earlier text.
template <size_t N>
void CopyText(char (&to)[N], const char* from) {
  size_t i = 0;
  for (; i + 1 < N && from[i]; ++i) to[i] = from[i];
  std::memset(to + i, 0, N - i);
}

}  // namespace

// The lower layer gets the address of the status slot and reports through it, so this object must
// stay at its address for as long as that layer lives.
CKelvoDrv::CKelvoDrv() : m_KelvoSFC(std::make_unique<CKelvoSFC>(&m_dwStatus)) {}

CKelvoDrv::~CKelvoDrv() = default;

// --- model identification ----------------------------------------------------

bool CKelvoDrv::ProductIs(const char* name) const {
  // The product text must end right after the name.
  const size_t n = std::strlen(name);
  // The comparison below reads n + 1 bytes; this bound keeps it inside the Product array.
  if (n >= sizeof m_InquiryInfo.Product) return false;
  return std::memcmp(m_InquiryInfo.Product, name, n + 1) == 0;
}

// Any product text that matches neither name counts as kModelVessum, and so does the zeroed record
// before the first good INQUIRY. Model-dependent calls therefore rely on a capability query having
// run.
KelvoModel CKelvoDrv::Model() const {
  if (ProductIs("Xandor")) return kModelQuist;
  if (ProductIs("Yelpo")) return kModelUlbrin;
  return kModelVessum;
}

const char* CKelvoDrv::ModelName(KelvoModel model) {
  switch (model) {
    case kModelQuist:
      return "Quist";
    case kModelUlbrin:
      return "Ulbrin";
    default:
      return "Vessum";
  }
}

// --- open, close, capabilities -------------------------------------------------

BOOL CKelvoDrv::KD_OpenScanner() {
  // Nested opens share one device session: only the first open and the last matching close reach
  // the device, and a failed first open leaves the count at 0.
  if (m_byOpenCount == 0) {
    const BOOL result = m_KelvoSFC->SFC_OpenScanner();
    if (result != 1) return result;
  }
  ++m_byOpenCount;
  return TRUE;
}

BOOL CKelvoDrv::KD_CloseScanner() {
  if (m_byOpenCount == 0) return TRUE;
  if (--m_byOpenCount == 0) return m_KelvoSFC->SFC_CloseScanner();
  return TRUE;
}

BOOL CKelvoDrv::Inquiry() {
  BYTE answer[50] = {};
  if (!m_KelvoSFC->CmdSet()->CMDSET_CommandOperation(kRowInquiry, answer, 0)) return FALSE;
  // Decoded only after a good answer, so a failed INQUIRY leaves the previous identification in
  // force.
  CKelvoCmdSet::CMDCFG_Inquiry(&m_InquiryInfo, answer);
  return TRUE;
}

void CKelvoDrv::FillAbility(HWCAPABILITY* cap, DWORD maxWidth, DWORD minWidth, DWORD maxHeight, DWORD minHeight,
                            WORD optical, WORD resolNum) const {
  CopyText(cap->DrvSourceName, m_szDrvSourceName);
  CopyText(cap->ModelName, ModelName(Model()));
  CopyText(cap->VersionName, m_InquiryInfo.Revision);
  CopyText(cap->VersionDate, kDrvVersionDate);
  // The bits add up: a device with feeder and adapter reports 0x1 + 0x2 + 0x4 = 7, a bare flatbed
  // 1.
  cap->ScannerType = static_cast<WORD>(0x1 | (m_InquiryInfo.ADF ? 0x2 : 0) | (m_InquiryInfo.XPA ? 0x4 : 0));
  cap->ModeCaps = 7;
  cap->OpticalResol = optical;
  cap->ResolNum = resolNum;
  cap->lpResolItem = kResolItem;
  cap->MaxWidth = maxWidth;
  cap->MinWidth = minWidth;
  cap->MaxHeight = maxHeight;
  cap->MinHeight = minHeight;
  cap->HWFuncCaps = 0;
}

BOOL CKelvoDrv::KD_GetScannerAbility(HWCAPABILITY* cap) {
  if (!cap || !Inquiry()) return FALSE;
  // The member is filled before FillAbility copies it. The feeder and adapter records copy the
  // same member, so they show this text only after a flatbed query.
  CopyText(m_szDrvSourceName, kDrvSourceName);
  FillAbility(cap, 2550, 10, 3510, 20, 2400, 7);
  cap->CCDMaker = m_InquiryInfo.CCDMaker;
  // The query also configures the transport: the bulk header setting follows from the INQUIRY
  // answer, so this call affects later transfers as well as the caller's record.
  m_KelvoSFC->CmdSet()->PCIO()->SetBulkHeader(m_InquiryInfo.BulkVariant ? 0 : 1);
  return TRUE;
}

BOOL CKelvoDrv::KD_GetADFAbility(HWCAPABILITY* cap) {
  if (!cap || !Inquiry()) return FALSE;
  FillAbility(cap, 2550, 1050, 4200, 1500, 600, 5);
  return TRUE;
}

BOOL CKelvoDrv::KD_GetXPAAbility(HWCAPABILITY* cap) {
  if (!cap || !Inquiry()) return FALSE;
  FillAbility(cap, 510, 10, 1800, 20, 2400, 7);
  return TRUE;
}

BOOL CKelvoDrv::KD_GetScannerStatus(DWORD* status) {
  if (status) *status = m_dwStatus;
  return TRUE;
}

// --- scan set-up ------------------------------------------------------------------

bool CKelvoDrv::FeederScan() const { return m_KelvoSFC->m_byScanMethod == kMethodFeeder; }
bool CKelvoDrv::TwoSided() const { return (m_KelvoSFC->m_dwADFOptions & kADFTwoSided) != 0; }
bool CKelvoDrv::SinglePageFlow() const { return (m_KelvoSFC->m_dwADFOptions & kADFSinglePageFlow) != 0; }
bool CKelvoDrv::BackSide() const { return m_KelvoSFC->m_bBackSide != 0; }

// The host's window against the record of the scan's own source, in 64 bits:
// a resolution of 0 divides by zero in the window width and above 2400 the
// line dropping cannot add lines. The adapter keeps its own, narrower limit
// later in the set-up.
BOOL CKelvoDrv::CheckWindow(const SCANPARAM* p) {
  bool ok = p && p->ScanResol != 0 && p->ScanResol <= kMaxResolution && p->ScanMethod >= kMethodNegative &&
            p->ScanMethod <= kMethodFlatbed;
  if (ok && p->ScanMethod != kMethodNegative && p->ScanMethod != kMethodPositive) {
    Maxima m{2550, 3510};
    if (p->ScanMethod == kMethodFeeder) m = Model() == kModelVessum ? Maxima{1344, 1950} : Maxima{2550, 4200};
    // In 32 bits a left edge of 0xFFFFFFFF plus a width of 2 would wrap to 1 and pass the test.
    ok = uint64_t(p->PixelLeft) + p->PixelWidth <= m.width && uint64_t(p->PixelTop) + p->PixelHeight <= m.height;
  }
  if (!ok) m_dwStatus = kStatusInvalidParameter;
  return ok ? TRUE : FALSE;
}

BOOL CKelvoDrv::KD_SetScanParameter(const SCANPARAM* p) {
  m_dwStatus = kStatusOk;
  if (!CheckWindow(p)) return FALSE;
  CKelvoSFC& sfc = *m_KelvoSFC;
  sfc.m_byScanMethod = p->ScanMethod;
  const bool feeder = p->ScanMethod == kMethodFeeder;
  if (feeder) {
    // Path 5 also selects the short way out of KD_StopScan, where every stop ends the whole scan.
    sfc.m_byPaperPath = ProductIs("Dovrel") ? 5 : 3;
    sfc.SFC_SetADFNextPage(0);
  }
  // Full set-up, in an order the steps depend on: method, lamp, window, start, then the buffer and
  // the pre-read. m_bFirstPage stays 1 until all of it has succeeded.
  if (m_bFirstPage == 1) {
    if (feeder && TwoSided()) sfc.m_bBackSide = 0;
    if (!sfc.SFC_SetScanMethod(p->ScanMethod)) return FALSE;
    m_byLamp = (p->ScanMethod == kMethodNegative || p->ScanMethod == kMethodPositive) ? 2 : 1;
    BYTE lamps = 0;
    if (!sfc.SFC_GetLampStatus(&lamps)) return FALSE;
    // Light the lamp of this scan when it is out, whatever the other lamp does.
    if ((lamps & LampBit(m_byLamp)) == 0) sfc.SFC_LampOn(m_byLamp);
    if (!KD_LampIsReady(kLampWaitMs)) return FALSE;
    if (m_byLamp == 2 && (p->PixelWidth > kXPAMaxWidth || p->PixelHeight > kXPAMaxHeight)) {
      // The stop comes before the code is set, because the lower layer shares the slot and could
      // overwrite the reason.
      sfc.SFC_StopScan();
      m_dwStatus = kStatusInvalidParameter;
      return FALSE;
    }
    if (!KD_SetScanParameter_Ex(p)) {
      const DWORD reason = m_dwStatus;
      if (!sfc.SFC_StopScan()) return FALSE;
      // A stop that went through says nothing about why the set-up failed.
      if (m_dwStatus == kStatusOk) m_dwStatus = reason;
      return FALSE;
    }
    if (!sfc.SFC_StartScan()) return FALSE;
    m_bScanStarted = 1;
    if (!sfc.AllocReadImageBuffer(&sfc.m_ReadScanInfo)) return FALSE;
    if (!sfc.PreReadImage()) return FALSE;
    // Cleared only now: a failed start, allocation or pre-read leaves the
    // next set-up a first page, so a retry really starts.
    m_bFirstPage = 0;
    return TRUE;
  }
  // On later pages the window in p is checked but no longer sent; the geometry of the first page
  // stays in force. A one-sided run needs nothing more here, while a two-sided one in single-page
  // flow has to start the device again for the next side.
  if (!TwoSided()) return TRUE;
  if (SinglePageFlow()) {
    if (!sfc.SFC_StartScan()) return FALSE;
    m_bScanStarted = 1;
    if (!sfc.AllocReadImageBuffer(&sfc.m_ReadScanInfo)) return FALSE;
  }
  // The back side is read whole before the host's first read, since its lines are handed out from
  // the bottom up.
  return BackSide() ? PreReadADFScan() : TRUE;
}

// Converts the host's 1/300 inch window into pixels of a base resolution and records the page's
// line counts for the read and stop operations. At 400 dpi the base is 600, so a left edge of 150
// becomes 300.
BOOL CKelvoDrv::KD_SetScanParameter_Ex(const SCANPARAM* p) {
  const DWORD dpi = p->ScanResol;
  const WORD base = dpi > 1200 ? 2400 : dpi > 600 ? 1200 : dpi > 300 ? 600 : dpi > 150 ? 300 : 150;
  const uint64_t factor = base / 300;  // 0 at 150: coordinates are halved
  auto scale = [&](uint64_t v) { return factor ? v * factor : v / 2; };
  // The line rate asked of the device, which is never below the requested one, so KeepLine only
  // has to drop lines. It differs from the base in the low range: 150 dpi has base 150 but nominal
  // 200.
  const DWORD nominal = dpi > 1200  ? 2400
                        : dpi > 600 ? 1200
                        : dpi > 300 ? 600
                        : dpi > 200 ? 300
                        : dpi > 100 ? 200
                                    : 100;
  const int kind = p->ScanMode & 0x0F;
  const bool sixteen = (kind == kModeColour || kind == kModeGrey) && (p->ScanMode & kMode16Bit);
  const uint64_t bpl = p->BytesPerLine;
  // The width comes from BytesPerLine, not PixelWidth, so it agrees with the row length the host
  // allotted. Colour at 400 dpi with 3000 bytes gives 600 * 3000 / (400 * 3) = 1500 base pixels.
  uint64_t width = 0;
  if (kind == kModeColour) {
    width = base * bpl / (dpi * (sixteen ? 6u : 3u));
  } else if (kind == kModeGrey) {
    width = base * bpl / (dpi * (sixteen ? 2u : 1u));
  } else {
    width = bpl * 8 * base / dpi;
  }
  const uint64_t left = scale(p->PixelLeft), top = scale(p->PixelTop), height = scale(p->PixelHeight);
  // Tested before any member changes, so a refused window leaves the recorded geometry as it was.
  if (width > 0xFFFFFFFFu || left > 0xFFFFFFFFu || top > 0xFFFFFFFFu || height > 0xFFFFFFFFu) {
    m_dwStatus = kStatusInvalidParameter;
    return FALSE;
  }
  CKelvoSFC& sfc = *m_KelvoSFC;
  sfc.m_wBaseResol = base;
  m_wScanResol = static_cast<WORD>(dpi);
  m_nLineAccumulator = 0;
  m_dwNominalResol = nominal;
  m_dwBytesPerLine = p->BytesPerLine;
  // Lines the host expects at its own resolution: a height of 3300 at 200 dpi makes 2200. The
  // readers and KD_StopScan measure progress against this number.
  m_dwPageLines = static_cast<DWORD>(uint64_t(dpi) * p->PixelHeight / 300);
  // 3750 units are 12.5 inches, so 2500 lines at 200 dpi; KD_StopScan holds two-sided pages to it.
  m_dwMaxPageLines = dpi * 3750 / 300;
  m_dwTopLines = static_cast<DWORD>(uint64_t(dpi) * p->PixelTop / 300);

  SCANCTRLINFO info{};
  info.Left = static_cast<DWORD>(left);
  info.Top = static_cast<DWORD>(top);
  info.Width = static_cast<DWORD>(width);
  info.Height = static_cast<DWORD>(height);
  info.ScanMode = p->ScanMode;
  info.ScanResol = static_cast<WORD>(dpi);
  info.NominalResol = static_cast<WORD>(nominal);
  info.BytesPerLine = p->BytesPerLine;
  info.GrayChnel = p->GrayChnel;
  info.RGBOrder = p->RGB_order;
  info.Is16Bit = sixteen ? 1 : 0;
  info.ScanMethod = sfc.m_byScanMethod;
  return sfc.SFC_SetScanParameter(&info);
}

// --- lamp wait and scan counter --------------------------------------------------

BOOL CKelvoDrv::KD_LampIsReady(DWORD timeoutMs) {
  // The unsigned difference of tick counts stays right when the counter wraps. The lamp is asked
  // at least once, even with a time-out of 0, and the one-second sleep lets the wait overrun by
  // about that much.
  const DWORD start = GetTickCount();
  INT ready = 0;
  bool asked = false;
  while ((asked = m_KelvoSFC->SFC_LampIsReady(&ready) != 0)) {
    if (ready) return TRUE;
    if (GetTickCount() - start >= timeoutMs) break;
    Sleep(1000);
  }
  // Giving up. A fatal code that ended the wait (a jam, an open hatch) is the
  // reason and survives the stop; only a lamp failure becomes the lamp's
  // time-out code of the flatbed.
  const DWORD code = m_dwStatus;
  const bool keep = !asked && IsFatalStatus(code) && code != kStatusLampFailure;
  m_KelvoSFC->SFC_StopScan();
  m_dwStatus = keep ? code : (m_byLamp == 2 ? kStatusLampFailure : kStatusFlatbedLampTimeout);
  return FALSE;
}

BOOL CKelvoDrv::KD_IncreaseScanCount() {
  BYTE bytes[4] = {};
  if (!m_KelvoSFC->SFC_NVRAmAccess(kNvramScanCounter, bytes, 4, 0)) return FALSE;
  // Stored low byte first: 255 is FF 00 00 00 and becomes 00 01 00 00. At 0xFFFFFFFF the counter
  // stays put instead of wrapping to 0.
  DWORD count = DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
  if (count != 0xFFFFFFFFu) ++count;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(count >> (8 * i));
  return KD_WriteNVRAM(kNvramScanCounter, bytes, 4);
}

// --- reading ------------------------------------------------------------------------

bool CKelvoDrv::StandardResolution() const {
  // At these values the nominal rate equals the requested one and no line is dropped. Any other
  // value, 400 included, goes line by line through KeepLine.
  switch (m_wScanResol) {
    case 100:
    case 200:
    case 300:
    case 600:
    case 1200:
    case 2400:
      return true;
    default:
      return false;
  }
}

bool CKelvoDrv::KeepLine() {
  // Spreads the dropped lines evenly. At 400 dpi from a nominal 600 the accumulator runs 0, 200,
  // 400, 0: two lines are kept, the third is dropped. The value lives in the object, so the
  // pattern continues across read calls.
  const INT d = m_nLineAccumulator - static_cast<INT>(m_wScanResol);
  if (d < 0) {
    m_nLineAccumulator = d + static_cast<INT>(m_dwNominalResol);
    return true;
  }
  m_nLineAccumulator = d;
  return false;
}

BOOL CKelvoDrv::KD_ReadScan(BYTE* buffer, DWORD lines) {
  CKelvoSFC& sfc = *m_KelvoSFC;
  if (StandardResolution()) return sfc.ReadImage(buffer, lines, 0);
  if (lines && !buffer) return FALSE;
  const DWORD stride = sfc.OutputLineBytes();
  DWORD kept = 0;
  while (kept < lines) {
    // The slot advances only when a line is kept, so a dropped line is overwritten by its
    // successor. More device lines than requested lines may be read.
    if (!sfc.ReadImage(buffer + uint64_t(kept) * stride, 1, 0)) return FALSE;
    if (KeepLine()) ++kept;
  }
  return TRUE;
}

BOOL CKelvoDrv::ReadADFLines(BYTE* buffer, DWORD wanted, DWORD* got, INT* pageEnd) {
  CKelvoSFC& sfc = *m_KelvoSFC;
  *got = 0;
  *pageEnd = 0;
  if (StandardResolution()) {
    DWORD n = wanted;
    if (!sfc.ReadImageADF(buffer, &n, pageEnd)) return FALSE;
    *got = n;
    return TRUE;
  }
  if (wanted && !buffer) return FALSE;
  const DWORD stride = sfc.PlainLineBytes();
  while (*got < wanted) {
    DWORD one = 1;
    INT end = 0;
    if (!sfc.ReadImageADF(buffer + uint64_t(*got) * stride, &one, &end)) return FALSE;
    // A read that brought no line must not move the accumulator. The line that arrives with the
    // page end is still counted before the loop stops.
    if (one && KeepLine()) ++*got;
    if (end) {
      *pageEnd = 1;
      break;
    }
  }
  return TRUE;
}

BOOL CKelvoDrv::KD_ReadADFScanEx(BYTE* buffer, DWORD* lines, INT* pageEnd) {
  if (!lines) return FALSE;
  if (pageEnd) *pageEnd = 0;
  const DWORD wanted = *lines;
  // m_bPreReading sends PreReadADFScan past this branch to the device; without it the pre-read
  // would be served from the buffer it is filling.
  if (FeederScan() && BackSide() && !m_bPreReading) {
    // Served from memory, last line first, at most the lines asked for.
    DWORD copied = 0;
    if (m_pBackSideBuf && buffer) {
      while (copied < wanted && uint64_t(m_dwBufServed) + copied < m_dwBufLines) {
        // With 100 lines buffered and 30 served, the next one is 100 - 30 - 0 - 1 = 69.
        const DWORD k = m_dwBufLines - m_dwBufServed - copied - 1;
        std::memcpy(buffer + uint64_t(copied) * m_dwBytesPerLine, m_pBackSideBuf.get() + uint64_t(k) * m_dwBytesPerLine,
                    m_dwBytesPerLine);
        ++copied;
      }
    }
    m_dwBufServed += copied;
    *lines = copied;
    m_dwLinesDelivered += copied;
    // The end is reported only if the pre-read saw it; a buffer that merely filled up leaves the
    // flag clear and the rest of the page to KD_StopScan.
    if (pageEnd && m_bPageEnd == 1 && m_dwLinesDelivered == m_dwBufLines) *pageEnd = 1;
    return TRUE;
  }
  if (uint64_t(m_dwLinesDelivered) > uint64_t(kFeederInches) * m_wScanResol) {
    m_dwStatus = kStatusTimeout;
    *lines = 0;
    return FALSE;
  }
  // Once the end was seen, further calls answer success with 0 lines and do not touch the device.
  if (m_bPageEnd == 1 && m_bReadStarted == 1) {
    *lines = 0;
    if (pageEnd) *pageEnd = 1;
    return TRUE;
  }
  m_bReadStarted = 1;
  DWORD got = 0;
  INT end = 0;
  if (!ReadADFLines(buffer, wanted, &got, &end)) {
    *lines = 0;
    return FALSE;
  }
  *lines = got;
  if (end) {
    if (pageEnd) *pageEnd = 1;
    // During a pre-read the flag and the line count are left alone: PreReadADFScan sets the flag
    // itself, and lines count as delivered only when the host takes them.
    if (!m_bPreReading) m_bPageEnd = 1;
  }
  if (!m_bPreReading) m_dwLinesDelivered += got;
  return TRUE;
}

BOOL CKelvoDrv::KD_ReadADFScan(BYTE* buffer, DWORD* lines) {
  if (!lines) return FALSE;
  const DWORD wanted = *lines;
  if (wanted && !buffer) {
    *lines = 0;
    return FALSE;
  }
  const uint64_t bpl = m_dwBytesPerLine;
  if (FeederScan() && BackSide() && !m_bPreReading) {
    const int64_t served = m_dwBufServed;
    DWORD counted = 0;
    for (DWORD i = 0; i < wanted; ++i) {
      // Counts down from the expected page length, not the buffered one, so a short sheet keeps
      // its position. With 100 expected and 80 buffered, the first 20 rows (k 99 to 80) are filled
      // with 0xFF and row 79 follows.
      const int64_t k = int64_t(m_dwPageLines) - served - i - 1;
      BYTE* out = buffer + i * bpl;
      if (k >= 0 && k < int64_t(m_dwBufLines) && m_pBackSideBuf) {
        std::memcpy(out, m_pBackSideBuf.get() + uint64_t(k) * bpl, bpl);
      } else {
        std::memset(out, 0xFF, bpl);
      }
      if (k >= 0) ++counted;
    }
    m_dwBufServed += counted;
    // Counted as delivered, as the counting reader does: otherwise the stop
    // takes a back side that filled the window for an unfinished page and
    // ends the whole scan, taking the sheets still in the feeder with it.
    m_dwLinesDelivered += counted;
    return TRUE;
  }
  if (uint64_t(m_dwLinesDelivered) > uint64_t(kFeederInches) * m_wScanResol) {
    m_dwStatus = kStatusTimeout;
    *lines = 0;
    return FALSE;
  }
  if (m_bPageEnd == 1 && m_bReadStarted == 1) {
    if (wanted) std::memset(buffer, 0xFF, wanted * bpl);
  } else {
    m_bReadStarted = 1;
    DWORD got = 0;
    INT end = 0;
    if (!ReadADFLines(buffer, wanted, &got, &end)) {
      *lines = 0;
      return FALSE;
    }
    m_bPageEnd = end ? 1 : m_bPageEnd;
    // The caller gets all the rows it asked for: those after the page end are filled with 0xFF,
    // and *lines stays as requested. KD_ReadADFScanEx is the variant that reports a short count.
    if (end && got < wanted) std::memset(buffer + got * bpl, 0xFF, (wanted - got) * bpl);
  }
  // Filler rows count too, so a short sheet still reaches m_dwPageLines and the stop treats it as
  // finished.
  m_dwLinesDelivered += wanted;
  return TRUE;
}

BOOL CKelvoDrv::PreReadADFScan() {
  const uint64_t bytes = uint64_t(m_dwPageLines) * m_dwBytesPerLine;
  m_pBackSideBuf.reset();
  if (bytes > SIZE_MAX) {
    m_dwStatus = kStatusNoMemory;
    return FALSE;
  }
  // At least one byte is allocated, so a page of zero lines still has a buffer.
  m_pBackSideBuf.reset(new (std::nothrow) BYTE[static_cast<size_t>(bytes ? bytes : 1)]);
  if (!m_pBackSideBuf) {
    m_dwStatus = kStatusNoMemory;
    return FALSE;
  }
  // The reader writes its own line length; a work line holds the longer one.
  const uint64_t stride = std::max<uint64_t>(m_dwBytesPerLine, m_KelvoSFC->PlainLineBytes());
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[static_cast<size_t>(kPreReadBlock * stride + 1)]);
  if (!work) {
    m_pBackSideBuf.reset();
    return FALSE;
  }
  m_dwBufLines = 0;
  while (m_dwBufLines < m_dwPageLines) {
    DWORD n = std::min(kPreReadBlock, m_dwPageLines - m_dwBufLines);
    INT end = 0;
    // Set just around the call and cleared before the result is examined, so a failed read cannot
    // leave later host reads in pre-read mode.
    m_bPreReading = 1;
    const BOOL ok = KD_ReadADFScanEx(work.get(), &n, &end);
    m_bPreReading = 0;
    if (!ok) {
      m_pBackSideBuf.reset();
      return FALSE;
    }
    // Holds the copy to the room left in the page buffer.
    n = std::min(n, m_dwPageLines - m_dwBufLines);
    for (DWORD i = 0; i < n; ++i)
      std::memcpy(m_pBackSideBuf.get() + (uint64_t(m_dwBufLines) + i) * m_dwBytesPerLine, work.get() + i * stride,
                  m_dwBytesPerLine);
    m_dwBufLines += n;
    if (end) {
      m_bPageEnd = 1;
      break;
    }
  }
  m_dwBufServed = 0;
  m_bPreReading = 0;
  return TRUE;
}

// --- stopping -----------------------------------------------------------------------

void CKelvoDrv::FullReset() {
  // Back to the state before a scan, so the next set-up starts the device again. The page length
  // of 0xFFFF makes a stop without a set-up look like an unfinished page, and compression has to
  // be requested anew.
  m_bReadStarted = m_bPageEnd = m_bPreReading = 0;
  m_bFirstPage = 1;
  m_dwLinesDelivered = 0;
  m_dwPageLines = 0xFFFF;
  m_KelvoSFC->m_dwCompressionType = 0;
  m_KelvoSFC->m_bBackSide = 0;
  m_bScanStarted = 0;
}

void CKelvoDrv::PartialReset() {
  // Readies the counters for the next page of a running scan; m_bFirstPage, the geometry and the
  // chosen side are kept.
  m_bReadStarted = m_bPageEnd = m_bPreReading = 0;
  m_dwLinesDelivered = 0;
}

BOOL CKelvoDrv::KD_StopScan() {
  CKelvoSFC& sfc = *m_KelvoSFC;
  // Taken now because FullReset clears the flag before the counter is raised.
  const bool started = m_bScanStarted != 0;
  auto count = [&] {
    if (started) KD_IncreaseScanCount();
  };
  auto stopWith = [&](BOOL (CKelvoSFC::*stop)()) {
    if (!(sfc.*stop)()) return FALSE;
    if (m_dwStatus != kStatusOk) return FALSE;
    count();
    return TRUE;
  };
  if (FeederScan() && sfc.m_byPaperPath == 5) {
    sfc.FreeReadImageBuffer();
    const BOOL ok = sfc.SFC_StopScan();
    FullReset();
    if (!ok || m_dwStatus != kStatusOk) return FALSE;
    count();
    return TRUE;
  }
  if (!FeederScan()) {
    sfc.FreeReadImageBuffer();
    FullReset();
    // Unlike the feeder paths, this one succeeds as soon as the stop went through; the status only
    // decides whether the scan is counted.
    if (!sfc.SFC_StopScan()) return FALSE;
    if (m_dwStatus == kStatusOk) count();
    return TRUE;
  }
  const bool twoSided = TwoSided();
  if (twoSided) {
    m_pBackSideBuf.reset();
    // From here on BackSide() speaks of the side to come, not the one just read. KD_ADFIsReady and
    // the single-page branch below both count on this.
    sfc.m_bBackSide = sfc.m_bBackSide ? 0 : 1;
  }
  auto fullStop = [&](BOOL (CKelvoSFC::*stop)()) {
    sfc.FreeReadImageBuffer();
    FullReset();
    return stopWith(stop);
  };
  // The host stopped early, say after 1000 of 2200 lines with no page end seen, so the whole scan
  // is ended.
  if (m_dwLinesDelivered < m_dwPageLines && m_bPageEnd != 1) return fullStop(&CKelvoSFC::SFC_StopScan);

  // The page was read as far as the host wanted: drain the rest of it, but
  // only while its end is unread, and never past the feeder's longest page.
  if (m_bPageEnd != 1) {
    // The drain reads undropped device lines, hence the larger of the two rates: 400 dpi gives 17
    // * 600 = 10200.
    const uint64_t limit = uint64_t(kFeederInches) * std::max<DWORD>(m_dwNominalResol, m_wScanResol);
    const uint64_t stride = std::max<uint64_t>(m_dwBytesPerLine, sfc.PlainLineBytes());
    std::unique_ptr<BYTE[]> scratch(new (std::nothrow) BYTE[static_cast<size_t>(kPreReadBlock * stride + 1)]);
    uint64_t drained = 0;
    INT end = 0;
    bool failed = !scratch;
    while (!failed && !end) {
      if (uint64_t(m_dwLinesDelivered) + drained >= limit) {
        m_dwStatus = kStatusTimeout;
        failed = true;
        break;
      }
      DWORD n = kPreReadBlock;
      if (!sfc.ReadImageADF(scratch.get(), &n, &end)) failed = true;
      drained += n;
    }
    if (failed) {
      const DWORD reason = m_dwStatus;
      sfc.FreeReadImageBuffer();
      FullReset();
      scratch.reset();
      if (!sfc.SFC_StopScan()) return FALSE;
      // Only a time-out outlives a good stop. After any other drain failure the outcome of the
      // stop decides, and the page may still count.
      if (reason == kStatusTimeout && m_dwStatus == kStatusOk) {
        m_dwStatus = kStatusTimeout;
        return FALSE;
      }
      if (m_dwStatus != kStatusOk) return FALSE;
      count();
      return TRUE;
    }
  }
  if (!KD_ADFIsReady()) return fullStop(&CKelvoSFC::SFC_StopScan);
  // Checked after the drain but against delivered lines only. At 300 dpi the limit is 3750, so
  // 3300 lines with a top offset of 450 already reach it.
  if (twoSided && uint64_t(m_dwLinesDelivered) + m_dwTopLines >= m_dwMaxPageLines) {
    sfc.FreeReadImageBuffer();
    FullReset();
    if (!sfc.SFC_AbnormalStopScan()) return FALSE;
    if (m_dwStatus == kStatusOk) {
      count();
      // Set after the count, whose NVRAM access could change the slot.
      m_dwStatus = kStatusPageTooLong;
    }
    return FALSE;
  }
  if (SinglePageFlow()) {
    sfc.FreeReadImageBuffer();
    // The front is done and the back is due, so the geometry must survive; otherwise the sheet is
    // finished and the next one gets a full set-up.
    if (twoSided && BackSide()) {
      PartialReset();
    } else {
      FullReset();
    }
    return stopWith(&CKelvoSFC::SFC_ADFStopScan);
  }
  // In continuous flow the device keeps running and m_bScanStarted stays set, so each later page
  // is counted as well. If the counter cannot be written, the scan is stopped.
  PartialReset();
  if (!started || KD_IncreaseScanCount()) return TRUE;
  sfc.SFC_StopScan();
  return FALSE;
}

BOOL CKelvoDrv::KD_ResetScanner(const SCANPARAM*) {
  m_KelvoSFC->SFC_ResetScanner();
  FullReset();
  return TRUE;
}

BOOL CKelvoDrv::KD_ADFIsReady() {
  CKelvoSFC& sfc = *m_KelvoSFC;
  BYTE sensor = 0;
  // Asked even when a back side is due, because the call can put a fault code in the slot. With
  // the slot clear, a pending back side needs no further sheet and is ready at once.
  const BOOL sensed = sfc.SFC_CheckSensor(&sensor);
  if (BackSide() && TwoSided() && m_dwStatus == kStatusOk) return TRUE;
  if (!sensed) return FALSE;
  INT next = 0;
  sfc.SFC_GetADFNextPage(&next);
  return ((next == 1 || sensor == 0x40) && m_dwStatus == kStatusOk) ? TRUE : FALSE;
}

}  // namespace quist
