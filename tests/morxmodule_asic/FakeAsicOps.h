// A scripted stand-in for the Asic operations: NVRAM words, the record's
// buffer memory, a motor that moves for a number of status polls (or never
// stops), a home sensor, and a log of every call in order.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "IAsicOps.h"
#include "MacFunctions.h"
#include "zkclock.h"

namespace morxtest {

class FakeAsicOps : public morx::IAsicOps {
 public:
  std::vector<std::string> calls;
  WORD nvram[64];
  BYTE cache[384] = {};
  bool cacheDropsWrites = false;
  bool nvramFails = false;
  int movingPolls = 0;        // GetMotorStatus answers 1 this many more times
  bool neverStops = false;
  bool home = false;
  bool homeOnStop = true;     // the home search ends at home
  std::vector<int16_t> runs;  // AutoRunMotor steps
  std::vector<float> runTimes;
  int movePolls = 3;          // polls each run keeps the motor moving

  FakeAsicOps() {
    for (auto& w : nvram) w = 0xFFFF;
  }
  void Log(const std::string& s) { calls.push_back(s); }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  BOOL SetScanParameter(BYTE*, void*) override { Log("SetScanParameter"); return 1; }
  INT ReadScanData(WORD, void*, INT, INT) override { Log("ReadScanData"); return 0; }
  BOOL CancelScan() override { Log("CancelScan"); return 1; }
  BOOL GetMotorStatus() override {
    // Each poll costs a little time, as a register read does.
    zk::clock::charge(1000);
    if (neverStops) return 1;
    if (movingPolls > 0) {
      --movingPolls;
      if (movingPolls == 0 && homeOnStop && lastBackward) home = true;
      return 1;
    }
    return 0;
  }
  BOOL SwitchMotorPower(BYTE on) override { Log(on ? "MotorPower 1" : "MotorPower 0"); return 1; }
  BOOL AutoRunMotor(float t, int16_t steps) override {
    Log("AutoRunMotor " + std::to_string(steps));
    runs.push_back(steps);
    runTimes.push_back(t);
    lastBackward = steps < 0;
    home = false;
    movingPolls = movePolls;
    return 1;
  }
  BOOL StartAutoGoHome(float t) override {
    Log("StartAutoGoHome");
    runTimes.push_back(t);
    lastBackward = true;
    movingPolls = movePolls;
    return 1;
  }
  BOOL GetHomeSensorStatus() override { return home ? 1 : 0; }
  void SwitchHomeSensor(BYTE) override {}
  BOOL SwitchLampPower(BYTE, BYTE) override { return 1; }
  BOOL SetLampLuminance(BYTE) override { return 1; }
  BOOL GetLampStatus(BYTE) override { return 1; }
  BOOL SetAspOffset(const int16_t*) override { return 1; }
  BOOL SetAspGainCode(const BYTE*) override { return 1; }
  BOOL SetAspClamping(const BYTE*) override { return 1; }
  BOOL DownLoadShadingData(BYTE, WORD, const void*) override { return 1; }
  BOOL DownLoadGammaTable(const void*) override { return 1; }
  BOOL ReadNvramW(BYTE a, BYTE n, WORD* w) override {
    Log("ReadNvramW " + std::to_string(a) + " " + std::to_string(n));
    if (nvramFails) return 0;
    for (int i = 0; i < n; ++i) w[i] = nvram[(a + i) & 63];
    return 1;
  }
  BOOL WriteNvramW(BYTE a, BYTE n, const WORD* w) override {
    Log("WriteNvramW " + std::to_string(a) + " " + std::to_string(n));
    if (nvramFails) return 0;
    for (int i = 0; i < n; ++i) nvram[(a + i) & 63] = w[i];
    return 1;
  }
  BOOL SaveDataCache(const BYTE* r) override {
    Log("SaveDataCache");
    if (!cacheDropsWrites) std::memcpy(cache, r, sizeof cache);
    return 1;
  }
  BOOL ReadDataCache(BYTE* r) override {
    Log("ReadDataCache");
    std::memcpy(r, cache, sizeof cache);
    return 1;
  }
  INT SwitchButtonResponse(BYTE on) override { Log(on ? "Buttons 1" : "Buttons 0"); return 1; }
  void SwitchPowerSave(BYTE on) override { Log(on ? "PowerSave 1" : "PowerSave 0"); }
  BOOL SwitchCancelButton(BYTE on) override { Log(on ? "Cancel 1" : "Cancel 0"); return 1; }
  void SetLampInstantWarmupState(BYTE s) override { Log("InstantWarmup " + std::to_string(s)); }

 private:
  bool lastBackward = false;
};

}  // namespace morxtest
