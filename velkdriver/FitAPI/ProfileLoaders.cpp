// Loading SCAN_PARAMETER from the main profile at device open, and the
// profile lookups of CFitApi.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

// Fills scanParam, SER and LER from the main profile, giving absent keys a built-in default and
// narrowing each value to its field. The profile name must be set before GetInitializeDataFromINI
// runs; that method reads the plain values, then calls the loaders for the motor moves and the
// edge search, and succeeds when both do. Of the two small lookups, the integer one returns the
// caller's default without reading, and the string one replaces the caller's default with a fixed
// text.
i32 CFitApi::CheckPrivateProfileInt(const char*, const char*, i32 defaultValue, const char*) {
  return defaultValue;
}

u32 CFitApi::CheckPrivateProfileString(const char* group, const char* key, const char*, char* out, u32 size,
                                       const char* fileName) {
  return GetInitializeString(group, key, "No Define", out, size, fileName);
}

int CFitApi::GetInitializeDataFromINI() {
  SCAN_PARAMETER& p = scanParam;
  const char* f = p.IniFile.MainProfileName;
  auto get = [&](const char* group, const char* key, i32 def) { return GetInitializeData(group, key, def, f); };
  p.StartPos = static_cast<u16>(get("SCAN_PARAM", "StartPos", 0) * 2);
  p.LeftLeading = static_cast<u16>(get("SCAN_PARAM", "LeftLeading", 0));
  static const int kDpi[6] = {100, 200, 300, 600, 1200, 2400};
  char key[24];
  // The order of kDpi fixes the meaning of the index: GetFixedRefValue expects 100 dpi at 0 and
  // 2400 dpi at 5.
  for (int i = 0; i < 6; ++i) {
    std::snprintf(key, sizeof key, "SER_%d", kDpi[i]);
    SER[i] = static_cast<u16>(get("SCAN_PARAM", key, 0));
  }
  for (int i = 0; i < 6; ++i) {
    std::snprintf(key, sizeof key, "LER_%d", kDpi[i]);
    LER[i] = static_cast<u16>(get("SCAN_PARAM", key, 0));
  }
  p.ArrangeLine = static_cast<u8>(get("SCAN_PARAM", "ArrangeLine", 1));
  p.Calibrate = static_cast<u8>(get("SCAN_PARAM", "Calibrate", 2));
  p.Throughput = static_cast<u8>(get("SCAN_PARAM", "Throughput", 0));
  p.ScanWhiteBoard = static_cast<u8>(get("SCAN_PARAM", "ScanWhiteBoard", 0));
  p.Compression = static_cast<u8>(get("SCAN_PARAM", "Compression", 0));
  // Six keys "<prefix><row><channel>", rows 1 and 2, channels 1 to 3.
  auto readRows = [&](const char* prefix, auto* row1, auto* row2, i32 def, bool lowByte) {
    for (int row = 1; row <= 2; ++row) {
      auto* to = row == 1 ? row1 : row2;
      for (int ch = 1; ch <= 3; ++ch) {
        std::snprintf(key, sizeof key, "%s%d%d", prefix, row, ch);
        const i32 v = get("SCAN_PARAM", key, def);
        // Cutting to a byte first keeps even the 16-bit offset fields within 0 to 255, so a
        // profile value of 300 is stored as 44. The key EDCG23 lands in EDCG2[2].
        to[ch - 1] = static_cast<std::remove_reference_t<decltype(*to)>>(lowByte ? static_cast<u8>(v) : v);
      }
    }
  };
  readRows("EDCG", p.EDCG1, p.EDCG2, 0, true);
  readRows("ODCG", p.ODCG1, p.ODCG2, 0, true);
  readRows("VGAG", p.VGAG1, p.VGAG2, 4, true);
  for (int ch = 1; ch <= 3; ++ch) {
    std::snprintf(key, sizeof key, "PAG%d", ch);
    p.PAG[ch - 1] = static_cast<u8>(get("SCAN_PARAM", key, 3));
  }

  p.LineDarLampOff = static_cast<u8>(get("CALI_PARAM", "LineDarLampOff", 0));
  p.LineDarkLevel1 = static_cast<u8>(get("CALI_PARAM", "LineDarkLevel1", 5));
  p.LineDarkLevel2 = static_cast<u8>(get("CALI_PARAM", "LineDarkLevel2", 4));
  // 0xFFFF stands for no level set; SetStartScan derives pixelDarkSet from it.
  p.PixelDarkLevel = static_cast<u16>(get("CALI_PARAM", "PixelDarkLevel", 0xFFFF));
  p.PixelDarkScanLines = static_cast<u16>(get("CALI_PARAM", "PixelDarkScanLines", 20));
  p.PixelDarkDiscardPercent = static_cast<u16>(get("CALI_PARAM", "PixelDarkDiscardPercent", 35));
  p.WaitTimeAfterPixelDark = static_cast<u16>(get("CALI_PARAM", "WaitTimeAfterPixelDark", 0));
  // One key is read three times with different defaults. Without it the white limits become 1100,
  // 1090 and 1080 and the black ones 950, 960 and 994; a white value of 50 gives 1050 in all
  // three.
  static const i32 kWhite[3] = {100, 90, 80};
  static const i32 kBlack[3] = {50, 40, 6};
  for (int i = 0; i < 3; ++i)
    p.DiscardWhitePercent[i] = static_cast<u16>(1000 + get("CALI_PARAM", "DiscardWhitePercent", kWhite[i]));
  for (int i = 0; i < 3; ++i)
    p.DiscardBlackPercent[i] = static_cast<u16>(1000 - get("CALI_PARAM", "DiscardBlackPercent", kBlack[i]));

  p.SensorType = get("PlatForm", "SensorType", 1) != 0 ? 1 : 0;
  // The distance is forced to 0 for sensor type 0, whatever the profile says.
  p.SensorEvenOddDistance = p.SensorType ? static_cast<u8>(get("PlatForm", "SensorEvenOddDistance", 0)) : 0;
  p.RealSensorResolution = static_cast<u16>(get("PlatForm", "RealSensorResolution", 2400));
  p.MotorResolution = static_cast<u16>(get("PlatForm", "MotorResolution", 2400));
  p.LampOffTimer = static_cast<u16>(get("PlatForm", "LampOffTimer", 5));
  p.LampWarmupCheckLevel = static_cast<u16>(get("PlatForm", "LampWarmupCheckLevel", 0));
  p.BinaryThresholdH = static_cast<u8>(get("PlatForm", "BinaryThresholdH", 128));
  p.BinaryThresholdL = static_cast<u8>(get("PlatForm", "BinaryThresholdL", 127));
  const u32 target = static_cast<u32>(get("PlatForm", "BaseTargetCode", 0xF0F0F0));
  // The lowest byte goes to index 0: 0xF0E0D0 gives 0xD0, 0xE0, 0xF0.
  for (int i = 0; i < 3; ++i) p.BaseTargetCode[i] = static_cast<u8>(target >> (8 * i));

  p.BaseSpeedPPS = static_cast<u16>(get("MoveMotorSetting", "BaseSpeedPPS", 700));
  p.BaseSpeedMotorMove = static_cast<u16>(get("MoveMotorSetting", "BaseSpeedMotorMove", 0));
  p.HighSpeedMotorMove = static_cast<u16>(get("MoveMotorSetting", "HighSpeedMotorMove", 0));
  p.ParkHomeMotorMove = static_cast<u16>(get("MoveMotorSetting", "ParkHomeMotorMove", 0));

  // Both loaders run before their results are joined, so refused motor records do not leave the
  // edge settings unread.
  const int moves = GetMoveMotorFromINI();
  const int edges = GetFindEdgeFromINI();
  return moves && edges ? 1 : 0;
}

int CFitApi::GetMoveMotorFromINI() {
  SCAN_PARAMETER& p = scanParam;
  const char* f = p.IniFile.MainProfileName;
  // A count of 0 is accepted and loads no record; 9 is refused because the block holds 8.
  const i32 count = GetInitializeData("PlatForm", "MotorMoveCount", 0, f);
  // More records than the block holds are refused; so are divisors of 0
  // (CTPC of a move without a curve) and clock codes without a frequency.
  if (count < 0 || count > kMotorMoveRecords) return 0;
  int sound = 1;
  for (i32 i = 1; i <= count; ++i) {
    char group[24];
    std::snprintf(group, sizeof group, "MotorMove%d", int(i));
    _MOVE_MOTOR& m = p.MotorMove[i - 1];
    m.SystemClock = static_cast<u8>(GetInitializeData(group, "SystemClock", 0, f));
    m.ScanMotorStepType = static_cast<u8>(GetInitializeData(group, "ScanMotorStepType", 0, f));
    const i32 curve = GetInitializeData(group, "MotorCurve", 0, f);
    // The profile counts curves from 1 and uses 0 for none, while the field counts from 0. Curve 3
    // is stored as 2, and MotorCurveSet tells curve 1 from no curve, since both store 0.
    m.MotorCurve = static_cast<i16>(curve != 0 ? curve - 1 : 0);
    m.CTPC = static_cast<u32>(GetInitializeData(group, "CTPC", 0, f));
    m.MotorCurveSet = curve != 0 ? 1 : 0;
    const u8 clock = m.SystemClock & 0x0F;
    const bool clockKnown = !(clock == 6 || clock == 7 || clock == 14 || clock == 15);
    if (m.ScanMotorStepType > 3 || curve < 0 || (curve == 0 && (m.CTPC == 0 || !clockKnown))) {
      // A refused record is cleared and the loop goes on, so later records still load although the
      // result is 0. The cleared record has no curve and a CTPC of 0.
      m = _MOVE_MOTOR{};
      sound = 0;
    }
  }
  return sound;
}

int CFitApi::GetFindEdgeFromINI() {
  static const char* const kGroups[3] = {"FLB_FIND_EDGE", "TA_FIND_EDGE", "TA_NEG_FIND_EDGE"};
  // The names must stay in the field order of _FIND_EDGE, because the thirteen values are copied
  // over the structure as one block of 26 bytes. A key out of place would load another field
  // without any error.
  static const char* const kKeys[13] = {"ExposureTime",  "ScanYStart",        "ScanYLines",   "FindLerMethod",
                                        "FindLerStart",  "FindLerEnd",        "CheckOffsetSER", "FindSerCheckLines",
                                        "FindSerStart",  "FindSerEnd",        "FindSerMethod", "OffsetToSer",
                                        "OffsetToLer"};
  static const i32 kDefaults[13] = {7000, 10, 55, 1, 4800, 5400, -15, 15, 0, 1200, 0, 0, 130};
  const char* f = scanParam.IniFile.MainProfileName;
  for (int g = 0; g < 3; ++g) {
    u16 values[13];
    // Negative settings wrap into 16 bits: the default of -15 for CheckOffsetSER is stored as
    // 65521.
    for (int k = 0; k < 13; ++k) values[k] = static_cast<u16>(GetInitializeData(kGroups[g], kKeys[k], kDefaults[k], f));
    std::memcpy(&scanParam.FindEdge[g], values, sizeof values);
  }
  return 1;
}

}  // namespace velkdriver
