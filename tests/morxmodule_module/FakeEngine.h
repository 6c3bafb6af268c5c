// A scripted scan engine for the interface object: every call is counted,
// answers come from fields the test sets, and the NVRAM is a plain array
// with the engine's word granularity.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MorxEngine.h"

namespace morxtest {

// Engine life events across engines: "ClearOffAsic", "destroyed".
extern std::vector<std::string> g_events;

// Some result fields answer for several methods: adfResult serves CheckADFReady, FeedADFPaper and
// EjectADFPaper, and panelResult serves both panel value calls, so a test can't fail one of them
// alone within a single setting.
struct FakeEngine : morx::IMorxEngine {
  FakeEngine();
  ~FakeEngine() override;

  // Keyed by the method name as text. Accessors such as Width, and also CheckADFReady and the
  // capability getters, make no entry, so Count gives 0 for them even after a call.
  std::map<std::string, int> calls;
  int Count(const std::string& name) const {
    // A lookup with find keeps the method const and adds no entry for a name that was never
    // counted.
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
  }

  // Answers.
  DWORD deviceResult = 0, setupResult = 0, startResult = 0, readResult = 0, abortResult = 0, adfResult = 0,
        panelResult = 0, gammaResult = 0;
  // 300 is three bytes for each of the 100 pixels. Nothing recomputes it, so a test that changes
  // width has to set bytesPerLine as well if the two should agree.
  DWORD width = 100, length = 10, bytesPerLine = 300;
  bool scanning = false;
  WORD buttons = 0;
  // Index 1 also fills bHas of the XPA record and index 2 that of the three ADF records, so
  // readiness and capabilities agree.
  BYTE present[3] = {0, 1, 1};
  BYTE adfReady = 0;
  DWORD feedLength = 110;
  BYTE instantWarmup = 0;
  DWORD sensorModel = 3;
  std::string firmware = "1.23";
  BYTE nvram[128] = {};

  // What it was asked.
  INT lastPartial = -1;
  DWORD lastLength = 0;
  WORD lampTimer = 0;
  // 0xFF stands for "not called yet", which a test can tell apart from an off (0) or on (1) that
  // was passed in.
  BYTE lastLamp = 0xFF, lastLampOn = 0xFF;
  BYTE shadingOff = 0xFF;
  DWORD panelValue = 0;

  DWORD GetDevice() override { ++calls["GetDevice"]; return deviceResult; }
  // Logged in g_events as well as counted: calls dies with the engine, while the global list still
  // shows afterwards that this came before "destroyed".
  void ClearOffAsic() override {
    ++calls["ClearOffAsic"];
    g_events.push_back("ClearOffAsic");
  }
  DWORD SetupScan(const SCANNER_PARAMETERS*) override { ++calls["SetupScan"]; return setupResult; }
  DWORD Width() const override { return width; }
  DWORD Length() const override { return length; }
  DWORD BytesPerLine() const override { return bytesPerLine; }
  bool Scanning() const override { return scanning; }
  DWORD StartScan() override { ++calls["StartScan"]; return startResult; }
  // Success claims the full len as delivered but leaves the image buffer unwritten; a nonzero
  // readResult delivers 0.
  DWORD ReadImage(INT partial, DWORD len, DWORD* delivered, void*) override {
    ++calls["ReadImage"];
    lastPartial = partial;
    lastLength = len;
    *delivered = readResult ? 0 : len;
    return readResult;
  }
  DWORD AbortScan() override { ++calls["AbortScan"]; return abortResult; }
  DWORD ResetScanner() override { ++calls["ResetScanner"]; return 0; }
  DWORD SetGammaMaps(DWORD, const void*, const void*, const void*) override {
    ++calls["SetGammaMaps"];
    return gammaResult;
  }
  DWORD SetLampState(BYTE lamp, BYTE on) override {
    ++calls["SetLampState"];
    lastLamp = lamp;
    lastLampOn = on;
    return 0;
  }
  DWORD SetLampTimer(WORD minutes) override {
    ++calls["SetLampTimer"];
    lampTimer = minutes;
    return 0;
  }
  DWORD GetLampInstantWarmupState(BYTE* s) override { *s = instantWarmup; return 0; }
  DWORD SetLampInstantWarmupState(BYTE s) override { instantWarmup = s; return 0; }
  BYTE ButtonCount() const override { return 6; }
  DWORD GetButtonStatus(WORD* b) override { ++calls["GetButtonStatus"]; *b = buttons; return 0; }
  DWORD ResetButtonStatus() override { ++calls["ResetButtonStatus"]; return 0; }
  // The remainder keeps the index inside the three entries: 4 reads present[1].
  DWORD GetDeviceStatus(BYTE which, BYTE* p) override { *p = present[which % 3]; return 0; }
  DWORD GetFirmwareVersion(char* text) override {
    std::memset(text, 'x', 128);  // the caller's buffer is all it may rely on
    // The extra byte copies the terminator. "1.23" fills indexes 0 to 4 and leaves 'x' from 5 on,
    // so text read past the terminator shows up. The string must stay below 128 characters.
    std::memcpy(text, firmware.c_str(), firmware.size() + 1);
    return 0;
  }
  DWORD CheckADFReady(BYTE* ready) override { *ready = adfReady; return adfResult; }
  DWORD FeedADFPaper(DWORD* len) override {
    ++calls["FeedADFPaper"];
    // On an error the caller's length stays as it was.
    if (adfResult == 0) *len = feedLength;
    return adfResult;
  }
  DWORD EjectADFPaper() override { ++calls["EjectADFPaper"]; return adfResult; }
  // The value is stored even when panelResult reports an error, and the id is ignored: there is
  // one value for all ids.
  DWORD SetControlPanelValue(DWORD, DWORD v) override { panelValue = v; return panelResult; }
  DWORD GetControlPanelValue(DWORD, DWORD* v) override { *v = panelValue; return panelResult; }
  DWORD GetFBSConfig(SCANNER_CAPABILITIES* c) override { c->wPixelOrder = 1; return 0; }
  DWORD GetXPAConfig(XPA_CAPABILITIES* c) override { c->Model.bHas = present[1]; return 0; }
  DWORD GetADFConfig(ADF_CAPABILITIES* c) override { c->Model.bHas = present[2]; return 0; }
  DWORD GetADF2Config(ADF2_CAPABILITIES* c) override { c->Model.bHas = present[2]; return 0; }
  DWORD GetADF3Config(ADF3_CAPABILITIES* c) override { c->Model.bHas = present[2]; return 0; }
  DWORD GetControlPanelConfig(CONTROL_PANEL_CAPABILITIES* c) override {
    c->bHasControlPanel = 1;
    c->dwSupportedCodePages[0] = 1252;
    return 0;
  }
  // Whole words, as the EEPROM is accessed.
  DWORD ReadNvram(BYTE offset, BYTE count, BYTE* data) override {
    ++calls["ReadNvram"];
    std::memcpy(data, nvram + offset, count);
    return Touched(offset, count);
  }
  // Just the count bytes change, although the result reports the whole words around them. Offset
  // plus count must stay within the 128 bytes of the array.
  DWORD WriteNvram(BYTE offset, BYTE count, const BYTE* data) override {
    ++calls["WriteNvram"];
    std::memcpy(nvram + offset, data, count);
    return Touched(offset, count);
  }
  // Bytes covered by the 16-bit words that the range touches. Offset 41, count 5: (41 + 5 + 1) / 2
  // = 23, less 41 / 2 = 20, gives 3 words, so 6.
  static DWORD Touched(BYTE offset, BYTE count) {
    // Without this an empty range at an odd offset would count a word: for 41 the formula gives 21
    // - 20 = 1, so 2 bytes.
    if (count == 0) return 0;
    return 2 * ((offset + count + 1) / 2 - offset / 2);
  }
  void ForgetScanCount() override { ++calls["ForgetScanCount"]; }
  DWORD SensorModel() const override { return sensorModel; }
  void SetShadingOff(BYTE off) override { shadingOff = off; }
};

// The engine the last session open created (null after it was destroyed),
// and how many were created in this process.
extern FakeEngine* g_engine;
extern int g_enginesCreated;
// Settings applied to the next engine when it is created.
extern DWORD g_nextDeviceResult;

}  // namespace morxtest
