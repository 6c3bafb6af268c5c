/*
 * Drives the scanner by filling a command's parameters in m_KelvoCmdSet, sending that command's
 * row with Command, and then usually fetching the device's error code into the shared status.
 * SFC_SetScanParameter is the centre: it sends mode, optional tables and window, asks the device
 * for its real line size, and downloads the divider and gamma tables. On the way it fills
 * m_ReadScanInfo and the correction and YCC flags that the image reader depends on, so it has to
 * succeed before buffers are allocated or lines read. Table choices marked as set earlier are
 * consumed by the next such call.
 */
#include "ScanCtrl.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MacFunctions.h"

namespace quist {

namespace {

// One entry for each 16-bit sample value.
constexpr DWORD kToneEntries = 65536;
constexpr DWORD kTableBytes = 2 * kToneEntries;  // 131072: one table of big-endian u16

// Default 8x8 dither matrix, rows of 8.
constexpr BYTE kDefaultDither[64] = {
    0,   192, 48,  240, 12,  204, 60,  252,  //
    128, 64,  176, 112, 140, 76,  188, 124,  //
    32,  224, 16,  208, 44,  236, 28,  220,  //
    160, 96,  144, 80,  172, 108, 156, 92,   //
    8,   200, 56,  248, 4,   196, 52,  244,  //
    136, 72,  184, 120, 132, 68,  180, 116,  //
    40,  232, 24,  216, 36,  228, 20,  212,  //
    168, 104, 152, 88,  164, 100, 148, 84,   //
};

bool IsTransparency(BYTE method) { return method == kMethodNegative || method == kMethodPositive; }

// Writes the high byte first whatever the host's order, so 0x1234 becomes 0x12, 0x34. Returns null
// if memory runs out, which callers must test.
std::unique_ptr<BYTE[]> BigEndianTable(const WORD* table) {
  std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[kTableBytes]);
  if (!bytes) return bytes;
  for (DWORD i = 0; i < kToneEntries; ++i) {
    bytes[2 * i] = static_cast<BYTE>(table[i] >> 8);
    bytes[2 * i + 1] = static_cast<BYTE>(table[i]);
  }
  return bytes;
}

// The 3-byte big-endian length of one table.
BYTE kTableLengthParams[3] = {0x02, 0x00, 0x00};

}  // namespace

// Codes outside this list, including non-zero ones, are not fatal; the polling loops take them as
// a reason to keep waiting.
bool IsFatalStatus(DWORD code) {
  switch (code) {
    case kStatusFeederJam:
    case kStatusFeederEmpty:
    case kStatusCancelled:
    case kStatusHatchOpen:
    case kStatusLampFailure:
    case kStatusPageFeederJam:
    case kStatusPickFailed:
      return true;
    default:
      return false;
  }
}

// The error pointer is shared with the command set, so polling loops can read the last code
// through it. The tone tables start as identity, entry i holding i, so a gamma download before any
// change leaves values as they are.
CKelvoSFC::CKelvoSFC(DWORD* pdwError)
    : m_KelvoCmdSet(std::make_unique<CKelvoCmdSet>(pdwError)),
      m_wToneRed(new WORD[kToneEntries]),
      m_wToneGreen(new WORD[kToneEntries]),
      m_wToneBlue(new WORD[kToneEntries]),
      m_pdwError(pdwError) {
  for (DWORD i = 0; i < kToneEntries; ++i) {
    m_wToneRed[i] = m_wToneGreen[i] = m_wToneBlue[i] = static_cast<WORD>(i);
  }
}

CKelvoSFC::~CKelvoSFC() = default;

// Fetches the device's error code and records it in every case, but fails only on a fatal one.
// TRUE therefore does not mean the code was 0; callers that need that must look at the code
// itself.
BOOL CKelvoSFC::CheckStatus(bool withLampFailure) {
  WORD code = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&code);
  SetStatus(code);
  // Lets callers such as SFC_NVRAmAccess, which do not need the lamp, carry on with a failed one.
  if (!withLampFailure && code == kStatusLampFailure) return TRUE;
  return IsFatalStatus(code) ? FALSE : TRUE;
}

BOOL CKelvoSFC::SFC_OpenScanner() { return m_KelvoCmdSet->CMDSET_OpenScanner(nullptr); }

BOOL CKelvoSFC::SFC_CloseScanner() { return m_KelvoCmdSet->CMDSET_CloseScanner(); }

BOOL CKelvoSFC::SFC_SetScanMethod(BYTE method) {
  CMD_SCANMETHODINFO info{method};
  m_KelvoCmdSet->CMDCFG_SetScanMethod(&info);
  BYTE scratch[1] = {};
  if (!Command(kRowSetScanMethod, scratch)) return FALSE;
  return CheckStatus();
}

// The order of steps matters: the table downloads decide window bits, the window must be sent
// before the device can report its line size, and the divider and gamma tables follow. A failure
// part way leaves the earlier steps applied.
BOOL CKelvoSFC::SFC_SetScanParameter(const SCANCTRLINFO* p) {
  if (!p) return FALSE;
  // The low four bits hold the mode; the bits above carry flags such as dither, preview and no
  // shading.
  const int mode = p->ScanMode & 0x0F;
  const bool colour = mode == kModeColour;
  const bool grey = mode == kModeGrey;
  const bool wantYCC = (m_dwCompressionType & kCompressYCC) != 0;
  // YCC pairs exist for 8-bit colour only: a 16-bit colour scan asking for
  // them is refused here, before the device has been told anything.
  if (wantYCC && colour && p->Is16Bit) {
    SetStatus(kStatusInvalidParameter);
    return FALSE;
  }

  BYTE scratch[64] = {};
  CMD_MODESELECTINFO modeSelect{m_wBaseResol};
  m_KelvoCmdSet->CMDCFG_ModeSelect(&modeSelect);
  if (!Command(kRowModeSelect, scratch) || !CheckStatus()) return FALSE;

  // The record starts zero here, so the calibration, dither and convolution
  // choices below reach the window.
  CMD_SETWINDOWINFO w{};

  DWORD shading = (p->ScanMode & kModeNoShading) ? 0 : 1;
  // Hardware shading survives only if both low bits are set, while bits 2 and 3 switch their
  // options off. Type 0x7 keeps shading, clears option 1 and sets option 2. The choice serves one
  // scan and is then cleared.
  if (m_bCalibrationTypeSet) {
    if ((m_dwCalibrationType & 0x3) != 0x3) shading = 0;
    w.CalibrationOption1 = (m_dwCalibrationType & 0x4) ? 0 : 1;
    w.CalibrationOption2 = (m_dwCalibrationType & 0x8) ? 0 : 1;
    m_bCalibrationTypeSet = 0;
  }

  // Only modes above 2 are dithered. The flags are cleared after the download succeeds, so the
  // next dithered scan falls back to the default matrix unless a new one is set.
  if (mode > 2 && (p->ScanMode & kModeDither)) {
    if (!SFC_DownloadDitheringTable()) return FALSE;
    w.Dither = 1;
    m_bDither8x8Set = m_bDither16x16Set = 0;
  }
  if (m_bConvolutionSet) {
    if (!SFC_DownloadConvolutionTable()) return FALSE;
    w.Convolution = 1;
    m_bConvolutionSet = 0;
  }

  // Channel layout by mode; "wide" windows above 1200 dpi leave the line
  // distance to the host.
  const bool wide = p->ScanResol > 1200 && (p->Width & 0xFFFF) > 4999;
  BYTE bits = 0;
  unsigned long long readLine = p->BytesPerLine;
  bool software = false;
  if (colour) {
    bits = p->Is16Bit ? 48 : 24;
    software = wide;
  } else if (grey) {
    if (wide && p->GrayChnel == 4) {
      bits = p->Is16Bit ? 48 : 24;
      // The host mixes grey from three channels, so the line read is three times the line
      // delivered.
      readLine = 3ull * p->BytesPerLine;
      software = true;
    } else {
      bits = p->Is16Bit ? 16 : 8;
    }
  } else {
    if (wide && p->GrayChnel == 4) {
      bits = 24;
      // Each output byte covers 8 pixels of three one-byte samples: 625 output bytes mean 5000
      // pixels and 15000 bytes to read.
      readLine = 24ull * p->BytesPerLine;
      software = true;
    } else {
      bits = 1;
    }
  }
  // The product is held in 64 bits and checked before it is narrowed to a DWORD. For wide lineart
  // the largest line that passes is 178956970 bytes.
  if (readLine > 0xFFFFFFFFull) {
    SetStatus(kStatusInvalidParameter);
    return FALSE;
  }

  READSCANINFO& r = m_ReadScanInfo;
  r.Resolution = p->ScanResol;
  r.BytesPerLine = static_cast<DWORD>(readLine);
  r.BitsPerPixel = bits;
  r.SkipLines = 0;
  // Without hardware packing, AllocReadImageBuffer takes this value as the channel mode, where 1
  // is colour, 2 grey and 3 lineart.
  r.ScanMode = colour ? 1u : (grey ? 2u : 3u);
  r.RGBOrder = colour ? p->RGBOrder : 0;
  r.RowCompression = 0;
  r.HWPixelPacking = software ? 0 : 1;
  // Twice the 24-line offset between neighbouring channels used by the ring reader; the two values
  // must change together.
  r.LineDistance = software ? 48 : 0;
  m_bSWLineCorrection = software ? 1 : 0;
  m_nRingDepth = r.LineDistance + 1;
  // One condition for the window bit and the reader alike.
  m_bYCCTransfer = wantYCC && colour && !p->Is16Bit && !software && p->ScanMethod != kMethodFeeder;

  w.NegativeFilmScan = p->ScanMethod == kMethodNegative;
  w.PositiveFilmScan = p->ScanMethod == kMethodPositive;
  w.ADFScan = p->ScanMethod == kMethodFeeder;
  // Any method other than negative, positive or feeder is treated as flatbed.
  w.FBSScan = !w.NegativeFilmScan && !w.PositiveFilmScan && !w.ADFScan;
  w.Resol_X = p->ScanResol;
  w.Resol_Y = p->NominalResol;
  w.UpperLeft_X = static_cast<WORD>(p->Left);
  w.UpperLeft_Y = static_cast<WORD>(p->Top);
  w.Width = static_cast<WORD>(p->Width);
  // The extra lines let the last document line receive its delayed channels: a height of 1000 with
  // software correction asks for 1048 lines.
  w.Length = static_cast<WORD>(p->Height + r.SkipLines + r.LineDistance);
  w.Threshold = 128;
  w.ChannelSelect = p->GrayChnel;
  w.BitsPerPixel = bits;
  w.PixelLumping = m_wBaseResol <= 300 ? 1 : 0;
  w.HardwareShading = shading;
  w.HardwareGamma = 1;
  const bool negative = p->ScanMethod == kMethodNegative;
  w.ExposureRatio_Red = 100;
  w.ExposureRatio_Green = negative ? 200 : 100;
  w.ExposureRatio_Blue = negative ? 400 : 100;
  w.HWPixPackingFlag = software ? 0 : 1;
  w.Duplex = (m_dwADFOptions & kADFTwoSided) ? 1 : 0;
  w.SinglePageFlow = (m_dwADFOptions & kADFSinglePageFlow) ? 1 : 0;
  w.YCCCompression = m_bYCCTransfer ? 1 : 0;
  w.LinkType = 0;
  w.bPreview = (p->ScanMode & kModePreview) ? 1 : 0;
  w.BytesPerLine = r.BytesPerLine;

  m_KelvoCmdSet->CMDCFG_SetWindow(&w);
  if (!Command(kRowSetWindow, scratch) || !CheckStatus()) return FALSE;

  BYTE status[16] = {};
  if (!Command(kRowGetDataStatus, status)) return FALSE;
  CMD_GETDATASTATUSINFO data{};
  CKelvoCmdSet::CMDCFG_GetDataStatus(&data, status);
  r.ImageTotalSize = data.ImageTotalSize;
  r.DeviceBytesPerLine = data.DeviceBytesPerLine;
  // The output line is planned from BytesPerLine, so a longer device line is refused. A shorter
  // one is accepted, and the reader pads it with white.
  if (r.DeviceBytesPerLine > r.BytesPerLine) {
    SetStatus(kStatusInvalidParameter);
    return FALSE;
  }

  if (!DownloadDividerTable()) return FALSE;

  const bool preview = (p->ScanMode & kModePreview) != 0;
  // A preview skips the three gamma downloads unless new tables are pending or the scan is 16-bit
  // colour. The pending mark is cleared only after a successful download.
  if (!preview || m_bGammaPending || (colour && p->Is16Bit)) {
    if (!SFC_DownloadGammaTable()) return FALSE;
    m_bGammaPending = 0;
  }
  return TRUE;
}

// Repeats the start command until the device answers with code 0. A fatal code ends the loop at
// once; any other code means another try after a pause, up to kStartTimeoutMs.
BOOL CKelvoSFC::SFC_StartScan() {
  CMD_SCANCTRLINFO control{0, 1};
  m_KelvoCmdSet->CMDCFG_SetScanControl(&control);
  const DWORD start = GetTickCount();
  for (;;) {
    BYTE scratch[1] = {};
    if (!Command(kRowStartStopScan, scratch, 5)) return FALSE;
    if (!CheckStatus()) return FALSE;
    const DWORD code = m_pdwError ? *m_pdwError : 0;
    // For example, a start at 0xFFFFFFF0 and a reading of 0x10 give 32 ms.
    const DWORD elapsed = GetTickCount() - start;  // unsigned: safe across the wrap
    if (elapsed > kStartTimeoutMs) {
      // Also a start accepted only after the limit: the host has given up.
      SetStatus(kStatusTimeout);
      return FALSE;
    }
    if (code == 0) return TRUE;
    Sleep(kPollPauseMs);
  }
}

BOOL CKelvoSFC::StopWith(BYTE ext) {
  BYTE scratch[1] = {};
  if (!Command(kRowStartStopScan, scratch, ext)) return FALSE;
  return CheckStatus();
}

// Releases the read buffers first, so they are gone even if the stop command fails; the result is
// that of the stop alone.
BOOL CKelvoSFC::SFC_ResetScanner() {
  FreeReadImageBuffer();
  return SFC_StopScan();
}

// Sends the ready test at least once, even with a limit of 0. A fatal code returns at once without
// waiting out the limit.
BOOL CKelvoSFC::SFC_WaitForScannerReady(DWORD limitMs) {
  BYTE scratch[1] = {};
  if (!Command(kRowTestUnitReady, scratch) || !CheckStatus()) return FALSE;
  const DWORD start = GetTickCount();
  DWORD code = m_pdwError ? *m_pdwError : 0;
  DWORD elapsed = 0;
  while (code != 0 && elapsed <= limitMs) {
    Sleep(kPollPauseMs);
    if (!Command(kRowTestUnitReady, scratch) || !CheckStatus()) return FALSE;
    code = m_pdwError ? *m_pdwError : 0;
    elapsed = GetTickCount() - start;
  }
  // Exactly limitMs still counts as in time, but a device that turns ready later than that is
  // reported as a timeout.
  if (code == 0 && elapsed <= limitMs) return TRUE;
  SetStatus(kStatusTimeout);
  return FALSE;
}

// TRUE with *ready at 0 means the lamp is still warming up and the caller may ask again. FALSE
// means the command failed or the code is fatal.
BOOL CKelvoSFC::SFC_LampIsReady(INT* ready) {
  BYTE scratch[1] = {};
  if (ready) *ready = 0;
  if (!Command(kRowTestUnitReady, scratch)) return FALSE;
  WORD code = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&code);
  SetStatus(code);
  // A jam or an open hatch during warm-up will not clear by waiting.
  if (IsFatalStatus(code)) return FALSE;
  if (ready) *ready = code == 0 ? 1 : 0;
  return TRUE;
}

// Records the device's code without judging it, so the lamp calls built on this return TRUE
// whenever the command itself went through.
BOOL CKelvoSFC::TestScanner(BYTE code, BYTE b1, BYTE b2, BYTE b3) {
  CMD_TESTSCANNERINFO info{code, b1, b2, b3};
  m_KelvoCmdSet->CMDCFG_TestScanner(&info);
  BYTE scratch[4] = {};
  if (!Command(kRowTestScanner, scratch)) return FALSE;
  WORD status = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&status);
  SetStatus(status);
  return TRUE;
}

// Any lamp number other than 2 selects lamp 1.
BOOL CKelvoSFC::SFC_LampOn(BYTE lamp) { return TestScanner(2, lamp == 2 ? 2 : 1, 10, 10); }

BOOL CKelvoSFC::SFC_LampOff() { return TestScanner(2, 0, 10, 10); }

BOOL CKelvoSFC::SFC_SetLampTimeOut(BYTE value) { return TestScanner(2, 3, value, 0x36); }

BOOL CKelvoSFC::SFC_GetLampStatus(BYTE* lamps) {
  BYTE answer[3] = {};
  if (!Command(kRowGetLampStatus, answer) || !CheckStatus()) return FALSE;
  if (lamps) *lamps = answer[0] & 3;
  return TRUE;
}

BOOL CKelvoSFC::SFC_CheckSensor(BYTE* sensor) {
  BYTE answer[1] = {};
  if (!Command(kRowCheckSensor, answer) || !CheckStatus()) return FALSE;
  if (sensor) *sensor = answer[0] & 0x60;
  return TRUE;
}

BOOL CKelvoSFC::SFC_GetButtonStatus(WORD* buttons) {
  BYTE answer[2] = {};
  if (!Command(kRowGetButtonStatus, answer)) return FALSE;
  // The first byte is the high one: 1 and 2 give 258.
  if (buttons) *buttons = static_cast<WORD>(answer[0] * 256 + answer[1]);
  return TRUE;
}

// Fails on any non-zero code, not just a fatal one. The length is stored before that test, so it
// is set even when the code makes the call fail.
BOOL CKelvoSFC::SFC_PaperFeed(DWORD* length) {
  BYTE answer[1] = {};
  if (!Command(kRowPaperFeed, answer)) return FALSE;
  if (length) *length = answer[0];
  WORD code = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&code);
  SetStatus(code);
  return code == 0 ? TRUE : FALSE;
}

BOOL CKelvoSFC::SFC_Eject() {
  BYTE scratch[1] = {};
  if (!Command(kRowEject, scratch)) return FALSE;
  WORD code = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&code);
  SetStatus(code);
  return code == 0 ? TRUE : FALSE;
}

// Splits the range at page boundaries, and for each piece sends the offset, sets the transfer
// length, moves the data and checks the status. A failure part way leaves the earlier pieces
// written or read. A length of 0 at a valid address succeeds without sending anything.
BOOL CKelvoSFC::SFC_NVRAmAccess(LONGLONG address, BYTE* data, DWORD length, INT write) {
  // The whole range, in 64 bits, before anything is narrowed to the 16-bit
  // address or the 8-bit page code: a range that ran past the window would
  // wrap into pages the module does not own.
  const LONGLONG end = address + static_cast<LONGLONG>(length);
  if (address < kNvramWindowStart || address >= kNvramWindowEnd || end > kNvramWindowEnd) {
    SetStatus(kStatusInvalidParameter);
    return FALSE;
  }
  if (length && !data) return FALSE;
  DWORD at = static_cast<DWORD>(address);
  DWORD done = 0;
  while (done < length) {
    BYTE offset = static_cast<BYTE>(at & 0x7F);
    const BYTE page = static_cast<BYTE>(at / kNvramPage + 3);
    if (!Command(kRowSetNvramAddress, &offset, page) || !CheckStatus(false)) return FALSE;
    // The first piece may start inside a page and runs at most to its end; later pieces start at
    // offset 0.
    const DWORD n = std::min(length - done, kNvramPage - offset);
    if (write) {
      // Command is given no length, so the row's transfer length has to be changed before each
      // piece.
      m_KelvoCmdSet->CMDSET_ChangeXferLen(kRowWriteNvram, n);
      if (!Command(kRowWriteNvram, data + done, page)) return FALSE;
    } else {
      // Reads go through a full-page local buffer, and only the n requested bytes reach the
      // caller.
      BYTE piece[kNvramPage] = {};
      m_KelvoCmdSet->CMDSET_ChangeXferLen(kRowReadNvram, n);
      if (!Command(kRowReadNvram, piece, page)) return FALSE;
      std::memcpy(data + done, piece, n);
    }
    if (!CheckStatus(false)) return FALSE;
    done += n;
    at = (at / kNvramPage + 1) * kNvramPage;
  }
  return TRUE;
}

// Direction 1 sends to the panel, anything else reads from it. Kinds 4 and 5 trigger an operation
// and ignore *value, though the pointer must still be non-null.
BOOL CKelvoSFC::SFC_FronPanelInfoProcdure(BYTE* value, BYTE kind, BYTE direction) {
  if (!value) return FALSE;
  BYTE scratch[44] = {};
  CMD_FRONTPANELINFO info{};
  if (direction == 1) {
    if (kind == 4 || kind == 5) {
      CMD_FRONTPANELOPERINFO operation{};
      operation.Operation = kind == 4 ? 1 : 3;
      m_KelvoCmdSet->CMDCFG_SetFrontPanelOper(&operation);
      return Command(kRowFrontPanelOperation, scratch);
    }
    if (kind == 1) {
      info.Function = 2;
      info.Value1 = *value;
      info.Value2 = 0;
    } else {
      info.Function = 3;
      info.Value1 = 0;
      // Off is sent as 2 and on as 1. The read path for kind 2 turns 1 back into 1 and everything
      // else into 0, so a value of 0 or 1 survives the round trip.
      info.Value2 = *value == 0 ? 2 : 1;
    }
    m_KelvoCmdSet->CMDCFG_SetFrontPanelInfo(&info);
    return Command(kRowSetFrontPanelInfo, scratch);
  }
  if (!Command(kRowGetFrontPanelStatus, scratch)) return FALSE;
  CKelvoCmdSet::CMDCFG_GetFrontPanelStatus(&info, scratch);
  if (kind == 1) {
    *value = info.Value1;
  } else if (kind == 2) {
    *value = info.Value2 == 1 ? 1 : 0;
  } else {
    *value = info.Value3;
  }
  return TRUE;
}

// Type 1 sends at most 40 characters and stops at a terminator. Any other type reads the panel
// text back, so the caller's buffer must hold 41 bytes: 40 characters and the closing zero.
BOOL CKelvoSFC::SFC_LCMControl(char* text, INT type, BYTE function) {
  if (!text) return FALSE;
  BYTE scratch[44] = {};
  CMD_FRONTPANELINFO info{};
  if (type == 1) {
    info.Function = function;
    for (int i = 0; i < 40 && text[i]; ++i) info.Text[i] = text[i];
    m_KelvoCmdSet->CMDCFG_SetFrontPanelInfo(&info);
    return Command(kRowSetFrontPanelInfo, scratch);
  }
  const BOOL ok = Command(kRowGetFrontPanelStatus, scratch);
  CKelvoCmdSet::CMDCFG_GetFrontPanelStatus(&info, scratch);
  int n = 0;
  while (n < 40 && info.Text[n]) {
    text[n] = info.Text[n];
    ++n;
  }
  text[n] = 0;
  return ok;
}

BOOL CKelvoSFC::SFC_SetCalibrationArea(const KD_CALIBRATION_AREA* area) {
  if (!area) return FALSE;
  CMD_SETCALIAREAINFO info{{static_cast<WORD>(area->a), static_cast<WORD>(area->b), static_cast<WORD>(area->c),
                            static_cast<WORD>(area->d)}};
  m_KelvoCmdSet->CMDCFG_SetCaliArea(&info);
  BYTE scratch[8] = {};
  return Command(kRowSetCalibrationArea, scratch);
}

BOOL CKelvoSFC::SFC_GetCurrentCalibrationGain(CMD_INQUIRYCALIBRATIONINFO* info) {
  BYTE answer[13] = {};
  if (!Command(kRowInquiryCalibration, answer)) return FALSE;
  if (info) CKelvoCmdSet::CMDCFG_InquiryCalibration(info, answer);
  return TRUE;
}

// Builds a reciprocal table in which index k divides a constant by k + 0x4000, taken modulo 65536.
// For a flatbed, entry 1 is 0xFFFB and entry 0xBFFF is 0x4000; for film the constant is about
// half, so entry 0xBFFF is 0x2000.
std::unique_ptr<WORD[]> CKelvoSFC::DividerTable(BYTE scanMethod) {
  std::unique_ptr<WORD[]> e(new (std::nothrow) WORD[kToneEntries]);
  if (!e) return e;
  const bool transparency = IsTransparency(scanMethod);
  const DWORD n = transparency ? 0x1FFFE000u : 0x3FFFC000u;
  e[0] = transparency ? 0x7FFF : 0xFFFF;
  for (DWORD k = 1; k <= 0xBFFF; ++k) e[k] = static_cast<WORD>(n / (k + 0x4000));
  // Here the divisor wraps to 0, so the entry is set to the maximum instead of being divided.
  e[0xC000] = 0xFFFF;
  for (DWORD k = 1; k <= 0x3FFF; ++k) {
    // For film the divisor continues as k once it reaches 0x2000. The cap matters at exactly that
    // point, where the quotient is 65536 and would narrow to 0; by k = 0x3FFF it is down to
    // 0x8002.
    e[0xC000 + k] = (transparency && k >= 0x2000) ? static_cast<WORD>(std::min<DWORD>(0xFFFF, 0x20000000u / k))
                                                  : static_cast<WORD>(0xFFFF);
  }
  return e;
}

// The word table is freed as soon as its byte form exists, and the device must report ready before
// the bulk transfer starts. Any non-zero code afterwards counts as failure.
BOOL CKelvoSFC::DownloadDividerTable() {
  auto table = DividerTable(m_byScanMethod);
  if (!table) return FALSE;
  auto bytes = BigEndianTable(table.get());
  table.reset();
  if (!bytes) return FALSE;
  if (!SFC_WaitForScannerReady(kReadyTimeoutMs)) return FALSE;
  // The bytes 02 00 00 read as 0x020000 = 131072, which must equal kTableBytes.
  BYTE params[3] = {kTableLengthParams[0], kTableLengthParams[1], kTableLengthParams[2]};
  if (!m_KelvoCmdSet->CMDSET_BulkXferOperation(kRowDownloadDivider, params, 0, bytes.get(), kTableBytes, XFER_OUT)) {
    return FALSE;
  }
  WORD code = 0;
  m_KelvoCmdSet->CMDSET_GetErrorCode(&code);
  SetStatus(code);
  return code == 0 ? TRUE : FALSE;
}

// Sends red, green and blue as channels 1 to 3, each in its own transfer. A failure on a later
// channel leaves the earlier ones already replaced in the device.
BOOL CKelvoSFC::SFC_DownloadGammaTable() {
  const WORD* tables[3] = {m_wToneRed.get(), m_wToneGreen.get(), m_wToneBlue.get()};
  for (BYTE channel = 1; channel <= 3; ++channel) {
    auto bytes = BigEndianTable(tables[channel - 1]);
    if (!bytes) return FALSE;
    BYTE params[3] = {kTableLengthParams[0], kTableLengthParams[1], kTableLengthParams[2]};
    if (!m_KelvoCmdSet->CMDSET_BulkXferOperation(kRowDownloadGamma, params, channel, bytes.get(), kTableBytes,
                                                 XFER_OUT)) {
      return FALSE;
    }
  }
  return TRUE;
}

// With neither size marked as set, the default 8x8 matrix overwrites m_byDither. If both are
// marked, 16x16 wins and 256 bytes are sent instead of 64.
BOOL CKelvoSFC::SFC_DownloadDitheringTable() {
  if (!m_bDither8x8Set && !m_bDither16x16Set) std::memcpy(m_byDither, kDefaultDither, sizeof kDefaultDither);
  if (m_bDither16x16Set) return m_KelvoCmdSet->CMDSET_SetTable(4, m_byDither, 256);
  return m_KelvoCmdSet->CMDSET_SetTable(1, m_byDither, 64);
}

// Packs 6 bytes for each of three groups: the first 5 of its 9 coefficients, then its byte from
// the tail of the array. Group 1 takes bytes 9 to 13 and byte 28, and fills table positions 6 to
// 11.
BOOL CKelvoSFC::SFC_DownloadConvolutionTable() {
  BYTE table[18];
  for (int m = 0; m < 3; ++m) {
    std::memcpy(table + 6 * m, m_byConvolution + 9 * m, 5);
    table[6 * m + 5] = m_byConvolution[27 + m];
  }
  return m_KelvoCmdSet->CMDSET_SetTable(2, table, sizeof table);
}

}  // namespace quist
