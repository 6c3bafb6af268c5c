// velkmodule's lamps, adapter, capability records, buttons, NVRAM and
// hardware properties over the test driver.
#include <cwchar>

#include "VelkHost.h"

namespace {

using namespace velkhost;

// Each test starts with an open session in id and a call list marked after the open, so the driver
// calls it compares through Ops() are its own. The Xpa(), Buttons(), Nvram(), Wrapper() and
// Props() helpers fetch the other interfaces, which take the same session id as scanner.
class VelkDevice : public VelkFake {
 protected:
  void SetUp() override {
    VelkFake::SetUp();
    OpenOk();
    // Has to come after OpenOk(): opening talks to the driver itself, and tests that expect an
    // empty Ops() would otherwise see that traffic.
    Mark();
  }
  IXPA* Xpa() { return Get<IXPA>(SLOT_IXPA); }
  IButton* Buttons() { return Get<IButton>(SLOT_IBUTTON); }
  INVRAM* Nvram() { return Get<INVRAM>(SLOT_INVRAM); }
  INVRAMWrapper* Wrapper() { return Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER); }
  IHWProperty* Props() { return Get<IHWProperty>(SLOT_IHWPROPERTY); }
  // Asking for the capabilities is what unlocks the value calls for the session; until then they
  // answer QERR_INVALID_PARAMETER. The mask 0x3F is bits 0 to 5, the variables 1, 2, 4, 8, 16 and
  // 32 of kValues. A failed ASSERT here leaves only this helper, not the calling test.
  void EnableWrapper() {
    NVRAMWrapper_CAPABILITIES caps{};
    DWORD err = 0;
    ASSERT_EQ(Wrapper()->GetNVRAMWrapperCapabilities(id, &caps, &err), S_OK);
    EXPECT_EQ(caps.wNVRAMSize, 128);
    EXPECT_EQ(caps.dwValueVariables, 0x3Fu);
    EXPECT_EQ(caps.dwStringVariables, 1u);
  }
};

// ---------------------------------------------------------------------------
// Lamps

enum class LampCall { On, Off, XpaOn, XpaOff };

// One lamp request, the 32-bit code the driver must receive for it, and the status byte expected
// when no lamp was lit before. Both off requests then report 0, because the lamp they select is
// dark as well.
struct LampCase {
  const char* name;
  LampCall call;
  uint32_t code;
  BYTE reportedAfter;  // GetLampStatus right after the call
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct. The other case types below do the same.
void PrintTo(const LampCase& c, std::ostream* os) { *os << c.name; }

// The select each request leaves is the one hosts have always seen: after
// LampOff the status reports the transparency lamp, after XPALampOff the
// flatbed lamp.
const LampCase kLamps[] = {
    {"LampOn", LampCall::On, 5, 1},
    {"LampOff", LampCall::Off, 4, 0},
    {"XpaLampOn", LampCall::XpaOn, 2, 1},
    {"XpaLampOff", LampCall::XpaOff, 0, 0},
};

class VelkLamps : public VelkDevice, public ::testing::WithParamInterface<LampCase> {
 protected:
  // Routes the four requests to the two interfaces that own them. XpaOff is handled by default, so
  // every path returns a value.
  HRESULT Call(LampCall c, DWORD* err) {
    switch (c) {
      case LampCall::On:
        return scanner->LampOn(id, err);
      case LampCall::Off:
        return scanner->LampOff(id, err);
      case LampCall::XpaOn:
        return Xpa()->XPALampOn(id, err);
      default:
        return Xpa()->XPALampOff(id, err);
    }
  }
};

TEST_P(VelkLamps, SendTheirCodeAndSetTheSelect) {
  const LampCase& c = GetParam();
  DWORD err = 0;
  ASSERT_EQ(Call(c.call, &err), S_OK);
  // Last() returns a pointer into the recorded call list, which the next driver call may
  // reallocate. The record is therefore checked before GetLampStatus is called.
  const fakevelk::Call* lamp = fake->Last(RT_OP_SET_LAMP_ZK);
  ASSERT_NE(lamp, nullptr);
  EXPECT_EQ(fakevelk::State::As<uint32_t>(*lamp), c.code);
  // Neither 0 nor 1, so a status call that left the byte alone could not pass.
  BYTE lit = 9;
  ASSERT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK);
  EXPECT_EQ(lit, c.reportedAfter);
}

TEST_P(VelkLamps, AFailedRequestAnswers17AndKeepsTheSelect) {
  DWORD err = 0;
  ASSERT_EQ(Xpa()->XPALampOn(id, &err), S_OK);  // transparency lamp lit, select 1
  // Without a count the injection holds for every later lamp request. LampOn and XPALampOff are
  // the telling cases: had the failed request moved the select to the flatbed lamp, the status
  // below would read 0 although the transparency lamp is still lit.
  fake->Inject(RT_OP_SET_LAMP_ZK, RT_FW_LAMP_FAIL);
  EXPECT_EQ(Call(GetParam().call, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_LAMP_FAILED);
  BYTE lit = 0;
  ASSERT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK);
  EXPECT_EQ(lit, 1) << "still reporting the transparency lamp";
}

// The lambda makes the case name the test's suffix, so names in a table must be unique and use
// only characters GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Requests, VelkLamps, ::testing::ValuesIn(kLamps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkDevice, TheStatusAfterAnOffRequestReportsTheOtherLamp) {
  DWORD err = 0;
  BYTE lit = 0;
  // The transparency lamp stays lit through LampOff, and is what is reported.
  ASSERT_EQ(Xpa()->XPALampOn(id, &err), S_OK);
  ASSERT_EQ(scanner->LampOff(id, &err), S_OK);
  ASSERT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK);
  EXPECT_EQ(lit, 1);
  // And the flatbed lamp through XPALampOff.
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK);
  ASSERT_EQ(Xpa()->XPALampOff(id, &err), S_OK);
  ASSERT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK);
  EXPECT_EQ(lit, 1);
  // Looks at the driver's own state to show that the 1 above comes from a flatbed lamp that is
  // really still lit, not from an answer left over from the transparency lamp.
  EXPECT_TRUE(fake->lampOn && !fake->lampXpa);
}

TEST_F(VelkDevice, LampStatusReadsOnlyTheByteTheDriverWrites) {
  DWORD err = 0;
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK);
  BYTE lit = 0;
  ASSERT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK);
  EXPECT_EQ(lit, 1);
  EXPECT_EQ(fake->Last(RT_OP_GET_LAMP_STATUS)->len, 0u) << "the u32 behind the byte is zeroed";
  fake->Inject(RT_OP_GET_LAMP_STATUS, RT_FW_FAIL);
  // Preset to 1 so that the 0 expected below proves a failed call clears the output.
  lit = 1;
  EXPECT_EQ(scanner->GetLampStatus(id, &lit, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_LAMP_FAILED);
  EXPECT_EQ(lit, 0);
}

TEST_F(VelkDevice, LampTimerIsSavedOnlyWhenTheDriverTakesIt) {
  DWORD err = 0;
  ILampTimer* timer = Get<ILampTimer>(SLOT_ILAMPTIMER);
  ASSERT_EQ(timer->SetLampTimer(id, 20, &err), S_OK);
  EXPECT_EQ(fake->lampTimer, 20);
  // Fails one call only. The timer request that StopScan sends must get through, so that the
  // record read below shows what was saved: 20, the value taken, and not 40, the value refused.
  fake->Inject(RT_OP_SET_LAMP_TIMER, RT_FW_FAIL, 1);
  EXPECT_EQ(timer->SetLampTimer(id, 40, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  // The stop restores the last timer the driver took.
  ASSERT_EQ(scanner->StopScan(id, &err), S_OK);
  const fakevelk::Call* last = fake->Last(RT_OP_SET_LAMP_TIMER);
  EXPECT_EQ(fakevelk::State::As<uint16_t>(*last), 20);
}

// ---------------------------------------------------------------------------
// The adapter and the capability records

TEST_F(VelkDevice, XpaReadinessFollowsTheAdapter) {
  DWORD err = 0;
  // The 7 shows that the first call really writes a 0. Later the byte is still 1 from the attached
  // adapter when the injected failure comes, so the final 0 shows that failure clears it.
  BYTE ready = 7;
  ASSERT_EQ(Xpa()->XPAIsReady(id, &ready, &err), S_OK);
  EXPECT_EQ(ready, 0);
  fake->xpaAttached = true;
  ASSERT_EQ(Xpa()->XPAIsReady(id, &ready, &err), S_OK);
  EXPECT_EQ(ready, 1);
  fake->Inject(RT_OP_GET_XPA_STATUS, RT_FAILED);
  EXPECT_EQ(Xpa()->XPAIsReady(id, &ready, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(ready, 0);
}

TEST_F(VelkDevice, ScannerCapabilitiesDescribeTheFlatbed) {
  SCANNER_CAPABILITIES caps;
  // Fills the record with a pattern so that a field the call leaves alone shows up. That is why
  // byte 15 of the model number is checked: "Velk" ends long before it, and only clearing the
  // whole record makes it 0.
  std::memset(&caps, 0xAB, sizeof caps);
  DWORD err = 0;
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  EXPECT_STREQ(caps.szModelNumber, "Velk");
  EXPECT_EQ(caps.szModelNumber[15], 0);
  EXPECT_EQ(caps.wLampWarmupTime, 0);
  EXPECT_EQ(caps.Resolutions.wOpticalResolution, 2400);
  EXPECT_EQ(caps.Resolutions.wMaxXResolution, 2400);
  EXPECT_EQ(caps.Resolutions.wMaxYResolution, 2400);
  EXPECT_EQ(caps.Resolutions.wMinResolution, 100);
  EXPECT_EQ(caps.Sizes.dwMaxWidth, 2550u);
  EXPECT_EQ(caps.Sizes.dwMaxHeight, 3510u);
  EXPECT_EQ(caps.Sizes.dwMinWidth, 10u);
  EXPECT_EQ(caps.Sizes.dwMinHeight, 10u);
  EXPECT_EQ(caps.wPixelOrder, 1);
  EXPECT_EQ(caps.wPixelPacking, 1);
  EXPECT_EQ(caps.dwScanModes, 7u);
  EXPECT_EQ(caps.dwScanOptions, 3u);
  EXPECT_EQ(caps.wGreyChannels, 0xF);
  EXPECT_EQ(caps.wPaperPath, 0);
  EXPECT_EQ(caps.wGammaTableSize, 0);
  EXPECT_EQ(std::vector<BYTE>(caps.Depths.byColorBitsPerPixel, caps.Depths.byColorBitsPerPixel + 8),
            (std::vector<BYTE>{8, 16, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<BYTE>(caps.Depths.byGreyBitsPerPixel, caps.Depths.byGreyBitsPerPixel + 8),
            (std::vector<BYTE>{8, 16, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(caps.Gamma.nGammaEntriesPerChannel, 256);
  EXPECT_EQ(caps.Gamma.nGammaMaxEntryValue, 255);
  EXPECT_EQ(caps.Gamma.wGammaBytesPerEntry, 1);
  EXPECT_EQ(caps.dwMaxHWRotationBytes, 0u) << "every other byte cleared";
  // The flatbed record is answered without asking the driver, so these values do not depend on the
  // scanner's state.
  EXPECT_EQ(Ops(), OpList{});
  // Cleared before the session test, too.
  Close();
  std::memset(&caps, 0xAB, sizeof caps);
  EXPECT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), E_FAIL);
  EXPECT_EQ(caps.szModelNumber[0], 0);
}

// The third case has an adapter attached but its status request fails. The call still succeeds and
// reports bHas as 0, so a caller cannot tell an unreadable adapter from an absent one.
TEST_F(VelkDevice, XpaCapabilitiesAskTheAdapterAndNeverFailOnIt) {
  struct {
    bool attached;
    int injected;
    BYTE hasXpa;
  } cases[] = {{false, 0, 0}, {true, 0, 1}, {true, RT_FAILED, 0}};
  for (const auto& c : cases) {
    fake->xpaAttached = c.attached;
    // Injections without a count stay until removed, so one case's failure would otherwise carry
    // over into the next.
    fake->inject.clear();
    if (c.injected) fake->Inject(RT_OP_GET_XPA_STATUS, c.injected);
    XPA_CAPABILITIES caps;
    std::memset(&caps, 0xAB, sizeof caps);
    DWORD err = 9;
    ASSERT_EQ(Xpa()->GetXPACapabilities(id, &caps, &err), S_OK);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(caps.Model.bHas, c.hasXpa);
    EXPECT_EQ(caps.Model.szModelNumber[0], 0);
    EXPECT_EQ(caps.wLampWarmupTime, 1);
    EXPECT_EQ(caps.Resolutions.wOpticalResolution, 2400);
    EXPECT_EQ(caps.Resolutions.wMinResolution, 100);
    EXPECT_EQ(caps.Sizes.dwMaxWidth, 1140u);
    EXPECT_EQ(caps.Sizes.dwMaxHeight, 1125u);
    EXPECT_EQ(caps.Sizes.dwMinWidth, 30u);
    EXPECT_EQ(caps.Sizes.dwMinHeight, 30u);
    EXPECT_EQ(caps.dwScanModes, 7u);
    EXPECT_EQ(caps.dwScanOptions, 2u);
    EXPECT_EQ(caps.wGreyChannels, 0xF);
    EXPECT_EQ(caps.Depths.byColorBitsPerPixel[1], 16);
    EXPECT_EQ(caps.Depths.byGreyBitsPerPixel[2], 0);
    EXPECT_EQ(caps.Gamma.nGammaEntriesPerChannel, 256);
    EXPECT_EQ(caps.wRotation, 0);
  }
}

// ---------------------------------------------------------------------------
// Buttons

struct ButtonCase {
  const char* name;
  // Counts from 1, with 0 for no button, while the interface counts buttons from 0: a reported 3
  // is index 2.
  uint8_t reported;  // the driver's button number
  BYTE count;        // for GetButtonStateEx
  std::vector<BYTE> states;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

// ThirdOfTwo covers a pressed button outside the requested range: number 3 is index 2, past a
// count of 2, so both states stay 0 and the call still succeeds. FirstOfOne is the smallest
// request that can show a press.
const ButtonCase kButtons[] = {
    {"None", 0, 4, {0, 0, 0, 0}},
    {"Third", 3, 4, {0, 0, 1, 0}},
    {"ThirdOfTwo", 3, 2, {0, 0}},
    {"FirstOfOne", 1, 1, {1}},
};

class VelkButtons : public VelkDevice, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(VelkButtons, ReportTheDriversNumberAsIndexes) {
  const ButtonCase& c = GetParam();
  fake->button = c.reported;
  // One byte more than requested, preset to 0xEE, serves as a guard against writing past the
  // caller's count.
  std::vector<BYTE> states(c.count + 1, 0xEE);
  DWORD err = 0;
  ASSERT_EQ(Buttons()->GetButtonStateEx(id, c.count, states.data(), &err), S_OK);
  EXPECT_EQ(std::vector<BYTE>(states.begin(), states.begin() + c.count), c.states);
  EXPECT_EQ(states[c.count], 0xEE) << "nothing written past the count";
  // The single-button call is tried on all four indexes whatever count the case has. With 3
  // reported only index 2 answers 1; with 0 reported none can match, since button + 1 is at least
  // 1.
  for (BYTE button = 0; button < 4; ++button) {
    BYTE pressed = 9;
    ASSERT_EQ(Buttons()->GetButtonState(id, button, &pressed, &err), S_OK);
    EXPECT_EQ(pressed, c.reported == button + 1 ? 1 : 0) << "button " << int(button);
  }
  // The button request goes out without a length pointer, unlike the lamp status and sensor
  // requests, which get their answer through one.
  EXPECT_EQ(fake->Last(RT_OP_GET_BUTTON_STATUS)->hasLen, false);
}

INSTANTIATE_TEST_SUITE_P(Numbers, VelkButtons, ::testing::ValuesIn(kButtons),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkDevice, ButtonFailuresAnswer12AndResetsEnableTheButtons) {
  DWORD err = 0;
  WORD count = 0;
  ASSERT_EQ(Buttons()->GetButtonCount(id, &count, &err), S_OK);
  EXPECT_EQ(count, 4);
  // Drops whatever GetButtonCount may have sent, so the list below holds just the two resets.
  Mark();
  // The button index does not select anything in the driver: resetting one button and resetting
  // all of them each send the same single enable request.
  ASSERT_EQ(Buttons()->ResetButton(id, 3, &err), S_OK);
  ASSERT_EQ(Buttons()->ResetButtonsEx(id, &err), S_OK);
  EXPECT_EQ(Ops(), (OpList{RT_OP_ENABLE_BUTTON, RT_OP_ENABLE_BUTTON}));
  EXPECT_EQ(fake->calls.back().bufValue, 0u);
  fake->Inject(RT_OP_ENABLE_BUTTON, RT_FAILED);
  EXPECT_EQ(Buttons()->ResetButton(id, 0, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  fake->Inject(RT_OP_GET_BUTTON_STATUS, RT_FAILED);
  BYTE states[4];
  EXPECT_EQ(Buttons()->GetButtonState(id, 0, states, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(Buttons()->GetButtonStateEx(id, 4, states, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
}

// ---------------------------------------------------------------------------
// Direct NVRAM access

struct RawCase {
  const char* name;
  bool write;
  INT offset;
  DWORD count;
  // When set, the call must be refused before it reaches the driver, and the sent fields are not
  // compared.
  DWORD error;  // 0: sent
  WORD sentOffset, sentLength;
  DWORD done;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

// The window is 50 bytes long: 45 + 5 ends exactly at its edge and passes, while 48 + 3 = 51 is
// refused. The serial number takes offsets 25 to 35, and a write must leave it out or cover it
// completely. 1 + 24 stops just before it and 0 + 36 ends just behind it, but 20 + 10 would cut it
// at 30. A write of 0 bytes at offset 128 is passed on as the format request, although it lies
// outside the window.
const RawCase kRaw[] = {
    {"ReadCounter", false, 0, 4, 0, 0, 4, 4},
    {"ReadWholeWindow", false, 0, 50, 0, 0, 50, 50},
    {"ReadTail", false, 45, 5, 0, 45, 5, 5},
    // More than 127 bytes brings the whole NVRAM, whatever the offset.
    {"ReadWholeNvram", false, 7, 200, 0, 0, 128, 128},
    {"ReadNegative", false, -1, 4, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"ReadPastTheWindow", false, 48, 3, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"ReadFar", false, 100, 1, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"ReadFree", false, 1, 24, 0, 1, 24, 24},
    {"WriteFree", true, 1, 24, 0, 1, 24, 24},
    {"WriteFromZeroWithSerial", true, 0, 36, 0, 0, 36, 36},
    {"WriteSerial", true, 25, 11, 0, 25, 11, 11},
    {"WriteAcrossTheSerial", true, 20, 10, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"WriteNegative", true, -3, 1, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"WritePastTheWindow", true, 40, 11, QERR_INVALID_PARAMETER, 0, 0, 0},
    {"Format", true, 128, 0, 0, 128, 0, 0},
};

class VelkRawNvram : public VelkDevice, public ::testing::WithParamInterface<RawCase> {};

TEST_P(VelkRawNvram, ChecksTheRangeAndSendsTheWindowRequest) {
  const RawCase& c = GetParam();
  std::vector<BYTE> data(256, 0);
  // Capital letters, because a write that covers the serial number is refused by the driver when
  // the text does not suit it, as the serial string test shows with an underscore.
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE('A' + i % 26);
  // Runs each case through INVRAM and then through the wrapper's RAW calls, which must behave
  // alike. EnableWrapper() is not called, so the RAW calls need no capabilities first.
  for (int raw = 0; raw < 2; ++raw) {
    Mark();
    // done starts at 99, so the 0 expected for refused requests shows that it is cleared even when
    // nothing is sent.
    DWORD err = 0, done = 99;
    HRESULT hr;
    if (c.write)
      hr = raw ? Wrapper()->RAWWriteNVRAM(id, c.offset, c.count, data.data(), &done, &err)
               : Nvram()->WriteNVRAM(id, c.offset, c.count, data.data(), &done, &err);
    else
      hr = raw ? Wrapper()->RAWReadNVRAM(id, c.offset, c.count, data.data(), &done, &err)
               : Nvram()->ReadNVRAM(id, c.offset, c.count, data.data(), &done, &err);
    EXPECT_EQ(hr, c.error ? E_FAIL : S_OK) << err;
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(done, c.done);
    if (c.error) {
      EXPECT_EQ(Ops(), OpList{}) << "refused without traffic";
      continue;
    }
    // Fatal on purpose: the checks below use calls.back(), which is undefined on an empty list.
    ASSERT_EQ(Ops(), OpList{c.write ? RT_OP_SET_NVRAM : RT_OP_GET_NVRAM});
    const RT_NVRAM_ACCESS a = fakevelk::State::As<RT_NVRAM_ACCESS>(fake->calls.back());
    EXPECT_EQ(a.Offset, c.sentOffset);
    EXPECT_EQ(a.Length, c.sentLength);
    // The driver gets the caller's own buffer, not a copy, so the buffer must hold as many bytes
    // as the request sent: up to 128 for a whole read.
    EXPECT_EQ(a.Data, data.data());
    EXPECT_EQ(fake->calls.back().ccCode, 12u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, VelkRawNvram, ::testing::ValuesIn(kRaw),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkDevice, RawNvramRoundTripsAndTheWholeReadSeesEveryByte) {
  const BYTE bytes[] = {1, 2, 3, 4, 5};
  DWORD err = 0, done = 0;
  ASSERT_EQ(Nvram()->WriteNVRAM(id, 10, 5, bytes, &done, &err), S_OK);
  BYTE back[5] = {};
  ASSERT_EQ(Wrapper()->RAWReadNVRAM(id, 10, 5, back, &done, &err), S_OK);
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
  fake->nvram[127] = 0x77;
  std::vector<BYTE> all(200, 0);
  ASSERT_EQ(Nvram()->ReadNVRAM(id, 0, 200, all.data(), &done, &err), S_OK);
  // The window begins at NVRAM byte 33, while a read of more than 127 bytes begins at byte 0. What
  // was written at window offset 10 therefore appears at index 43 here.
  EXPECT_EQ(all[33 + 10], 1);
  EXPECT_EQ(all[127], 0x77);
  EXPECT_EQ(all[128], 0) << "nothing beyond the NVRAM";
  fake->Inject(RT_OP_GET_NVRAM, RT_FAILED);
  EXPECT_EQ(Nvram()->ReadNVRAM(id, 0, 4, back, &done, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(done, 0u);
}

// ---------------------------------------------------------------------------
// The NVRAM wrapper

TEST_F(VelkDevice, ValuesNeedTheCapabilitiesAndOneKnownBit) {
  DWORD err = 0, value = 5;
  EXPECT_EQ(Wrapper()->GetNVRAMValue(id, 1, &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(Wrapper()->SetNVRAMValue(id, 1, 0, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EnableWrapper();
  // No bit, two bits, the first bit above the 0x3F mask, and the top bit: each is refused, since a
  // variable must be exactly one bit of the mask.
  for (DWORD variable : {0u, 3u, 64u, 0x80000000u}) {
    EXPECT_EQ(Wrapper()->GetNVRAMValue(id, variable, &value, &err), E_FAIL) << variable;
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  }
  // Covers EnableWrapper() too: the capabilities are answered without driver traffic, and so are
  // the refusals.
  EXPECT_EQ(Ops(), OpList{});
  // The masks live in the session: a new session starts without them.
  Close();
  OpenOk();
  EXPECT_EQ(Wrapper()->GetNVRAMValue(id, 1, &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
}

struct ValueCase {
  const char* name;
  DWORD variable;
  // Counted from the start of the NVRAM, not of the window, so 33 is window offset 0 and 55 is
  // offset 22. All the variables lie before the serial number at offset 25.
  unsigned nvramByte;
  std::vector<uint8_t> stored;
  DWORD value;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// The counter is stored with its high byte first: 00 00 01 02 is 0x0102, or 258. A date takes
// three bytes: the first becomes the low byte of the value, the second the next byte, and the
// third is a year counted from 1990 that fills the high word. So 0C 1F 0F gives 0x1F0C with 1990 +
// 15 = 2005, and the largest year is 1990 + 255 = 2245.
const ValueCase kValues[] = {
    {"Counter", 1, 33, {0x00, 0x00, 0x01, 0x02}, 258},
    {"Date2", 2, 45, {0x0C, 0x1F, 0x0F}, (2005u << 16) | 0x1F0C},
    {"Byte4", 4, 48, {0xFF}, 0xFF},
    {"Date8", 8, 49, {0x01, 0x02, 0x00}, (1990u << 16) | 0x0201},
    {"Date16", 16, 52, {0xFF, 0xFF, 0xFF}, (2245u << 16) | 0xFFFF},
    {"Byte32", 32, 55, {0x42}, 0x42},
};

class VelkValues : public VelkDevice, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(VelkValues, ReadAndWriteTheirBytes) {
  const ValueCase& c = GetParam();
  EnableWrapper();
  std::copy(c.stored.begin(), c.stored.end(), fake->nvram + c.nvramByte);
  DWORD err = 0, value = 0;
  ASSERT_EQ(Wrapper()->GetNVRAMValue(id, c.variable, &value, &err), S_OK);
  EXPECT_EQ(value, c.value);
  // Clears the bytes planted for the read, so that the comparison after the write can only succeed
  // on bytes the write stored.
  std::fill(fake->nvram + c.nvramByte, fake->nvram + c.nvramByte + c.stored.size(), 0);
  ASSERT_EQ(Wrapper()->SetNVRAMValue(id, c.variable, c.value, &err), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(fake->nvram + c.nvramByte, fake->nvram + c.nvramByte + c.stored.size()), c.stored);
  fake->Inject(RT_OP_GET_NVRAM, RT_FAILED);
  value = 7;
  EXPECT_EQ(Wrapper()->GetNVRAMValue(id, c.variable, &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(value, 0u);
  fake->Inject(RT_OP_SET_NVRAM, RT_FAILED);
  EXPECT_EQ(Wrapper()->SetNVRAMValue(id, c.variable, c.value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Variables, VelkValues, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkDevice, AByteVariableKeepsTheLowByte) {
  EnableWrapper();
  DWORD err = 0;
  ASSERT_EQ(Wrapper()->SetNVRAMValue(id, 4, 0x1FF, &err), S_OK);
  EXPECT_EQ(fake->nvram[48], 0xFF);
  // The length matters as much as the value: byte 49 already belongs to variable 8, and a wider
  // write would overwrite it.
  EXPECT_EQ(fakevelk::State::As<RT_NVRAM_ACCESS>(*fake->Last(RT_OP_SET_NVRAM)).Length, 1);
}

// EnableWrapper() is not called here, so the string calls, unlike the value calls, work without
// the capabilities. String 1 is the only one known. A null text answers QERR_OUT_OF_MEMORY rather
// than the invalid parameter error.
TEST_F(VelkDevice, TheSerialStringIsElevenZeroFilledBytes) {
  DWORD err = 0;
  wchar_t* text = nullptr;
  EXPECT_EQ(Wrapper()->SetNVRAMString(id, 2, L"X", &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(Wrapper()->SetNVRAMString(id, 1, nullptr, &err), E_FAIL);
  EXPECT_EQ(err, QERR_OUT_OF_MEMORY);
  EXPECT_EQ(Wrapper()->GetNVRAMString(id, 0, &text, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(Ops(), OpList{});

  ASSERT_EQ(Wrapper()->SetNVRAMString(id, 1, L"ABC", &err), S_OK) << err;
  const fakevelk::Call* w = fake->Last(RT_OP_SET_NVRAM);
  EXPECT_EQ(w->data, (std::vector<uint8_t>{'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fakevelk::State::As<RT_NVRAM_ACCESS>(*w).Offset, 25);
  ASSERT_EQ(Wrapper()->GetNVRAMString(id, 1, &text, &err), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, L"ABC");
  // The returned text belongs to the caller and is released with free, not delete.
  std::free(text);
  // The driver took the text as the serial number too.
  EXPECT_EQ(fake->nvram[0], 2 + 2 * 3);
  // The start of the NVRAM now has the form of a USB string descriptor: a length of 2 + 2 * 3 = 8
  // bytes for three characters, then the type 3.
  EXPECT_EQ(fake->nvram[1], 3);

  // Twenty letters are cut to the eleven that fit, without an error. Nothing is left for a
  // terminating zero in the NVRAM, so the read has to end the text itself.
  ASSERT_EQ(Wrapper()->SetNVRAMString(id, 1, L"ABCDEFGHIJKLMNOPQRST", &err), S_OK);
  EXPECT_EQ(fake->Last(RT_OP_SET_NVRAM)->data,
            (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'}));
  ASSERT_EQ(Wrapper()->GetNVRAMString(id, 1, &text, &err), S_OK);
  EXPECT_STREQ(text, L"ABCDEFGHIJK");
  std::free(text);
  // A text the driver refuses as a serial number fails the write.
  EXPECT_EQ(Wrapper()->SetNVRAMString(id, 1, L"A_B", &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  fake->Inject(RT_OP_GET_NVRAM, RT_FAILED);
  text = nullptr;
  EXPECT_EQ(Wrapper()->GetNVRAMString(id, 1, &text, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(text, nullptr);
}

// ---------------------------------------------------------------------------
// Hardware properties

struct PropCase {
  const char* name;
  const wchar_t* property;
  // Runs after the session is open, so it changes the scanner under a live session. A plain
  // function pointer is enough because the lambdas capture nothing.
  void (*arrange)(fakevelk::State&);
  DWORD error, value;
  const wchar_t* text;
};

void PrintTo(const PropCase& c, std::ostream* os) { *os << c.name; }

// SensorNotReported closes only the test driver, which then answers 2 for the sensor, while the
// module's session stays valid; the call succeeds with UNKNOWN. A failed driver request gives
// error 12 instead. OtherCase shows that property names are compared with regard to case.
const PropCase kProps[] = {
    {"Sony", L"CCD Type", [](fakevelk::State&) {}, 0, 0, L"SONY"},
    {"Toshiba", L"CCD Type", [](fakevelk::State& s) { s.ccdType = 1; }, 0, 1, L"TOSHIBA"},
    {"SensorNotReported", L"CCD Type", [](fakevelk::State& s) { s.open = false; }, 0, 2, L"UNKNOWN"},
    {"SensorUnread", L"CCD Type", [](fakevelk::State& s) { s.Inject(RT_OP_GET_CCD_ID, RT_FAILED); }, 12, 0, nullptr},
    {"NoLamp", L"CurrentLampOn", [](fakevelk::State&) {}, 0, 0, L"None"},
    {"FlatbedLamp", L"CurrentLampOn", [](fakevelk::State& s) { s.lampOn = true; }, 0, 1, L"Flatbed"},
    {"XpaLamp", L"CurrentLampOn",
     [](fakevelk::State& s) {
       s.lampOn = true;
       s.lampXpa = true;
     },
     0, 2, L"XPA"},
    {"LampUnread", L"CurrentLampOn", [](fakevelk::State& s) { s.Inject(RT_OP_GET_LAMP_STATUS, RT_FW_FAIL); }, 12, 0,
     nullptr},
    {"OtherCase", L"ccd type", [](fakevelk::State&) {}, 14, 0, nullptr},
    {"Unknown", L"Lamp", [](fakevelk::State&) {}, 14, 0, nullptr},
};

class VelkProps : public VelkDevice, public ::testing::WithParamInterface<PropCase> {};

TEST_P(VelkProps, AnswerValueAndText) {
  const PropCase& c = GetParam();
  c.arrange(*fake);
  // The 77 here and the non-null pointer below are markers: on failure the value must come back as
  // 0 and the text as null. The pointer is never followed, only compared.
  DWORD err = 0, value = 77;
  EXPECT_EQ(Props()->GetHWPropValue(id, c.property, &value, &err), c.error ? E_FAIL : S_OK);
  EXPECT_EQ(err, c.error);
  EXPECT_EQ(value, c.value);
  wchar_t* text = reinterpret_cast<wchar_t*>(0x1);
  EXPECT_EQ(Props()->GetHWPropString(id, c.property, &text, &err), c.error ? E_FAIL : S_OK);
  EXPECT_EQ(err, c.error);
  if (c.text) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    std::free(text);
  } else {
    EXPECT_EQ(text, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, VelkProps, ::testing::ValuesIn(kProps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkDevice, TheSensorByteIsReadFromAZeroedWord) {
  DWORD err = 0, value = 0;
  ASSERT_EQ(Props()->GetHWPropValue(id, L"CCD Type", &value, &err), S_OK);
  // The recorded length is the word as the driver found it on entry. Since the sensor answer is
  // one byte, leftovers in the rest of the word could otherwise end up in the value.
  EXPECT_EQ(fake->Last(RT_OP_GET_CCD_ID)->len, 0u);
}

}  // namespace
