// The command layer on a recording firmware: the operation and data block of
// every verb, the read set-up before the first read, the inverted success of
// the opens and the name limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RecordingFirmware.h"
#include "Rtsc.h"

using namespace velkdriver;
using velktest::recorder;

// Each test starts with an emptied recorder and a new CRtsc. The recorder is one shared object
// that outlives a test, so without the reset the calls and scripted answers of one test would show
// up in the next.
class VelkRtsc : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder() = {};
    rtsc = std::make_unique<CRtsc>();
  }
  std::unique_ptr<CRtsc> rtsc;
};

TEST_F(VelkRtsc, EachVerbSendsItsOperationWithItsLength) {
  u8 b[128] = {};
  struct Case {
    const char* verb;
    std::function<int(CRtsc&)> call;
    u8 op;
    // The number handed to the firmware beside the operation. For the motor verbs it carries the
    // distance instead of a byte count: a move by -10 arrives as 4294967286, the same 32 bits read
    // as unsigned.
    u32 length;
    // True for verbs that leave readSetup at 1, which makes the next RTSC_Read send its set-up
    // block first.
    bool setsReadSetup;
  };
  // Verbs called without a length have a fixed one, such as 2 bytes for the device handle and 4
  // for the button status. All rows share the buffer b, whose content is not checked here.
  const Case table[] = {
      {"INQUIRY", [&](CRtsc& r) { return r.RTSC_INQUIRY(b, 5); }, 0x10, 5, false},
      {"SET WINDOW", [&](CRtsc& r) { return r.RTSC_SET_WINDOWS(b, 97); }, 0x20, 97, false},
      {"SEND", [&](CRtsc& r) { return r.RTSC_SEND(b, 3); }, 0x22, 3, false},
      {"SCAN", [&](CRtsc& r) { return r.RTSC_SCAN(nullptr, 0); }, 0x30, 0, true},
      {"END", [&](CRtsc& r) { return r.RTSC_END(b, 1); }, 0x50, 1, false},
      {"set handle", [&](CRtsc& r) { return r.RTSC_SetDeviceHandle(b); }, 0x06, 2, false},
      {"get handle", [&](CRtsc& r) { return r.RTSC_GetDeviceHandle(b); }, 0x05, 2, false},
      {"model id", [&](CRtsc& r) { return r.RTSC_GetModelID(b, 1); }, 0x14, 1, true},
      {"CCD id", [&](CRtsc& r) { return r.RTSC_GetCcdID(b, 1); }, 0x15, 1, true},
      {"NVRAM read", [&](CRtsc& r) { return r.RTSC_GetNvRam(b, 1); }, 0x16, 1, true},
      {"NVRAM size", [&](CRtsc& r) { return r.RTSC_GetNvRamSize(b, 1); }, 0x17, 1, true},
      {"RGB peak", [&](CRtsc& r) { return r.RTSC_GetRGBPeak(b, 1); }, 0x18, 1, true},
      {"NVRAM write", [&](CRtsc& r) { return r.RTSC_SetNvRam(b, 1); }, 0x25, 1, true},
      {"enable SS", [&](CRtsc& r) { return r.RTSC_EnableSS(b, 1); }, 0x26, 1, true},
      {"mid", [&](CRtsc& r) { return r.RTSC_GetMid(b, 1); }, 0x27, 1, true},
      {"lamp status", [&](CRtsc& r) { return r.RTSC_GetLampStatus(b, 4); }, 0x60, 4, false},
      {"set lamp", [&](CRtsc& r) { return r.RTSC_SetLampStatus(b, 4); }, 0x61, 4, false},
      {"warm-up", [&](CRtsc& r) { return r.RTSC_SetLampWarmup(b); }, 0x62, 1, false},
      {"adapter", [&](CRtsc& r) { return r.RTSC_GetXPAStatus(b, 4); }, 0x63, 4, false},
      {"lamp timer", [&](CRtsc& r) { return r.RTSC_SetLampTimer(b); }, 0x64, 2, false},
      {"enable button", [&](CRtsc& r) { return r.RTSC_Enable_Button(b); }, 0x70, 4, false},
      {"disable button", [&](CRtsc& r) { return r.RTSC_Disable_Button(); }, 0x71, 0, false},
      {"button", [&](CRtsc& r) { return r.RTSC_Get_ButtonStatus(b); }, 0x72, 4, false},
      {"close", [&](CRtsc& r) { return r.RTSC_Close(); }, 0x90, 0, false},
      {"wave", [&](CRtsc& r) { return r.RTSC_WaveTest(b, 0); }, 0x91, 0, true},
      {"move", [&](CRtsc& r) { return r.RTSC_MotorMove(-10); }, 0x92, u32(-10), true},
      {"chassis", [&](CRtsc& r) { return r.RTSC_MoveChasis(7); }, 0x93, 7, true},
      {"home", [&](CRtsc& r) { return r.RTSC_IsMotorHome(); }, 0x94, 0, true},
      {"duty", [&](CRtsc& r) { return r.RTSC_GetDutyCycle(b); }, 0x95, 0, true},
      {"preview", [&](CRtsc& r) { return r.RTSC_EnablePreview(b); }, 0x96, 0, true},
      {"calibration error", [&](CRtsc& r) { return r.RTSC_IsCalibError(); }, 0x97, 0, true},
      {"lamp code", [&](CRtsc& r) { return r.RTSC_SetLampStatus_ZK(b, 4); }, 0xA1, 4, false},
      {"gamma", [&](CRtsc& r) { return r.RTSC_SetGammaTable_ZK(b, 0); }, 0xA2, 0, false},
  };
  for (const auto& c : table) {
    recorder().calls.clear();
    // The flag stays set once a verb has raised it. Without this reset END, which follows SCAN,
    // would find 1 where its row expects 0.
    rtsc->readSetup = 0;
    EXPECT_EQ(c.call(*rtsc), 0) << c.verb;
    // An assertion that stops the test, because the next lines index calls[0].
    ASSERT_EQ(recorder().calls.size(), 1u) << c.verb;
    EXPECT_EQ(recorder().calls[0].op, c.op) << c.verb;
    EXPECT_EQ(recorder().calls[0].length, c.length) << c.verb;
    EXPECT_EQ(rtsc->readSetup, c.setsReadSetup ? 1u : 0u) << c.verb;
  }
  // These two verbs succeed without reaching the firmware, so they have no row in the table.
  recorder().calls.clear();
  EXPECT_EQ(rtsc->RTSC_TEST_UNIT_READY(), 0);
  EXPECT_EQ(rtsc->RTSC_UnLoadFW(), 0);
  EXPECT_TRUE(recorder().calls.empty());
}

TEST_F(VelkRtsc, VerbsAnswerTheFirmwareStatusAndTheCalibrationErrorItsLowByte) {
  // Answers are scripted as pairs of operation and 16-bit status. A status comes back
  // zero-extended, so 0xFFCE is 65486 and not a negative int; 0x0101 for the calibration error
  // shrinks to its low byte, 1.
  recorder().answers = {{0x20, 0xFFCE}, {0x60, 0xFFFF}, {0x97, 0x0101}, {0x05, 0x1234}, {0x90, 0xFFFF}};
  u8 b[4] = {};
  EXPECT_EQ(rtsc->RTSC_SET_WINDOWS(b, 4), 0xFFCE);
  EXPECT_EQ(rtsc->RTSC_GetLampStatus(b, 4), 0xFFFF);
  EXPECT_EQ(rtsc->RTSC_IsCalibError(), 1);
  EXPECT_EQ(rtsc->RTSC_GetDeviceHandle(b), 0x1234);
  EXPECT_EQ(rtsc->RTSC_Close(), 0) << "the close always succeeds";
}

TEST_F(VelkRtsc, FirstReadAfterAScanSendsTheReadSetupThenOnlyReads) {
  u8 dest[64] = {};
  READ_DATA rq{60, 30, 4, 0, dest};
  rtsc->RTSC_SCAN(nullptr, 0);
  // Drops the record of the scan itself but keeps the readSetup it raised, so that calls[0] below
  // is the set-up block.
  recorder().calls.clear();
  // Only the read operation gets an answer, so the 101 returned must be the status of 0x40 and not
  // that of the set-up before it.
  recorder().answers = {{0x40, 101}};
  EXPECT_EQ(rtsc->RTSC_Read(nullptr, &rq), 101);
  EXPECT_EQ(rq.done, 60u) << "done is the count asked, whatever the status";
  ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x21, 0x40}));
  const u32 want[3] = {4, 30, 120};
  ASSERT_EQ(recorder().calls[0].length, 12u);
  EXPECT_EQ(std::memcmp(recorder().calls[0].bytes.data(), want, 12), 0);
  EXPECT_EQ(recorder().calls[1].data, dest);
  EXPECT_EQ(recorder().calls[1].length, 60u);
  recorder().calls.clear();
  // The first read used up the set-up, so the same request now sends the read alone.
  EXPECT_EQ(rtsc->RTSC_Read(nullptr, &rq), 101);
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x40}));

  READ_DATA none{10, 0, 0, 0, dest};
  // A verb other than the scan raises the flag as well, so the next read sends its set-up again.
  rtsc->RTSC_GetNvRamSize(nullptr, 0);
  recorder().calls.clear();
  rtsc->RTSC_Read(nullptr, &none);
  const u32 zero[3] = {0, 0, 0};
  EXPECT_EQ(std::memcmp(recorder().calls[0].bytes.data(), zero, 12), 0) << "no window: no lines";
}

TEST_F(VelkRtsc, OpensMapOneToSuccessAndSetTheLoadedFlagOnlyThen) {
  // The firmware answers 1 for a successful open, while the callers expect 0; an answer of 0
  // becomes the error 3.
  struct Case {
    u16 answer;
    int want;
    u32 loaded;
  } table[] = {{1, 0, 1}, {0, 3, 0}};
  for (const auto& c : table) {
    recorder() = {};
    rtsc->loaded = 0;
    recorder().answers = {{0xA0, c.answer}, {0x01, c.answer}};
    // A number carried in a pointer, not the address of a text. This open has to pass it on
    // unread, unlike RTSC_LoadFW, which measures its name.
    const void* id = reinterpret_cast<const void*>(uintptr_t(0x0BDA8822));
    EXPECT_EQ(rtsc->RTSC_LoadFW_ZK(reinterpret_cast<void*>(uintptr_t(7)), id, nullptr), c.want);
    EXPECT_EQ(rtsc->loaded, c.loaded);
    ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0xA0}));
    EXPECT_EQ(recorder().calls[1].length, sizeof(FwOpenBlock)) << "the open block's own size";
    EXPECT_EQ(rtsc->openBlock.handle, 7u);
    EXPECT_EQ(rtsc->openBlock.name, id);

    recorder().calls.clear();
    // The first open may have left the flag at 1, which would hide a second open that fails to set
    // it.
    rtsc->loaded = 0;
    EXPECT_EQ(rtsc->RTSC_LoadFW(nullptr, "scanner", nullptr), c.want);
    EXPECT_EQ(rtsc->loaded, c.loaded);
    // Loading sends 0x00 ahead of the open; the scanner query sends the open 0x01 alone.
    EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0x01}));
    EXPECT_EQ(rtsc->RTSC_IsScannerExist(1, nullptr), c.want);
  }
}

TEST_F(VelkRtsc, ScannerQueryPassesANullNameAndRefusesNamesAbove255Characters) {
  recorder().answers = {{0x01, 1}};
  EXPECT_EQ(rtsc->RTSC_IsScannerExist(1, nullptr), 0);
  ASSERT_EQ(recorder().calls.size(), 1u);
  FwOpenBlock sent{};
  ASSERT_EQ(recorder().calls[0].bytes.size(), sizeof sent);
  std::memcpy(&sent, recorder().calls[0].bytes.data(), sizeof sent);
  EXPECT_EQ(sent.handle, 1u);
  EXPECT_EQ(sent.name, nullptr);

  // The two sides of the limit: 255 characters still go out, 256 are refused with 3, the same code
  // as a failed open.
  const std::string fits(255, 'n'), tooLong(256, 'n');
  recorder().calls.clear();
  EXPECT_EQ(rtsc->RTSC_IsScannerExist(1, fits.c_str()), 0);
  EXPECT_EQ(recorder().calls.size(), 1u);
  recorder().calls.clear();
  EXPECT_EQ(rtsc->RTSC_IsScannerExist(1, tooLong.c_str()), 3);
  // The length is checked before the first operation, so not even the 0x00 that starts a load is
  // sent.
  EXPECT_EQ(rtsc->RTSC_LoadFW(nullptr, tooLong.c_str(), nullptr), 3);
  EXPECT_TRUE(recorder().calls.empty()) << "a refused name sends nothing";
}
