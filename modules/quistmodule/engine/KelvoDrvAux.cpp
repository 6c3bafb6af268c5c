// The facade's operations outside the scan path: lamps, diagnostics, feeder
// mechanics, buttons, NVRAM, front panel and the image-processing settings
// that go out with the next scan.
#include <cstring>
#include <memory>
#include <new>

#include "KelvoDrv.h"
#include "KelvoUSBint.h"

namespace quist {

namespace {

// KD_SetScannerTonemap accepts exactly this many entries, one for each 16-bit value; at two bytes
// apiece a table takes 131072 bytes.
constexpr DWORD kToneTableEntries = 65536;

// Answer 1 only for code 0, with the command's code in the slot; a failed
// transfer is 5.
BOOL CodeResult(BOOL transferred, DWORD* status) {
  if (!transferred) {
    *status = kStatusTransfer;
    return FALSE;
  }
  return *status == kStatusOk ? TRUE : FALSE;
}

}  // namespace

// --- lamps ---------------------------------------------------------------------------

BOOL CKelvoDrv::KD_LampOn() {
  // Remembered even if the command fails. KD_LampIsReady picks its time-out code by this number
  // until a first-page set-up chooses the lamp again.
  m_byLamp = 1;
  return m_KelvoSFC->SFC_LampOn(1);
}

BOOL CKelvoDrv::KD_XPALampOn() {
  m_byLamp = 2;
  return m_KelvoSFC->SFC_LampOn(2);
}

BOOL CKelvoDrv::KD_LampOff() {
  m_byLamp = 1;
  // The off command takes no lamp number; the two off operations differ only in the lamp they
  // record.
  return m_KelvoSFC->SFC_LampOff();
}

BOOL CKelvoDrv::KD_XPALampOff() {
  m_byLamp = 2;
  return m_KelvoSFC->SFC_LampOff();
}

BOOL CKelvoDrv::KD_GetLampStatus(INT* on) {
  BYTE lamps = 0;
  if (!m_KelvoSFC->SFC_GetLampStatus(&lamps)) return FALSE;
  // Either lamp counts here, while KD_GetXPALampStatus looks at the adapter bit alone: 0x2 reads
  // as on here and as off there.
  if (on) *on = (lamps & 0x3) ? 1 : 0;
  return TRUE;
}

BOOL CKelvoDrv::KD_GetXPALampStatus(INT* on) {
  BYTE lamps = 0;
  if (!m_KelvoSFC->SFC_GetLampStatus(&lamps)) return FALSE;
  if (on) *on = (lamps & 0x1) ? 1 : 0;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetLampTimeOut(BYTE value) {
  // The slot goes by address because the command fills it while the arguments are evaluated; a
  // copy could be taken before the code arrives.
  return CodeResult(m_KelvoSFC->SFC_SetLampTimeOut(value), &m_dwStatus);
}

BOOL CKelvoDrv::KD_SetLampInstantWarmupState(BYTE state) {
  return m_KelvoSFC->CmdSet()->CMDSET_SetState(1, state);
}

BOOL CKelvoDrv::KD_GetLampInstantWarmupState(BYTE* state) {
  BYTE value = 0;
  const BOOL ok = m_KelvoSFC->CmdSet()->CMDSET_GetState(1, &value);
  if (state) *state = value;
  return ok;
}

BOOL CKelvoDrv::KD_DiagnosticTest(WORD a, WORD b, WORD c, WORD* passed) {
  if (passed) *passed = 0;
  // The lamp must be ready before the test runs; a wait that fails has already stopped the device
  // and set the reason.
  if (!KD_LampIsReady(kLampWaitMs)) return FALSE;
  if (!m_KelvoSFC->CmdSet()->CMDSET_DiagnosticTest(a, b, c)) {
    m_dwStatus = kStatusTransfer;
    return FALSE;
  }
  WORD code = 0;
  m_KelvoSFC->CmdSet()->CMDSET_GetErrorCode(&code);
  m_dwStatus = code;
  // A listed code means the test gave a verdict, so the call succeeds and *passed carries the
  // result: an open hatch answers TRUE with *passed 0. Other codes fail the call.
  switch (code) {
    case kStatusOk:
    case kStatusFeederJam:
    case kStatusFeederEmpty:
    case kStatusHatchOpen:
    case kStatusCommunication:
    case kStatusPageFeederJam:
    case kStatusPickFailed:
      if (passed) *passed = code == kStatusOk ? 1 : 0;
      return TRUE;
    default:
      return FALSE;
  }
}

// --- feeder mechanics ------------------------------------------------------------------

BOOL CKelvoDrv::KD_SetADFOptions(DWORD options) { return m_KelvoSFC->SFC_SetADFOptions(options); }

BOOL CKelvoDrv::KD_PaperFeed(DWORD* length) {
  // On the other two models this succeeds without feeding and leaves *length untouched.
  if (Model() != kModelVessum) return TRUE;
  return m_KelvoSFC->SFC_PaperFeed(length);
}

BOOL CKelvoDrv::KD_ADFEjectMedia() {
  // The page state is dropped before the device is asked, so even after a failed eject the next
  // set-up is a full one. Models other than kModelVessum get a plain stop instead of the eject
  // command.
  FullReset();
  if (Model() != kModelVessum) return m_KelvoSFC->SFC_StopScan();
  return m_KelvoSFC->SFC_Eject();
}

// --- buttons ---------------------------------------------------------------------------

BOOL CKelvoDrv::KD_GetButtonState(INT count, BYTE* states) {
  // A negative count would pass the upper bound and copy nothing sensible.
  if (count < 0 || count > static_cast<INT>(kButtonCount)) return FALSE;
  if (count > 0 && !states) return FALSE;
  WORD buttons = 0;
  if (!m_KelvoSFC->SFC_GetButtonStatus(&buttons)) return FALSE;
  // Maps the host's button order to bits of the device word: 0x8000 has bit 15 set, so only
  // states[3] becomes 1.
  static constexpr int kBits[kButtonCount] = {2, 1, 9, 15, 14};
  for (INT i = 0; i < count; ++i) states[i] = static_cast<BYTE>((buttons >> kBits[i]) & 1);
  return TRUE;
}

BOOL CKelvoDrv::KD_ResetButton(INT) { return USBResetButton(); }

// --- NVRAM -----------------------------------------------------------------------------

BOOL CKelvoDrv::KD_ReadNVRAM(DWORD address, BYTE* data, DWORD length) {
  if (length && !data) return FALSE;
  return m_KelvoSFC->SFC_NVRAmAccess(address, data, length, 0);
}

BOOL CKelvoDrv::KD_WriteNVRAM(DWORD address, const BYTE* data, DWORD length) {
  // The limits apply to writes that begin exactly at these areas. The string table fills 1088 to
  // 1727 and the destination area starts at 1728, so a longer table would run into it.
  if (address == kNvramStringTable && length > kNvramStringTableMax) return FALSE;
  if (address == kNvramDestinationArea && length > kNvramDestinationAreaMax) return FALSE;
  if (length && !data) return FALSE;
  std::unique_ptr<BYTE[]> back(new (std::nothrow) BYTE[length ? length : 1]);
  std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[length ? length : 1]);
  if (!back || !out) {
    m_dwStatus = kStatusNoMemory;
    return FALSE;
  }
  // Writes, reads back and compares, with one more try after a mismatch. A failed transfer is not
  // repeated but ends the call at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The layer below takes a writable buffer; the caller's stays untouched.
    if (length) std::memcpy(out.get(), data, length);
    if (!m_KelvoSFC->SFC_NVRAmAccess(address, out.get(), length, 1)) return FALSE;
    if (!m_KelvoSFC->SFC_NVRAmAccess(address, back.get(), length, 0)) return FALSE;
    // The length test comes first because data may be null for an empty write, which succeeds
    // after one round.
    if (length == 0 || std::memcmp(back.get(), data, length) == 0) return TRUE;
  }
  m_dwStatus = kStatusNvramVerify;
  return FALSE;
}

BOOL CKelvoDrv::KD_UpdateLocalizeString() {
  BYTE flag = 1;
  // The flag goes to NVRAM before the panel is called; if it cannot be written, the panel call is
  // not made.
  if (!m_KelvoSFC->SFC_NVRAmAccess(kNvramStringFlag, &flag, 1, 1)) return FALSE;
  BYTE unused = 0;
  return m_KelvoSFC->SFC_FronPanelInfoProcdure(&unused, 5, 1);
}

// --- front panel -----------------------------------------------------------------------

BOOL CKelvoDrv::KD_SetControlPanelVariable(INT variable, DWORD value) {
  // Only the low byte is sent: 300 arrives as 44.
  BYTE b = static_cast<BYTE>(value);
  switch (variable) {
    case 1:
      return m_KelvoSFC->SFC_FronPanelInfoProcdure(&b, 1, 1);
    case 2:
      return m_KelvoSFC->SFC_FronPanelInfoProcdure(&b, 2, 1);
    case 8: {
      // The count is stored in NVRAM first and the panel called afterwards, with a byte that
      // carries no value.
      if (!m_KelvoSFC->SFC_NVRAmAccess(kNvramDestinationCount, &b, 1, 1)) return FALSE;
      BYTE unused = 0;
      return m_KelvoSFC->SFC_FronPanelInfoProcdure(&unused, 4, 1);
    }
    default:
      // Unknown numbers succeed and send nothing. That includes 4, which can be read but not set.
      return TRUE;
  }
}

BOOL CKelvoDrv::KD_GetControlPanelVariable(INT variable, DWORD* value) {
  BYTE b = 0;
  switch (variable) {
    case 1:
    case 2:
    case 4:
      // The variable's number is also the panel selector; the last argument is 2 to read, where
      // the setter passes 1.
      if (!m_KelvoSFC->SFC_FronPanelInfoProcdure(&b, static_cast<BYTE>(variable), 2)) return FALSE;
      break;
    case 8:
      if (!m_KelvoSFC->SFC_NVRAmAccess(kNvramDestinationCount, &b, 1, 0)) return FALSE;
      break;
    default:
      // *value is left as it was, so a caller should preset it when the number may be unknown.
      return TRUE;
  }
  if (value) *value = b;
  return TRUE;
}

BOOL CKelvoDrv::KD_LCMControl(char* text, INT mode) {
  if (!text) return FALSE;
  // Every mode other than 1 becomes type 2. The text is then passed twice, with 4 and then 1 as
  // the last argument, and the second call is made only if the first succeeds.
  const INT type = mode == 1 ? 1 : 2;
  if (!m_KelvoSFC->SFC_LCMControl(text, type, 4)) return FALSE;
  return m_KelvoSFC->SFC_LCMControl(text, type, 1);
}

// --- image-processing settings -------------------------------------------------------

BOOL CKelvoDrv::KD_SetDither8x8Matrix(const DWORD* matrix, WORD width, WORD height) {
  if (width != 8 || height != 8 || !matrix) {
    m_dwStatus = kStatusInvalidParameter;
    return FALSE;
  }
  CKelvoSFC& sfc = *m_KelvoSFC;
  // These models take the 64 values as they are. For kModelVessum the pattern is repeated four
  // times to fill a 16 by 16 matrix. Both forms share m_byDither, so the latest call replaces the
  // earlier pattern.
  if (Model() != kModelVessum) {
    for (int i = 0; i < 64; ++i) sfc.m_byDither[i] = static_cast<BYTE>(matrix[i]);
    sfc.m_bDither8x8Set = 1;
    return TRUE;
  }
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const BYTE v = static_cast<BYTE>(matrix[r * 8 + c]);
      // Row 1, column 2 is matrix[10] and lands at 18, 26, 146 and 154.
      sfc.m_byDither[r * 16 + c] = v;
      sfc.m_byDither[r * 16 + c + 8] = v;
      sfc.m_byDither[(r + 8) * 16 + c] = v;
      sfc.m_byDither[(r + 8) * 16 + c + 8] = v;
    }
  }
  sfc.m_bDither16x16Set = 1;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetDither16x16Matrix(const DWORD* matrix, WORD width, WORD height) {
  if (width != 16 || height != 16 || !matrix) {
    m_dwStatus = kStatusInvalidParameter;
    return FALSE;
  }
  for (int i = 0; i < 256; ++i) m_KelvoSFC->m_byDither[i] = static_cast<BYTE>(matrix[i]);
  m_KelvoSFC->m_bDither16x16Set = 1;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetConvolutionMatrices(WORD count, WORD size, const BYTE* m1, BYTE d1, const BYTE* m2, BYTE d2,
                                          const BYTE* m3, BYTE d3) {
  // A divisor must be a power of two from 1 to 128 and is stored as its exponent: 16 gives 4,
  // while 0 or 12 gives -1 and the call is refused.
  auto exponent = [](BYTE d) {
    for (int e = 0; e < 8; ++e)
      if (d == (1 << e)) return e;
    return -1;
  };
  const int e1 = exponent(d1), e2 = exponent(d2), e3 = exponent(d3);
  if (count != 1 || size != 9 || e1 < 0 || e2 < 0 || e3 < 0 || !m1 || !m2 || !m3) {
    m_dwStatus = kStatusInvalidParameter;
    return FALSE;
  }
  // Layout: three blocks of nine bytes, then their three exponents at 27 to 29. All checks come
  // first, so a refused call leaves the previous matrices intact.
  BYTE* c = m_KelvoSFC->m_byConvolution;
  std::memcpy(c, m1, 9);
  std::memcpy(c + 9, m2, 9);
  std::memcpy(c + 18, m3, 9);
  c[27] = static_cast<BYTE>(e1);
  c[28] = static_cast<BYTE>(e2);
  c[29] = static_cast<BYTE>(e3);
  m_KelvoSFC->m_bConvolutionSet = 1;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetScannerTonemap(const WORD* red, const WORD* green, const WORD* blue, DWORD entries) {
  if (entries != kToneTableEntries || !red || !green || !blue) return FALSE;
  CKelvoSFC& sfc = *m_KelvoSFC;
  if (!sfc.m_wToneRed || !sfc.m_wToneGreen || !sfc.m_wToneBlue) return FALSE;
  std::memcpy(sfc.m_wToneRed.get(), red, kToneTableEntries * sizeof(WORD));
  std::memcpy(sfc.m_wToneGreen.get(), green, kToneTableEntries * sizeof(WORD));
  std::memcpy(sfc.m_wToneBlue.get(), blue, kToneTableEntries * sizeof(WORD));
  // Raised after all three tables are copied, so the flag never announces a partly replaced set.
  sfc.m_bGammaPending = 1;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetCompressionType(DWORD type) {
  // Lasts until FullReset clears it, so it has to be set again before the next scan that begins
  // with a full set-up.
  m_KelvoSFC->m_dwCompressionType = type;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetCalibrationType(DWORD type) {
  m_KelvoSFC->m_dwCalibrationType = type;
  // A flag of its own, so that a type of 0 can be told from no type having been set.
  m_KelvoSFC->m_bCalibrationTypeSet = 1;
  return TRUE;
}

BOOL CKelvoDrv::KD_SetCalibrationArea(const KD_CALIBRATION_AREA* area) {
  // Each of the four values has to fit in 16 bits; 65536 is refused before the device is
  // addressed.
  if (!area || area->a > 0xFFFF || area->b > 0xFFFF || area->c > 0xFFFF || area->d > 0xFFFF) {
    m_dwStatus = kStatusInvalidParameter;
    return FALSE;
  }
  return m_KelvoSFC->SFC_SetCalibrationArea(area);
}

BOOL CKelvoDrv::KD_GetCurrentCalibrationGain(DWORD* g1, DWORD* g2, DWORD* g3, DWORD* g4, DWORD* g5, DWORD* g6) {
  CMD_INQUIRYCALIBRATIONINFO info{};
  if (!m_KelvoSFC->SFC_GetCurrentCalibrationGain(&info)) return FALSE;
  // The record holds the two groups of three in the opposite order: Gain[0] goes to g4 and Gain[3]
  // to g1. Null pointers are skipped, so a caller can ask for some of the gains.
  DWORD* order[6] = {g4, g5, g6, g1, g2, g3};
  for (int i = 0; i < 6; ++i)
    if (order[i]) *order[i] = info.Gain[i];
  return TRUE;
}

}  // namespace quist
