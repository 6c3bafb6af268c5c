/*
 * Turns a model's built-in tables and one scan description into controller settings.
 * InitializeDriver must run first, because it loads the resolutions, speeds, sensor blocks and
 * curves that the other calls index; InitializeScanner then brings the hardware up with the AFE
 * pairs loaded there. SetScanParameter picks the resolution and speed entry, and the slope calls
 * convert speed curves into step periods using the controller's pixel time and step type.
 * Back-track lengths pass between the calls through fields of the controller object, so their
 * order matters.
 */
#include "GLAPI.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace morx {

namespace {
// Added only to the constant-speed period in GetAbsoluteSlope; the ramp periods are converted
// without it.
constexpr float kPeriodNudge = 0.0000001f;
}

GLAPI::GLAPI() {
  m_Active = {512, g_wAbsMotorSlope};
  m_ScaledCurve = {0, m_dScaled};
}

GLAPI::~GLAPI() {
  ClearSensorSetting();
  delete[] m_AfeInit.data;
  m_AfeInit = {};
}

BOOL GLAPI::SetDriverParameters(const DRIVERPARAM* param) {
  if (!param || param->type != 8) return 0;
  std::memset(m_szDriverName, 0, sizeof m_szDriverName);
  // At most 63 characters are copied, so the cleared last byte always terminates the name. A null
  // name leaves it empty.
  if (param->name) std::strncpy(m_szDriverName, param->name, sizeof m_szDriverName - 1);
  return 1;
}

BOOL GLAPI::LoadBlock(BOOL (*reader)(INT, INT, INT, PairBlock*), INT row, INT kind, INT block, RegTable* out) {
  PairBlock b;
  if (!reader(row, kind, block, &b)) return 0;
  // Ownership of the array moves to out, and ClearSensorSetting deletes it later. The size is in
  // bytes with two bytes per pair, so 20 bytes make a count of 10.
  out->pairs = b.data;
  out->count = static_cast<WORD>(b.size / 2);
  return 1;
}

BOOL GLAPI::InitializeDriver() {
  // A second call is a no-op until TerminateDriver clears the bit. After a failure the bit stays
  // clear, so the next call runs every step again.
  if (m_dwInitialised & 1) return 1;
  const INT row = m_iModelRow;
  auto fail = [this]() {
    m_byError = kInitError;
    return 0;
  };
  // 1.
  std::memset(m_Images, 0, sizeof m_Images);
  std::fill(std::begin(m_iResolutions), std::end(m_iResolutions), 0);
  std::fill(std::begin(m_iAccelSpeed), std::end(m_iAccelSpeed), 0);
  std::fill(std::begin(m_iMotorStyle), std::end(m_iMotorStyle), 0);
  std::fill(std::begin(m_iBackTrack), std::end(m_iBackTrack), 0);
  for (auto& c : m_Curves) c = {};
  for (auto& c : m_PerResolution) c = {};
  std::fill(std::begin(m_dwReserved), std::end(m_dwReserved), 0);
  // 2. The preference-backed readers are never used: the built-in tables are.
  char key[160];
  std::snprintf(key, sizeof key, "Software\\GeneSys Logic\\ScanDriver\\%s", m_szDriverName);
  // The result is ignored and the handle is used for nothing but the close in TerminateDriver.
  RegOpenKeyEx(nullptr, key, 0, 0, &m_hKey);
  m_iPreferenceFlag = 0;
  // 3.
  IntScannerParameter sp{};
  IntRegistrySetting rs{};
  if (!GetIntScannerParameter(row, &sp) || !GetIntRegistrySetting(row, &rs)) return fail();
  m_iMaxWidth = sp.maxWidth;
  m_iMaxLength = sp.maxLength;
  m_iVertResolution = sp.mechanisticResolution;
  m_iLineDifference = sp.lineDifference;
  m_iStaggerCcd = sp.staggerCcd;
  m_iStaggerDifference = sp.staggerDifference;
  m_iHalfStepAlways = sp.halfStepAlways;
  m_iFullStepGoHome = sp.fullStepGoHome;
  m_iExternalSlope = sp.externalSlope;
  m_fDummyExposure = sp.dummyExposure;
  m_iWatchdogTimer = sp.watchdogTimer;
  m_iStaggerFirst = sp.staggerFirst;
  m_iMotorTriggerDelay = sp.motorTriggerDelay;
  m_iSingleSlope = rs.singleSlope;
  m_ScanCtrl.SetScannerClock(static_cast<DWORD>(rs.systemClock + 0x100), static_cast<DWORD>(rs.controllerClock));
  // 4.
  m_wBeginPixelOffset = static_cast<WORD>(rs.beginPixelOffset);
  m_ScanCtrl.SetBeginPixelOffset(m_wBeginPixelOffset);
  m_wBeginScanLineOffset = static_cast<WORD>(rs.beginScanLineOffset);
  m_ScanCtrl.SetBeginScanLine(m_wBeginScanLineOffset);
  m_wShadingPixelOffset = static_cast<WORD>(rs.shadingPixelOffset);
  // 5. Speeds and their sensor blocks.
  INT speeds[8] = {};
  // Capped at 8, the size of both speeds and m_Speeds.
  m_iSpeedCount = std::min(GetIntAvailibleSpeeds(row, speeds), 8);
  if (m_iSpeedCount <= 0 || !GetIntScanAcceleratedSpeed(row, m_iAccelSpeed)) return fail();
  for (INT i = 0; i < m_iSpeedCount; ++i) {
    SpeedEntry& e = m_Speeds[i];
    e.speed = speeds[i];
    if (!LoadBlock(GetIntAFEConfig, row, 0, i, &e.afe[0]) || !LoadBlock(GetIntAFEConfig, row, 1, i, &e.afe[1]) ||
        !LoadBlock(GetIntCCDConfig, row, 0, i, &e.ccd[0]) || !LoadBlock(GetIntCCDConfig, row, 1, i, &e.ccd[1]))
      return fail();
    INT rep = 0;
    GetIntDummyPixelReparation(row, i, &rep);
    // Kept with the opposite sign of the table: 3 there becomes -3 here.
    e.reparation = -rep;
    GetIntDummyExposure(row, i, &e.dummyExposure);
  }
  // 6.
  if (!GetIntAvailibleMotorStyle(row, m_iMotorStyle) || !GetIntBackTrackStepsSetting(row, m_iBackTrack)) return fail();
  // 7.
  m_ScanCtrl.SetBGRLineSequence(static_cast<DWORD>(sp.bgrSequence));
  m_ScanCtrl.m_iVerticalResolution = m_iVertResolution;
  m_ScanCtrl.SetLineDifference(static_cast<BYTE>(m_iLineDifference));
  m_ScanCtrl.SetStgCCDParam(m_iStaggerCcd, m_iStaggerDifference, m_iStaggerFirst);
  m_ScanCtrl.SetMaxSize(static_cast<WORD>(m_iMaxWidth), static_cast<WORD>(m_iMaxLength));
  // 8.
  RegSetting records[kFastGrayRegTblSize];
  for (int kind = 0; kind < 2; ++kind) {
    const INT n = GetIntRegisterSetting(row, kind, records);
    if (n <= 0) return fail();
    // Records are placed by register number, so a register without a record keeps the zeros from
    // step 1.
    for (INT i = 0; i < n; ++i) m_Images[kind][records[i].reg] = {records[i].value, records[i].flags};
  }
  m_ScanCtrl.SetConfig(m_Images[0], 256);
  // 9.
  m_iResolutionCount = std::min(GetIntAvailableResolution(row, m_iResolutions), 16);
  // An earlier attempt that failed at the slopes leaves its block here, so it is freed before the
  // pointer is overwritten.
  delete[] m_AfeInit.data;
  m_AfeInit = {};
  if (!GetIntAFEInitializeSetting(row, &m_AfeInit, &m_iAfeInitCount)) return fail();
  // Speed entry 0 is the starting configuration; SetSensorSetting replaces it once a speed has
  // been chosen.
  m_ScanCtrl.SetAFEScanConfig(m_Speeds[0].afe, 2);
  m_ScanCtrl.SetScanConfig(m_Speeds[0].ccd, 2);
  // 10. Slopes.
  SlopeCurveRec curves[kSlopeNumber];
  INT count = 0;
  if (!GetIntSlopeSetting(row, curves, &count)) return fail();
  m_iCurveCount = std::min(count, 16);
  // Both arrays share the same built-in points. SetScanAbsSpeed searches m_Curves by speed, while
  // the resolution lookups index m_PerResolution.
  for (INT i = 0; i < m_iCurveCount; ++i) m_PerResolution[i] = m_Curves[i] = {curves[i].count, curves[i].curve};
  const DWORD divisor = m_iFullStepGoHome == 0 ? 2 : 1;
  const SpeedCurve fast = m_iSlopeCurveFlag ? m_PerResolution[m_iCurveCount - 1] : SpeedCurve{512, g_fAbsFMSleop};
  m_ScanCtrl.ConvertPPSTable(&m_FastMoveTimer, fast.points[fast.count - 1] - 1, fast.points,
                             static_cast<DWORD>(fast.count), divisor);
  // 11.
  m_dwInitialised |= 1;
  return 1;
}

BOOL GLAPI::InitializeScanner() {
  if (!m_ScanCtrl.Initiate()) {
    m_byError = kInitError;
    return 0;
  }
  SharedSettings& sh = m_ScanCtrl.Shared();
  sh.lampSelect = 1;
  INT power = 0;
  // If the status can't be read, neither branch runs and the lamp choice stays 1.
  if (m_ScanCtrl.GetASICPowerStatus(&power)) {
    if (power) {
      BYTE state[8] = {};
      if (m_ScanCtrl.ReadBuffer(sh.stateWordAddress, state, sizeof state)) {
        // Every buffer read starts with a 2-byte lead, so bytes 2-3 are the
        // first half of the stored word; a value other than 1 or 2 keeps
        // the start value.
        const INT select = (state[2] << 8) | state[3];
        sh.lampSelect = (select == 1 || select == 2) ? select : 1;
      }
    } else {
      m_ScanCtrl.SetASICPowerStatus(1);
      const DWORD v = static_cast<DWORD>(sh.lampSelect);
      // Stored most significant byte first, so 1 goes out as 00 00 00 01.
      const BYTE word[4] = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                            static_cast<BYTE>(v)};
      m_ScanCtrl.WriteBuffer(sh.stateWordAddress, word, sizeof word);
    }
  }
  // Sets bit 5 on top of the register image so that the other bits of 0x03 survive.
  if (sh.lampSelect == 2) m_ScanCtrl.WriteRegister(0x03, static_cast<BYTE>(m_ScanCtrl.Image(0x03) | 0x20));
  std::vector<AFE_Reg> pairs;
  // The second condition stops at the last whole pair: a 7-byte block yields 3 pairs even if the
  // count says more.
  for (INT i = 0; i < m_iAfeInitCount && 2u * i + 1 < m_AfeInit.size; ++i)
    pairs.push_back({m_AfeInit.data[2 * i], m_AfeInit.data[2 * i + 1]});
  return m_ScanCtrl.WriteAFEMultiRegister(pairs.data(), static_cast<INT>(pairs.size())) ? 1 : 0;
}

// Returns 1 without touching anything when the driver isn't initialised. Otherwise it drops the
// tables before terminating the controller, and clears the bit last so that InitializeDriver can
// load afresh.
BOOL GLAPI::TerminateDriver() {
  if (!(m_dwInitialised & 1)) return 1;
  delete[] m_AfeInit.data;
  m_AfeInit = {};
  m_iAfeInitCount = 0;
  ClearSlopeData();
  m_FastMoveTimer = {};
  ClearSensorSetting();
  m_ScanCtrl.Terminate();
  if (m_hKey) RegCloseKey(m_hKey);
  m_hKey = nullptr;
  m_dwInitialised &= ~1u;
  return 1;
}

// Each table is reset after its array is deleted, so the destructor can repeat this after
// TerminateDriver without a double delete.
void GLAPI::ClearSensorSetting() {
  for (auto& e : m_Speeds) {
    for (auto* t : {&e.afe[0], &e.afe[1], &e.ccd[0], &e.ccd[1]}) {
      delete[] t->pairs;
      *t = {};
    }
  }
}

void GLAPI::ClearSlopeData() {
  // The built-in curves are only forgotten, never freed.
  for (auto& c : m_Curves) c = {};
  for (auto& c : m_PerResolution) c = {};
  m_iCurveCount = 0;
  // The active curve may be one of those just forgotten, so it goes back to the 512-point
  // fallback.
  m_Active = {512, g_wAbsMotorSlope};
}

// Maps the vertical resolution to a base resolution the tables know and derives the scan flags
// from the description. Both the base and the horizontal resolution must be in the model's list,
// or the call returns 0. The lamp is switched before that check.
BOOL GLAPI::SetScanParameter(const tagScanParameter* param) {
  if (!param) return 0;
  std::memcpy(&m_ScanParam, param, sizeof m_ScanParam);
  const INT y = m_ScanParam.wYResolution;
  INT b;
  if (y > 899) b = 1200;
  else if (y > 599) b = 600;
  else if (y > 399) b = 400;
  else if (y > 299) b = 300;
  else if (y > 199) b = 200;
  else if (y > 149) b = 150;
  else if (y > 99) b = 100;
  else if (y > 74) b = 75;
  else return 0;
  double factor = 0;
  if (b == y) {
    m_iScaledCurveFlag = 0;
    m_dwScanFlags &= ~0x08u;
  } else {
    m_iScaledCurveFlag = 1;
    m_dwScanFlags |= 0x08u;
    // 250 dpi falls in the 200 band, giving 200 / 250 = 0.8; 1000 dpi falls in the 1200 band,
    // giving 1.2.
    factor = static_cast<double>(b) / y;
  }
  if (m_ScanParam.byTransparency == 1) {
    m_dwScanFlags |= 0x10u;
    m_ScanCtrl.SetXPLampOnOff(1);
  } else {
    m_dwScanFlags &= ~0x10u;
    m_ScanCtrl.SetXPLampOnOff(0);
  }
  auto indexOf = [this](INT dpi) {
    // The test against 0 keeps an empty slot from matching a resolution of 0.
    for (INT i = 0; i < m_iResolutionCount; ++i)
      if (m_iResolutions[i] == dpi && dpi != 0) return i;
    return -1;
  };
  const INT h = indexOf(m_ScanParam.wXResolution);
  if (indexOf(b) < 0 || h < 0) return 0;
  m_iResolutionIndex = h;
  // The per-resolution curve of h (there is none past the built-in set).
  const SpeedCurve& src = m_PerResolution[h & 15];
  const INT n = std::min(src.points ? src.count : 0, 512);
  // When the resolution equals its base, factor is still 0 and this fills zeros. The flag tested
  // below keeps such a curve from becoming active.
  for (INT i = 0; i < n; ++i) m_dScaled[i] = src.points[i] * factor;
  m_ScaledCurve = {n, m_dScaled};
  if (m_iScaledCurveFlag && n > 0) m_Active = m_ScaledCurve;
  if (m_ScanParam.wWord28 != 0) m_dwScanFlags |= 0x02u;
  else m_dwScanFlags &= ~0x02u;
  if (m_ScanParam.byAccelerated) {
    INT speed = m_iAccelSpeed[h & 15];
    if (speed == 0) speed = 1;
    // Entry 0 stands in when no entry has the wanted speed.
    m_iSpeedIndex = 0;
    for (INT i = 0; i < m_iSpeedCount; ++i)
      if (m_Speeds[i].speed == speed) m_iSpeedIndex = i;
    m_dwScanFlags |= 0x01u;
  } else {
    m_iSpeedIndex = 0;
    m_dwScanFlags &= ~0x01u;
  }
  return 1;
}

// An exact match wins; otherwise the first lower entry is taken, which is the nearest lower one
// only if the list descends. With 1200, 600, 300, a request for 400 gives 2. A request for 100
// gives 3, the count, which is not a valid slot, so callers must check for it.
INT GLAPI::GetResolutionIndex(INT dpi) const {
  for (INT i = 0; i < m_iResolutionCount; ++i)
    if (m_iResolutions[i] == dpi) return i;
  for (INT i = 0; i < m_iResolutionCount; ++i)
    if (m_iResolutions[i] < dpi) return i;
  return m_iResolutionCount;
}

INT GLAPI::GetAccelConfigIndex(INT speed) {
  for (INT i = 0; i < m_iSpeedCount; ++i)
    if (m_Speeds[i].speed == speed) {
      // A match also selects the entry for the next SetSensorSetting. An unknown speed returns 0
      // but leaves the earlier selection in place.
      m_iSpeedIndex = i;
      return i;
    }
  return 0;
}

BOOL GLAPI::SetSensorSetting() {
  // An index outside the loaded entries falls back to entry 0.
  const INT i = (m_iSpeedIndex >= 0 && m_iSpeedIndex < m_iSpeedCount) ? m_iSpeedIndex : 0;
  m_ScanCtrl.SetAFEScanConfig(m_Speeds[i].afe, 2);
  m_ScanCtrl.SetScanConfig(m_Speeds[i].ccd, 2);
  return 1;
}

INT GLAPI::GetMotorStepStyleSetting(INT dpi) const {
  for (INT i = 0; i < m_iResolutionCount && i < 16; ++i)
    if (m_iResolutions[i] == dpi && dpi != 0) return m_iMotorStyle[i];
  return 1;
}

INT GLAPI::GetScanBackTrackStep(INT dpi) {
  INT v = 0;
  for (INT i = 0; i < m_iResolutionCount && i < 16; ++i)
    if (m_iResolutions[i] == dpi && dpi != 0) v = m_iBackTrack[i];
  if (dpi == 1200 && m_iBoardVariant == 2 && !m_iSeparateExposure) v = 180;
  // Registers 0x22 and 0x23 hold one byte, so a distance above 255 is handed to GetAbsoluteSlope,
  // which absorbs part of it in a longer table. 300 is passed on as 300; 180 is passed on as 0.
  m_ScanCtrl.m_iLongBackTrack = v > 255 ? v : 0;
  return v;
}

BOOL GLAPI::SetScanBackTrackStep(INT dpi) {
  INT v = 36;
  for (INT i = 0; i < m_iResolutionCount && i < 16; ++i)
    if (m_iResolutions[i] == dpi && dpi != 0) v = m_iBackTrack[i];
  if (dpi == 1200 && m_iBoardVariant == 2 && !m_iSeparateExposure) v = 180;
  m_ScanCtrl.SetColorLineDistance(static_cast<INT>(m_ScanCtrl.GetLineDifference(static_cast<DWORD>(dpi))));
  // A remainder left by GetAbsoluteSlope takes precedence, because the slope table already covers
  // the rest of the distance.
  const INT w = m_ScanCtrl.m_iRemainBackTrack != 0 ? m_ScanCtrl.m_iRemainBackTrack : v;
  const BOOL a = m_ScanCtrl.WriteRegister(0x22, static_cast<BYTE>(w));
  const BOOL b = m_ScanCtrl.WriteRegister(0x23, static_cast<BYTE>(w));
  return a && b;
}

// Takes the first listed resolution that is not above dpi and has a curve. With 1200, 600, 300, a
// request for 400 selects the curve of 300.
BOOL GLAPI::SetActiveSlopeTable(INT dpi) {
  for (INT i = 0; i < m_iResolutionCount && i < 16; ++i) {
    if (m_iResolutions[i] != 0 && m_iResolutions[i] <= dpi && m_PerResolution[i].points) {
      m_Active = m_PerResolution[i];
      return 1;
    }
  }
  m_Active = {512, g_wAbsMotorSlope};
  return 1;
}

// Builds a ramp followed by constant speed, each entry being 1 / (speed * pixel time * step type).
// Returns the entry count, or 0 when there is no usable curve, speed or pixel time. It also
// rewrites the controller's back-track fields, so calling it is not a pure computation.
DWORD GLAPI::GetAbsoluteSlope(double v, SlopeTblRec* out) {
  if (!out || !m_Active.points || m_Active.count <= 0) return 0;
  const double T = m_ScanCtrl.PixelTime();
  const INT s = m_ScanCtrl.m_iScanStepType > 0 ? m_ScanCtrl.m_iScanStepType : 1;
  const INT count = std::min(m_Active.count, 512);
  // A speed beyond the curve is limited to its last point.
  const double vp = std::min(v, m_Active.points[count - 1]);
  if (static_cast<INT>(vp) == 0 || T <= 0) return 0;
  // 2.
  INT k = -1;
  // Finds the last point below the target. Index 0 is not tried, so a target that only the first
  // point undercuts takes the short ramp below.
  for (INT i = count - 1; i >= 1; --i)
    if (m_Active.points[i] < static_cast<INT>(vp)) {
      k = i;
      break;
    }
  // 3.
  double four[4];
  const double* list;
  INT c;
  if (k < 0 || vp < 200) {
    // For slow targets four fractions of the speed replace the curve: 100 gives 59, 69, 84 and
    // 100.
    four[0] = 0.59 * vp;
    four[1] = 0.69 * vp;
    four[2] = 0.84 * vp;
    four[3] = vp;
    list = four;
    k = 3;
    c = 4;
  } else {
    list = m_Active.points;
    // Rounds to an even count with at least one constant-speed entry after the ramp. For k = 4, c
    // is 6 (five ramp entries, one flat); for k = 5, c is 8 (six and two).
    c = (k + 3) & ~1;
  }
  // 4.
  if (m_ScanCtrl.Image(0x02) & 0x40) m_ScanCtrl.m_iLongBackTrack = 8;
  const INT d = m_ScanCtrl.m_iLongBackTrack;
  INT e = 0;
  if (d > 2 * c) {
    // With d = 300 and c = 4, f is 150, the remainder is raised from 0 to 1 and e is 146, making
    // 150 entries. The cap of 510 keeps the total within 512: d = 2000 leaves a remainder of 980.
    const INT f = std::min(d / 2, 510);
    m_ScanCtrl.m_iRemainBackTrack = std::max(d - 2 * f, 1);
    e = std::max((f + 1 - c) & ~1, 0);
  } else {
    m_ScanCtrl.m_iRemainBackTrack = 0;
  }
  // 5.
  const INT total = std::min(c + e, 512);
  out->table.assign(static_cast<size_t>(total), 0);
  // The target speed's own period, used for every entry past k.
  const WORD flat = LimitPeriod(1.0 / vp / T / s + static_cast<double>(kPeriodNudge));
  for (INT j = 0; j < total; ++j) out->table[j] = j <= k ? LimitPeriod(1.0 / list[j] / s / T) : flat;
  out->count = static_cast<DWORD>(total);
  return out->count;
}

// Uploads the slope for speed v and sets the two phase registers that go with it. It picks its own
// curve, so a choice made by SetActiveSlopeTable or SetScanParameter is replaced.
BOOL GLAPI::SetScanAbsSpeed(double v) {
  WORD lp = 0;
  if (m_ScanCtrl.GetIOMode() == kIoImmediate) {
    m_ScanCtrl.ReadTwiRegister(0x38, &lp);
  } else if (!m_ScanCtrl.ReadTwiBufferedRegister(0x38, &lp)) {
    // If the buffered read fails, the line period is rebuilt from the register image, with 0x38 as
    // the high byte.
    lp = static_cast<WORD>((m_ScanCtrl.Image(0x38) << 8) | m_ScanCtrl.Image(0x39));
  }
  m_ScanCtrl.Shared().linePeriod = lp;
  if (v == 0) {
    // Speed 0 uploads a flat table at the line period and leaves the phase registers alone.
    const WORD four[4] = {lp, lp, lp, lp};
    m_ScanCtrl.SetScanSlopeTable(four, 4);
    return 1;
  }
  // 3. The first built-in curve fast enough; above them all, the fastest.
  INT pick = -1, fastest = 0;
  for (INT i = 0; i < m_iCurveCount; ++i) {
    const SpeedCurve& c = m_Curves[i];
    if (!c.points || c.count <= 0) continue;
    if (c.points[c.count - 1] > m_Curves[fastest].points[m_Curves[fastest].count - 1]) fastest = i;
    // The comparison is strict: a curve that tops out exactly at v is passed over for the next
    // one.
    if (pick < 0 && c.points[c.count - 1] > v) pick = i;
  }
  if (m_iCurveCount > 0) m_Active = m_Curves[pick >= 0 ? pick : fastest];
  // 4.
  SlopeTblRec table;
  const DWORD n = GetAbsoluteSlope(v, &table);
  if (n == 0) return 0;
  // The phase sums below run over the table the controller gets, which for
  // the longest curves is the fitted one (see FitSlopeTable).
  WORD uploaded[kMaxSlopeUpload];
  const DWORD u = FitSlopeTable(table.table.data(), n, uploaded);
  if (u == 0 || !m_ScanCtrl.SetScanSlopeTable(uploaded, u)) return 0;
  // The last uploaded entry is the period at constant speed, on which the phase sums rely.
  const DWORD e = uploaded[u - 1];
  m_ScanCtrl.SetLastScanSlopePeriod(e);
  // 5. k is a real ratio: above the mechanical resolution the integer ratio
  // would be 0 and the phase modulus below would vanish.
  const INT s = m_ScanCtrl.m_iScanStepType > 0 ? m_ScanCtrl.m_iScanStepType : 1;
  const INT yres = m_ScanParam.wYResolution ? m_ScanParam.wYResolution : m_iVertResolution;
  double k = yres ? static_cast<double>(m_iVertResolution / yres) : 0;
  if (k == 0 && yres) k = static_cast<double>(m_iVertResolution) / yres;
  // With k = 2, e = 3000 and s = 2, m is 12000. If that exceeds the line period it is cut to just
  // below it: a period of 10000 gives 9999.
  WORD m = static_cast<WORD>(static_cast<INT>(k * e) * s);
  if (m > lp) m = static_cast<WORD>(static_cast<INT>(lp - k / s));
  // 6.
  LONGLONG S = 0;
  // Each step counts one less than its period, so 5000, 4000, 3000 sum to 11997.
  for (DWORD i = 0; i < u; ++i) S += static_cast<LONGLONG>(uploaded[i]) - 1;
  // For m = 12000 and s = 2 the modulus is 11999. Zero or less would break the remainders below,
  // hence the early return.
  const LONGLONG M = static_cast<LONGLONG>(m) - (s - 1);
  if (M <= 0) {
    OutputDebugString("SetScanAbsSpeed: no phase modulus\n");
    return 0;
  }
  // 7.
  const LONGLONG p63 = (S + static_cast<LONGLONG>(e) * m_ScanCtrl.Image(0x1F)) % M;
  // 0x22 is the register SetScanBackTrackStep writes; the phase uses whatever its image holds at
  // this moment.
  const LONGLONG p60 = (S + static_cast<LONGLONG>(e) * m_ScanCtrl.Image(0x22)) % M;
  const BOOL a = m_ScanCtrl.WriteTriRegister(0x63, static_cast<DWORD>(p63));
  const BOOL b = m_ScanCtrl.WriteTriRegister(0x60, static_cast<DWORD>(p60));
  return a && b;
}

BOOL GLAPI::GetAutoRunMotorSlope(DWORD n, double a, double b, SlopeTblRec* out) const {
  // n may not exceed the 512 points read from the built-in curve, and a, b and the pixel time are
  // divisors, so zero is refused.
  if (!out || n == 0 || n > 512 || a == 0 || b == 0) return 0;
  const double T = m_ScanCtrl.PixelTime();
  if (T <= 0) return 0;
  out->table.assign(n, 0);
  for (DWORD i = 0; i < n; ++i) out->table[i] = LimitPeriod(1.0 / g_fAbsFMSleop[i] / a / b / T);
  out->count = n;
  return 1;
}

BOOL GLAPI::GetFastMoveSlope(SlopeTblRec* table) {
  // The fast-move curve is the last of the set (the resolution count would
  // name an empty slot).
  if (m_iCurveCount <= 0) return 0;
  const SpeedCurve& c = m_PerResolution[m_iCurveCount - 1];
  const INT fast = m_ScanCtrl.m_iFastStepType > 0 ? m_ScanCtrl.m_iFastStepType : 1;
  return m_ScanCtrl.CreateFixedSlopeTable(table, c.points, static_cast<DWORD>(c.count), static_cast<DWORD>(fast),
                                          5400);
}

// The result bits (low end filled, high end filled, falling) are what the
// gamma download puts into register 0x08 per colour; a linear curve fills
// neither end and rises, so it leaves 0x08 at 0.
DWORD GLAPI::ConvertGamma(const BYTE* in, WORD* out) {
  // Inverts a curve from 16-bit position to 8-bit level: out[level] becomes the position where
  // that level first appears in its run. in must hold at least 65535 entries and out 256.
  if (!in || !out) return 0;
  struct Run {
    INT level;
    INT first;
  };
  Run runs[256];
  INT nRuns = 0;
  INT hi = -1, lo = 256, hiRun = 0, loRun = 0;
  for (INT i = 0; i <= 65534; ++i) {
    // Only changes of level open a run. For in[i] = i / 256, level 1 opens at 256, so out[1] is
    // 256.
    if (i == 0 || in[i] != in[i - 1]) {
      // A curve that goes up and down can change level more than 256 times; the scan stops before
      // runs overflows.
      if (nRuns >= 256) break;
      runs[nRuns] = {in[i], i};
      if (in[i] > hi) {
        hi = in[i];
        hiRun = nRuns;
      }
      if (in[i] < lo) {
        lo = in[i];
        loRun = nRuns;
      }
      ++nRuns;
    }
  }
  const bool falling = hiRun < loRun;
  const BYTE F = falling ? 0xFF : 0x00;
  // If a level occurs in several runs, the last one wins.
  for (INT r = 0; r < nRuns; ++r) out[runs[r].level] = static_cast<WORD>(runs[r].first);
  for (INT r = 0; r + 1 < nRuns; ++r) {
    const INT a = runs[r].level, b = runs[r + 1].level;
    const INT ia = runs[r].first, ib = runs[r + 1].first;
    if (std::abs(b - a) < 2 || ia == ib) continue;
    // Levels the curve skips are interpolated in whole steps. Level 10 at 1000 and level 13 at
    // 1900 give a step of 300, so levels 11 and 12 get 1300 and 1600.
    const INT step = (ib - ia) / (b - a);
    if (b > a) {
      for (INT l = a + 1; l <= b - 1; ++l) out[l] = static_cast<WORD>(out[l - 1] + step);
    } else {
      // On a falling stretch the step is negative, so subtracting it still moves the position
      // forward.
      for (INT l = a - 1; l >= b + 1; --l) out[l] = static_cast<WORD>(out[l + 1] - step);
    }
  }
  DWORD result = 0;
  if (lo > 0) {
    out[0] = static_cast<WORD>(lo);
    for (INT l = 1; l <= lo - 1; ++l) out[l] = F;
    result |= 1;
  }
  if (hi < 255) {
    for (INT l = hi + 1; l <= 255; ++l) out[l] = static_cast<BYTE>(~F);
    result |= 2;
  }
  if (falling) result |= 4;
  return result;
}

BOOL GLAPI::SetScanResolution(WORD a, WORD b) {
  const WORD ab = static_cast<WORD>(a * b);
  const DWORD optical = m_ScanCtrl.GetOpticalResolution();
  // Never asks for more than the optical resolution: 600 and 4 make 2400, which a 1200 dpi sensor
  // limits to 1200.
  return m_ScanCtrl.SetScanResolution(static_cast<WORD>(std::min<DWORD>(optical, ab)));
}

BOOL GLAPI::SetScanMargin(WORD left, WORD right, WORD divisor) {
  // A divisor of 0 counts as 1. The divisions below truncate, so 101 / 2 becomes 50.
  if (divisor == 0) divisor = 1;
  return m_ScanCtrl.SetScanMargin(static_cast<WORD>(left / divisor), static_cast<WORD>(right / divisor));
}

BOOL GLAPI::ReadScan(INT* first, BYTE* out, DWORD n) {
  if (first) *first = 0;
  // Staggered rows need rebuilding only at the full optical resolution; any lower one takes the
  // plain path. first is always reported as 0.
  if (m_iStaggerCcd == 1 && m_ScanParam.wXResolution == m_ScanCtrl.GetOpticalResolution())
    return m_iSmoothing ? m_ScanCtrl.GetStgImageDataA(out, n) : m_ScanCtrl.GetStgImageData(out, n);
  return m_ScanCtrl.GetImageData(out, n);
}

BOOL GLAPI::ReadScan16(INT* first, BYTE* out, DWORD n) {
  if (first) *first = 0;
  // Same routing as ReadScan, except that the smoothing setting has no effect on 16-bit data.
  if (m_iStaggerCcd == 1 && m_ScanParam.wXResolution == m_ScanCtrl.GetOpticalResolution())
    return m_ScanCtrl.GetStgImageData16(out, n);
  return m_ScanCtrl.GetImageData16(out, n);
}

}  // namespace morx
