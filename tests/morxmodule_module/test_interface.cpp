// The interface object over a scripted engine: slots, session life, the
// shared skeleton, and the operations that decide something themselves.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CScanner.h"
#include "FakeEngine.h"
#include "zkclock.h"
#include "zkprefs.h"

namespace {

using morx::CScanner;
using morx::Session;
using morxtest::FakeEngine;
using morxtest::g_engine;

// Holds one CScanner and the slot table it filled. The session is not part of the object: it hangs
// on the static Session::s_pSession, so it outlives a test unless it is closed, and the tests can
// pass 0 as the session id and still reach it.
class MorxModInterface : public ::testing::Test {
 protected:
  // The clock mode is set before the scanner is built, so the constructor already runs under the
  // manual clock. A fatal failure here skips the test body, but GoogleTest still calls TearDown.
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    scanner_ = new CScanner();
    ASSERT_EQ(scanner_->GetInterfaces(table_, 0x1605), 1);
  }
  void TearDown() override {
    // Opens are counted, so a test that opened twice needs two closes. The loop closes until the
    // static pointer is null, and it would not end if a close were refused. It must run before the
    // delete, because it calls through scanner_.
    DWORD err = 0;
    while (Session::s_pSession) scanner_->CloseScannerSession(0, &err);
    delete scanner_;
  }
  // Opens a session and returns its id. The checks are EXPECT rather than ASSERT because
  // GoogleTest's fatal assertions only compile in functions returning void; a failed open
  // therefore lets the test run on.
  DWORD Open(const wchar_t* name = nullptr) {
    DWORD id = 0, err = 0;
    EXPECT_EQ(scanner_->OpenScannerSession(name, 0, &id, &err), S_OK);
    EXPECT_EQ(err, 0u);
    return id;
  }
  // Dereferences the global fake engine, so it may be used only between an open and the last
  // close. Outside that span g_engine is null.
  FakeEngine& Engine() { return *g_engine; }

  CScanner* scanner_ = nullptr;
  // Value-initialised, so a slot that GetInterfaces leaves alone reads as null instead of as
  // garbage.
  InterfaceTable table_{};
};

// ---------------------------------------------------------------------------
// Slots and session

TEST_F(MorxModInterface, PublishesThirteenSlotsWithOneFeederPointer) {
  // IADF and IADF2 are both listed although they share one pointer, so the 13 below counts filled
  // slots, not distinct pointers. SLOT_IADF3 is left out on purpose of the check: it has to stay
  // null.
  const std::vector<int> filled = {SLOT_ISCANNER,     SLOT_IBUTTON,         SLOT_IADF,
                                   SLOT_IADF2,        SLOT_IXPA,            SLOT_INVRAM,
                                   SLOT_INVRAMWRAPPER, SLOT_ICONTROLPANEL,  SLOT_ILAMPTIMER,
                                   SLOT_ICALIBRATIONSETTINGS, SLOT_IHWPROPERTY, SLOT_ILOG,
                                   SLOT_ILAMPINSTANTWARMUP};
  int count = 0;
  for (int i = 0; i < QUILLON_INTERFACE_SLOTS; ++i) {
    // Each slot is compared in both directions, so a slot filled by mistake fails just like a
    // missing one.
    const bool expected = std::find(filled.begin(), filled.end(), i) != filled.end();
    EXPECT_EQ(table_.pInterface[i] != nullptr, expected) << "slot " << i;
    count += table_.pInterface[i] != nullptr;
  }
  EXPECT_EQ(count, 13);
  EXPECT_EQ(table_.pInterface[SLOT_IADF], table_.pInterface[SLOT_IADF2]);
  EXPECT_EQ(table_.pInterface[SLOT_IADF3], nullptr);
  // The slot stores a void pointer, so the cast to IADF3 has to come first: with several base
  // classes the IADF3 part can lie at another address than the object itself, and a direct cast of
  // scanner_ could give a different value.
  EXPECT_EQ(table_.pInterface[SLOT_IADF], static_cast<void*>(static_cast<IADF3*>(scanner_)));

  // Every table reaches the one implementation.
  Open();
  Engine().adfReady = 1;
  DWORD err = 9;
  BYTE ready = 0;
  EXPECT_EQ(QuillonSlot<IADF3>(table_, SLOT_IADF2)->ADFIsReady(0, &ready, &err), S_OK);
  EXPECT_EQ(ready, 1);
  DWORD dupErr = 0;
  // The IADF slot can be used through the IADF3 type because it holds the same pointer as IADF2,
  // as checked above.
  EXPECT_EQ(QuillonSlot<IADF3>(table_, SLOT_IADF)->SetHWDuplexToggleState(0, 1, &dupErr), E_FAIL);
  EXPECT_EQ(dupErr, QERR_INVALID_PARAMETER);
  // Uses 7 because opening the session already set the timer to 14; the value seen in the engine
  // can then only come from this call.
  EXPECT_EQ(QuillonSlot<ILampTimer>(table_, SLOT_ILAMPTIMER)->SetLampTimer(0, 7, &err), S_OK);
  EXPECT_EQ(Engine().lampTimer, 7);
}

TEST_F(MorxModInterface, SecondOpenOnlyCountsAndLastCloseDestroysTheEngine) {
  const DWORD id = Open();
  ASSERT_NE(g_engine, nullptr);
  EXPECT_EQ(Engine().Count("GetDevice"), 1);
  EXPECT_EQ(Engine().lampTimer, 14);
  // Sampled between the two opens, so that the comparison shows the second one built no further
  // engine.
  const int created = morxtest::g_enginesCreated;
  EXPECT_EQ(Open(), id);
  EXPECT_EQ(morxtest::g_enginesCreated, created);
  EXPECT_EQ(Engine().Count("GetDevice"), 1);
  EXPECT_EQ(Engine().Count("SetLampTimer"), 1);
  // The id is the session's address cut to 32 bits. Where pointers are 64 bits wide the upper half
  // is lost, so an id cannot be turned back into a pointer.
  EXPECT_EQ(id, static_cast<DWORD>(reinterpret_cast<uintptr_t>(Session::s_pSession)));

  // Starts at a nonzero value so that the 0 expected afterwards must have been written by the
  // close.
  DWORD err = 5;
  EXPECT_EQ(scanner_->CloseScannerSession(id, &err), S_OK);
  EXPECT_EQ(err, 0u);
  ASSERT_NE(g_engine, nullptr);
  // The first close only took the count from 2 to 1, so the id still works. After the second close
  // the same call has to fail with QERR_INVALID_SESSION.
  EXPECT_EQ(scanner_->LampOn(id, &err), S_OK);
  EXPECT_EQ(scanner_->CloseScannerSession(id, &err), S_OK);
  EXPECT_EQ(g_engine, nullptr);
  EXPECT_EQ(Session::s_pSession, nullptr);
  EXPECT_EQ(scanner_->LampOn(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  // Closing once too often is refused like other calls without a session, instead of counting
  // below zero.
  EXPECT_EQ(scanner_->CloseScannerSession(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
}

TEST_F(MorxModInterface, LastCloseClearsTheControllerThenDestroysTheEngine) {
  Open();
  Open();
  // Drops what the opens recorded, leaving only the events of the two closes to compare.
  morxtest::g_events.clear();
  DWORD err = 0;
  EXPECT_EQ(scanner_->CloseScannerSession(0, &err), S_OK);
  EXPECT_TRUE(morxtest::g_events.empty());
  EXPECT_EQ(scanner_->CloseScannerSession(0, &err), S_OK);
  // The exact list fixes the order as well: the controller is cleared through the engine, so that
  // has to happen while the engine still exists.
  EXPECT_EQ(morxtest::g_events, (std::vector<std::string>{"ClearOffAsic", "destroyed"}));
}

TEST_F(MorxModInterface, SessionNames) {
  struct Case {
    const wchar_t* name;
    std::string stored;
  };
  // Kept in a named variable because the case table stores only the pointer from c_str(), which
  // must stay valid during the loop.
  const std::wstring longName(300, L'n');
  // Null and empty names both fall back to the default text, and 300 characters are cut to 255.
  const Case cases[] = {{nullptr, "quillon sample"},
                        {L"", "quillon sample"},
                        {L"Genesys 1", "Genesys 1"},
                        {longName.c_str(), std::string(255, 'n')}};
  for (const Case& c : cases) {
    Open(c.name);
    ASSERT_NE(Session::s_pSession, nullptr);
    // Building the string reads up to the terminator, so the match for the long name also shows
    // that the cut text is terminated after 255 characters.
    EXPECT_EQ(std::string(Session::s_pSession->m_szName), c.stored);
    DWORD err = 0;
    // Ends the session in each round. With it still open, the next Open would only raise the count
    // instead of starting a session under the new name.
    scanner_->CloseScannerSession(0, &err);
  }
}

TEST_F(MorxModInterface, FailedBringUpKeepsTheSessionAndItsEngine) {
  for (DWORD code : {QERR_SCANNER_NOT_FOUND, QERR_UNKNOWN}) {
    // Set through a global because the engine that will answer with it does not exist until the
    // open creates it.
    morxtest::g_nextDeviceResult = code;
    DWORD id = 0, err = 0;
    // Calls the scanner directly, since the Open helper expects success.
    EXPECT_EQ(scanner_->OpenScannerSession(nullptr, 0, &id, &err), E_FAIL);
    EXPECT_EQ(err, code);
    // A failed open still hands out an id and holds one reference, so the caller has to close it.
    // Until then the engine stays alive, though its lamp timer was not set.
    EXPECT_NE(id, 0u);
    ASSERT_NE(g_engine, nullptr);
    EXPECT_EQ(Engine().Count("SetLampTimer"), 0);
    EXPECT_EQ(Session::s_pSession->m_nReferenceCount, 1);
    EXPECT_EQ(scanner_->CloseScannerSession(id, &err), S_OK);
    EXPECT_EQ(g_engine, nullptr);
  }
  // Clears the global answer, which would otherwise make the opens of later tests fail too.
  morxtest::g_nextDeviceResult = 0;
}

TEST_F(MorxModInterface, DeletingTheObjectLeavesTheSessionForTheNextOne) {
  const DWORD id = Open();
  // Keeps the address to show later that the engine was carried over and not rebuilt.
  FakeEngine* engine = g_engine;
  delete scanner_;
  // The new object has to go into scanner_, which TearDown uses to close the session and then
  // deletes. The table is filled again because its old pointers lead into the deleted object.
  scanner_ = new CScanner();
  scanner_->GetInterfaces(table_, 0);
  EXPECT_EQ(g_engine, engine);
  DWORD err = 0;
  // The id given out by the deleted object is accepted by the new one, and the call reaches the
  // same engine.
  EXPECT_EQ(scanner_->LampOff(id, &err), S_OK);
  EXPECT_EQ(engine->lastLampOn, 0);
}

// ---------------------------------------------------------------------------
// The skeleton: no session, null pointers

using Call = std::function<HRESULT(CScanner&, DWORD* err)>;
// Pairs an operation with the name that is printed when its check fails in a loop.
struct NamedCall {
  const char* name;
  Call call;
};

// Lists the operations that need a session and take an error pointer, each with usable arguments,
// so that a missing session or a null error pointer is the only ground for refusal.
// OpenScannerSession and the log calls are absent because they work without a session. An
// operation added to CScanner gets these checks only once it has a row here.
std::vector<NamedCall> EveryOperation() {
  // The arguments are static so that the lambdas can use them without capturing and they still
  // exist after the function has returned its list. They are shared by all calls, so their
  // contents carry over from one call to the next.
  static BYTE b[256];
  static DWORD d[8];
  static WORD w;
  static wchar_t* text;
  static SCANNER_PARAMETERS params;
  static BUFFER_INFO info;
  static SCANNER_CAPABILITIES caps;
  static ADF_CAPABILITIES adf;
  static ADF2_CAPABILITIES adf2;
  static ADF3_CAPABILITIES adf3;
  static XPA_CAPABILITIES xpa;
  static NVRAM_CAPABILITIES nv;
  static NVRAMWrapper_CAPABILITIES nvw;
  static CONTROL_PANEL_CAPABILITIES cp;
  static CALIBRATION_AREA area;
  return {
      {"CloseScannerSession", [](CScanner& s, DWORD* e) { return s.CloseScannerSession(0, e); }},
      {"LockScanner", [](CScanner& s, DWORD* e) { return s.LockScanner(0, 1, 2, e); }},
      {"UnlockScanner", [](CScanner& s, DWORD* e) { return s.UnlockScanner(0, e); }},
      {"InitializeScanner", [](CScanner& s, DWORD* e) { return s.InitializeScanner(0, e); }},
      {"GetLampStatus", [](CScanner& s, DWORD* e) { return s.GetLampStatus(0, b, e); }},
      {"LampOn", [](CScanner& s, DWORD* e) { return s.LampOn(0, e); }},
      {"LampOff", [](CScanner& s, DWORD* e) { return s.LampOff(0, e); }},
      {"GetScannerCapabilities", [](CScanner& s, DWORD* e) { return s.GetScannerCapabilities(0, &caps, e); }},
      {"GetBufferInfo", [](CScanner& s, DWORD* e) { return s.GetBufferInfo(0, &params, &info, e); }},
      {"ResetScanner", [](CScanner& s, DWORD* e) { return s.ResetScanner(0, e); }},
      {"SetScannerParameters", [](CScanner& s, DWORD* e) { return s.SetScannerParameters(0, &params, e); }},
      {"SetGammaTable", [](CScanner& s, DWORD* e) { return s.SetGammaTable(0, 1, b, b, b, e); }},
      {"StartScan", [](CScanner& s, DWORD* e) { return s.StartScan(0, e); }},
      {"StopScan", [](CScanner& s, DWORD* e) { return s.StopScan(0, e); }},
      {"ReadScan", [](CScanner& s, DWORD* e) { return s.ReadScan(0, b, 1, e); }},
      {"ReadScanEx", [](CScanner& s, DWORD* e) { return s.ReadScanEx(0, b, 1, d, e); }},
      {"GetButtonCount", [](CScanner& s, DWORD* e) { return s.GetButtonCount(0, &w, e); }},
      {"GetButtonState", [](CScanner& s, DWORD* e) { return s.GetButtonState(0, 0, b, e); }},
      {"GetButtonStateEx", [](CScanner& s, DWORD* e) { return s.GetButtonStateEx(0, 1, b, e); }},
      {"ResetButton", [](CScanner& s, DWORD* e) { return s.ResetButton(0, 0, e); }},
      {"ResetButtonsEx", [](CScanner& s, DWORD* e) { return s.ResetButtonsEx(0, e); }},
      {"GetADFCapabilities", [](CScanner& s, DWORD* e) { return s.GetADFCapabilities(0, &adf, e); }},
      {"GetADF2Capabilities", [](CScanner& s, DWORD* e) { return s.GetADF2Capabilities(0, &adf2, e); }},
      {"GetADF3Capabilities", [](CScanner& s, DWORD* e) { return s.GetADF3Capabilities(0, &adf3, e); }},
      {"ADFIsReady", [](CScanner& s, DWORD* e) { return s.ADFIsReady(0, b, e); }},
      {"ADFPaperFeed", [](CScanner& s, DWORD* e) { return s.ADFPaperFeed(0, e); }},
      {"ADF2PaperFeed", [](CScanner& s, DWORD* e) { return s.ADF2PaperFeed(0, d, e); }},
      {"ADFEjectMedia", [](CScanner& s, DWORD* e) { return s.ADFEjectMedia(0, e); }},
      {"SetADFOptions", [](CScanner& s, DWORD* e) { return s.SetADFOptions(0, 0, e); }},
      {"GetHWDuplexToggleState", [](CScanner& s, DWORD* e) { return s.GetHWDuplexToggleState(0, b, e); }},
      {"SetHWDuplexToggleState", [](CScanner& s, DWORD* e) { return s.SetHWDuplexToggleState(0, 0, e); }},
      {"ADFStartJob", [](CScanner& s, DWORD* e) { return s.ADFStartJob(0, e); }},
      {"ADFEndJob", [](CScanner& s, DWORD* e) { return s.ADFEndJob(0, e); }},
      {"GetXPACapabilities", [](CScanner& s, DWORD* e) { return s.GetXPACapabilities(0, &xpa, e); }},
      {"XPAIsReady", [](CScanner& s, DWORD* e) { return s.XPAIsReady(0, b, e); }},
      {"XPALampOn", [](CScanner& s, DWORD* e) { return s.XPALampOn(0, e); }},
      {"XPALampOff", [](CScanner& s, DWORD* e) { return s.XPALampOff(0, e); }},
      {"GetNVRAMCapabilities", [](CScanner& s, DWORD* e) { return s.GetNVRAMCapabilities(0, &nv, e); }},
      {"ReadNVRAM", [](CScanner& s, DWORD* e) { return s.ReadNVRAM(0, 0, 1, b, d, e); }},
      {"WriteNVRAM", [](CScanner& s, DWORD* e) { return s.WriteNVRAM(0, 0, 1, b, d, e); }},
      {"RAWReadNVRAM", [](CScanner& s, DWORD* e) { return s.RAWReadNVRAM(0, 0, 1, b, d, e); }},
      {"RAWWriteNVRAM", [](CScanner& s, DWORD* e) { return s.RAWWriteNVRAM(0, 0, 1, b, d, e); }},
      {"GetNVRAMWrapperCapabilities",
       [](CScanner& s, DWORD* e) { return s.GetNVRAMWrapperCapabilities(0, &nvw, e); }},
      {"GetNVRAMValue", [](CScanner& s, DWORD* e) { return s.GetNVRAMValue(0, 1, d, e); }},
      {"SetNVRAMValue", [](CScanner& s, DWORD* e) { return s.SetNVRAMValue(0, 1, 0, e); }},
      {"GetNVRAMString", [](CScanner& s, DWORD* e) { return s.GetNVRAMString(0, 1, &text, e); }},
      {"SetNVRAMString", [](CScanner& s, DWORD* e) { return s.SetNVRAMString(0, 1, L"x", e); }},
      {"GetControlPanelCapabilities",
       [](CScanner& s, DWORD* e) { return s.GetControlPanelCapabilities(0, &cp, e); }},
      {"GetControlPanelValue", [](CScanner& s, DWORD* e) { return s.GetControlPanelValue(0, 2, d, e); }},
      {"SetControlPanelValue", [](CScanner& s, DWORD* e) { return s.SetControlPanelValue(0, 2, 1, e); }},
      {"SetCodePage", [](CScanner& s, DWORD* e) { return s.SetCodePage(0, 1252, e); }},
      {"GetControlPanelString",
       [](CScanner& s, DWORD* e) { return s.GetControlPanelString(0, 1, &text, d, e); }},
      {"SetControlPanelString", [](CScanner& s, DWORD* e) { return s.SetControlPanelString(0, 1, L"x", 1, e); }},
      {"SetControlPanelDestinationString",
       [](CScanner& s, DWORD* e) { return s.SetControlPanelDestinationString(0, 0, L"x", e); }},
      {"SetCalibrationType", [](CScanner& s, DWORD* e) { return s.SetCalibrationType(0, 3, e); }},
      {"SetCalibrationArea", [](CScanner& s, DWORD* e) { return s.SetCalibrationArea(0, &area, e); }},
      {"GetCurrentCalibrationGain",
       [](CScanner& s, DWORD* e) { return s.GetCurrentCalibrationGain(0, d, d, d, d, d, d, e); }},
      {"SetLampTimer", [](CScanner& s, DWORD* e) { return s.SetLampTimer(0, 1, e); }},
      {"GetHWPropString", [](CScanner& s, DWORD* e) { return s.GetHWPropString(0, L"CCD Type", &text, e); }},
      {"GetHWPropValue", [](CScanner& s, DWORD* e) { return s.GetHWPropValue(0, L"HardwareProperty", d, e); }},
      {"GetLampInstantWarmupState", [](CScanner& s, DWORD* e) { return s.GetLampInstantWarmupState(0, b, e); }},
      {"SetLampInstantWarmupState", [](CScanner& s, DWORD* e) { return s.SetLampInstantWarmupState(0, 1, e); }},
  };
}

// Runs without Open on purpose. The error starts at 0 for each operation, so the code must have
// been written by that very call.
TEST_F(MorxModInterface, WithoutASessionEveryOperationAnswersInvalidSession) {
  for (const NamedCall& op : EveryOperation()) {
    DWORD err = 0;
    EXPECT_EQ(op.call(*scanner_, &err), E_FAIL) << op.name;
    EXPECT_EQ(err, QERR_INVALID_SESSION) << op.name;
  }
}

TEST_F(MorxModInterface, NullDeviceErrorPointerIsRefusedUntouched) {
  Open();
  for (const NamedCall& op : EveryOperation()) EXPECT_EQ(op.call(*scanner_, nullptr), E_POINTER) << op.name;
  // CloseScannerSession is among the operations just called; a count still at 1 shows that its
  // null error pointer was refused before the reference was dropped.
  EXPECT_EQ(Session::s_pSession->m_nReferenceCount, 1);
}

TEST_F(MorxModInterface, SessionWithAWrongMarkerIsNoSession) {
  Open();
  // Spoils the session in place: the static pointer stays set, so only the check of the marker can
  // refuse the call.
  Session::s_pSession->m_dwMarker = 0;
  DWORD err = 0;
  EXPECT_EQ(scanner_->LampOn(0, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  // Shows that the refusal came before the engine was touched.
  EXPECT_EQ(Engine().Count("SetLampState"), 0);
  // Put back because TearDown closes until s_pSession is null, which it could not reach through a
  // session that is being refused.
  Session::s_pSession->m_dwMarker = QUILLON_SESSION_MARKER;
}

TEST_F(MorxModInterface, NullRequiredPointers) {
  Open();
  // 77 is a filler that must survive: a missing required pointer is answered by E_POINTER alone,
  // and the device error is left unwritten even though its own pointer is valid.
  DWORD err = 77, id = 0;
  BYTE b = 0;
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"OpenScannerSession id", [&] { return scanner_->OpenScannerSession(nullptr, 0, nullptr, &err); }},
      {"OpenScannerSession err", [&] { return scanner_->OpenScannerSession(nullptr, 0, &id, nullptr); }},
      {"GetLampStatus", [&] { return scanner_->GetLampStatus(0, nullptr, &err); }},
      {"GetBufferInfo", [&] { return scanner_->GetBufferInfo(0, nullptr, nullptr, &err); }},
      {"SetGammaTable", [&] { return scanner_->SetGammaTable(0, 1, &b, nullptr, &b, &err); }},
      {"ReadScan", [&] { return scanner_->ReadScan(0, nullptr, 10, &err); }},
      {"ReadScanEx", [&] { return scanner_->ReadScanEx(0, &b, 10, nullptr, &err); }},
      {"ReadNVRAM", [&] { return scanner_->ReadNVRAM(0, 0, 1, &b, nullptr, &err); }},
      {"GetHWPropString", [&] { return scanner_->GetHWPropString(0, nullptr, nullptr, &err); }},
      {"GetCurrentCalibrationGain",
       [&] {
         // Five of the six outputs are valid and only the fourth is null, so one missing pointer
         // is enough for the refusal. The SetGammaTable row does the same with its second table.
         DWORD d = 0;
         return scanner_->GetCurrentCalibrationGain(0, &d, &d, &d, nullptr, &d, &d, &err);
       }},
  };
  for (const auto& [name, call] : calls) {
    err = 77;
    EXPECT_EQ(call(), E_POINTER) << name;
    EXPECT_EQ(err, 77u) << name;
  }
}

// ---------------------------------------------------------------------------
// IScanner

TEST_F(MorxModInterface, ScanOperationsPassTheEnginesAnswer) {
  Open();
  DWORD err = 0;
  struct Case {
    const char* name;
    // Pointer to a member of FakeEngine that names the field this case drives, so one loop can
    // serve operations with different answer fields.
    DWORD FakeEngine::*answer;
    DWORD code;
    std::function<HRESULT()> call;
  };
  BYTE buffer[600];
  DWORD read = 0;
  SCANNER_PARAMETERS p{};
  const Case cases[] = {
      {"SetScannerParameters", &FakeEngine::setupResult, 3, [&] { return scanner_->SetScannerParameters(0, &p, &err); }},
      {"StartScan7", &FakeEngine::startResult, 7, [&] { return scanner_->StartScan(0, &err); }},
      {"StartScan17", &FakeEngine::startResult, 17, [&] { return scanner_->StartScan(0, &err); }},
      {"StopScan", &FakeEngine::abortResult, 103, [&] { return scanner_->StopScan(0, &err); }},
      {"ReadScan", &FakeEngine::readResult, 16, [&] { return scanner_->ReadScan(0, buffer, 600, &err); }},
      {"ReadScanEx", &FakeEngine::readResult, 2, [&] { return scanner_->ReadScanEx(0, buffer, 600, &read, &err); }},
      {"SetGammaTable", &FakeEngine::gammaResult, 2,
       [&] { return scanner_->SetGammaTable(0, 5, buffer, buffer, buffer, &err); }},
      {"ADFEjectMedia", &FakeEngine::adfResult, 104, [&] { return scanner_->ADFEjectMedia(0, &err); }},
      {"ADFPaperFeed", &FakeEngine::adfResult, 101, [&] { return scanner_->ADFPaperFeed(0, &err); }},
      {"SetControlPanelValue", &FakeEngine::panelResult, 9,
       [&] { return scanner_->SetControlPanelValue(0, 2, 3, &err); }},
  };
  // Each operation runs twice: an engine answer of 0 must give S_OK and overwrite the 55 with 0,
  // and a nonzero answer must give E_FAIL with the code passed on unchanged, such as 17 from
  // StartScan.
  for (const Case& c : cases) {
    Engine().*c.answer = 0;
    err = 55;
    EXPECT_EQ(c.call(), S_OK) << c.name;
    EXPECT_EQ(err, 0u) << c.name;
    Engine().*c.answer = c.code;
    EXPECT_EQ(c.call(), E_FAIL) << c.name;
    EXPECT_EQ(err, c.code) << c.name;
    // Several cases share a field, as the two feeder rows do with adfResult, so the answer is
    // cleared after use.
    Engine().*c.answer = 0;
  }
}

TEST_F(MorxModInterface, ReadsPassTheirModeAndLength) {
  Open();
  DWORD err = 0, read = 99;
  BYTE buffer[1000];
  EXPECT_EQ(scanner_->ReadScan(0, buffer, 750, &err), S_OK);
  // The two read calls differ in this flag: ReadScan asks the engine for the full length with 0,
  // ReadScanEx allows a partial read with 1 and reports the number of bytes in its extra output.
  EXPECT_EQ(Engine().lastPartial, 0);
  EXPECT_EQ(Engine().lastLength, 750u);
  EXPECT_EQ(scanner_->ReadScanEx(0, buffer, 900, &read, &err), S_OK);
  EXPECT_EQ(Engine().lastPartial, 1);
  EXPECT_EQ(read, 900u);
}

TEST_F(MorxModInterface, BufferInfoIsFilledAlsoWhenTheSetUpIsRefused) {
  Open();
  SCANNER_PARAMETERS p{};
  BUFFER_INFO info{};
  DWORD err = 0;
  // The refusal comes from the engine, yet the sizes below must still be filled in. A caller may
  // therefore not take a filled record as a sign of success.
  Engine().setupResult = 2;
  EXPECT_EQ(scanner_->GetBufferInfo(0, &p, &info, &err), E_FAIL);
  EXPECT_EQ(err, 2u);
  EXPECT_EQ(info.dwPixelWidth, 100u);
  EXPECT_EQ(info.dwPixelHeight, 10u);
  EXPECT_EQ(info.dwBytesPerLine, 300u);
  Engine().setupResult = 0;
  EXPECT_EQ(scanner_->GetBufferInfo(0, &p, &info, &err), S_OK);
  // Both queries ran a set-up of their own; the refused one did not keep the second from reaching
  // the engine.
  EXPECT_EQ(Engine().Count("SetupScan"), 2);
}

// A new set-up while a scan is read would change its line sizes under the
// host's reads.
TEST_F(MorxModInterface, NoSetUpWhileAScanRuns) {
  Open();
  Engine().scanning = true;
  SCANNER_PARAMETERS p{};
  BUFFER_INFO info{};
  DWORD err = 0;
  EXPECT_EQ(scanner_->GetBufferInfo(0, &p, &info, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // Although the request is refused, the record is filled with the engine's current line size.
  EXPECT_EQ(info.dwBytesPerLine, 300u);
  EXPECT_EQ(scanner_->SetScannerParameters(0, &p, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // The refusal is decided before the engine is asked, so the sizes of the running scan cannot
  // have changed.
  EXPECT_EQ(Engine().Count("SetupScan"), 0);
}

TEST_F(MorxModInterface, LampIsAlwaysReportedOn) {
  Open();
  DWORD err = 0;
  BYTE on = 0;
  EXPECT_EQ(scanner_->LampOff(0, &err), S_OK);
  // lastLamp tells which lamp was addressed: 0 from LampOff here, 1 from XPALampOn below.
  // lastLampOn holds the state asked for.
  EXPECT_EQ(Engine().lastLamp, 0);
  EXPECT_EQ(Engine().lastLampOn, 0);
  EXPECT_EQ(scanner_->GetLampStatus(0, &on, &err), S_OK);
  // Still 1 although the engine was just told to switch the lamp off; the status call does not
  // reflect the last request.
  EXPECT_EQ(on, 1);
  EXPECT_EQ(scanner_->XPALampOn(0, &err), S_OK);
  EXPECT_EQ(Engine().lastLamp, 1);
  EXPECT_EQ(Engine().lastLampOn, 1);
}

// ---------------------------------------------------------------------------
// Buttons, feeder, adapter, panel

TEST_F(MorxModInterface, ButtonStates) {
  Open();
  DWORD err = 0;
  BYTE pressed = 9;
  // Bit n of the mask stands for button n, so 0x8000 is button 15, the highest index allowed.
  // Index 16 is refused.
  Engine().buttons = 0x8000;
  EXPECT_EQ(scanner_->GetButtonState(0, 15, &pressed, &err), S_OK);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(scanner_->GetButtonState(0, 16, &pressed, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  // One byte longer than the largest request and filled with 7: the last byte must still be 7
  // after asking for 16 states, which shows that nothing is written past the count.
  BYTE states[17];
  std::memset(states, 7, sizeof states);
  EXPECT_EQ(scanner_->GetButtonStateEx(0, 16, states, &err), S_OK);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(states[i], 0) << i;
  EXPECT_EQ(states[15], 1);
  EXPECT_EQ(states[16], 7);
  EXPECT_EQ(scanner_->GetButtonStateEx(0, 17, states, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  Engine().buttons = 0x0005;  // two at once: none reported
  EXPECT_EQ(scanner_->GetButtonStateEx(0, 6, states, &err), S_OK);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(states[i], 0) << i;
  WORD count = 0;
  EXPECT_EQ(scanner_->GetButtonCount(0, &count, &err), S_OK);
  // The count is 6, while the state calls above accept indexes up to 15; the count is not the
  // bound they check.
  EXPECT_EQ(count, 6);
}

TEST_F(MorxModInterface, FeederReadinessTravelsAsTheDeviceErrorOfASuccess) {
  Open();
  for (DWORD code : {0u, 101u, 103u, 104u, 105u}) {
    Engine().adfResult = code;
    Engine().adfReady = code == 0;
    DWORD err = 77;
    BYTE ready = 9;
    // The result is S_OK for every code, so a caller has to read the device error too: 0 goes with
    // ready 1, the other codes with ready 0.
    EXPECT_EQ(scanner_->ADFIsReady(0, &ready, &err), S_OK);
    EXPECT_EQ(err, code);
    EXPECT_EQ(ready, code == 0 ? 1 : 0);
  }
  // The loop leaves 105 behind, which would make the paper feed fail.
  Engine().adfResult = 0;
  DWORD err = 0, length = 0;
  EXPECT_EQ(scanner_->ADF2PaperFeed(0, &length, &err), S_OK);
  EXPECT_EQ(length, 110u);
}

// Session and pointers are valid here, so the refusal does not depend on the arguments being
// wrong.
TEST_F(MorxModInterface, DuplexToggleAlwaysFails) {
  Open();
  DWORD err = 0;
  BYTE state = 0;
  EXPECT_EQ(scanner_->GetHWDuplexToggleState(0, &state, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(scanner_->SetHWDuplexToggleState(0, 1, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
}

TEST_F(MorxModInterface, AccessoryRecordsAndReadiness) {
  Open();
  DWORD err = 0;
  ADF3_CAPABILITIES adf;
  // Filled with a nonzero pattern, so that the zeros checked below must have been written by the
  // call.
  std::memset(&adf, 0xAB, sizeof adf);
  Engine().present[2] = 0;
  EXPECT_EQ(scanner_->GetADF3Capabilities(0, &adf, &err), S_OK);
  EXPECT_EQ(adf.Model.bHas, 0);
  EXPECT_EQ(adf.wRotation, 0);  // zeroed before the engine fills it
  BYTE ready = 9;
  // Entry 1 is the adapter's presence; XPAIsReady follows it directly, 0 giving 0 and 1 giving 1,
  // with S_OK both times.
  Engine().present[1] = 0;
  EXPECT_EQ(scanner_->XPAIsReady(0, &ready, &err), S_OK);
  EXPECT_EQ(ready, 0);
  Engine().present[1] = 1;
  EXPECT_EQ(scanner_->XPAIsReady(0, &ready, &err), S_OK);
  EXPECT_EQ(ready, 1);
}

TEST_F(MorxModInterface, CodePages) {
  Open();
  // Only the first entry spells out std::pair; it fixes the element type into which the remaining
  // braces are converted.
  for (auto [page, ok] : {std::pair{1252u, true}, {437u, false}, {0u, false}}) {
    DWORD err = 0;
    EXPECT_EQ(scanner_->SetCodePage(0, page, &err), ok ? S_OK : E_FAIL) << page;
    EXPECT_EQ(err, ok ? 0u : QERR_INVALID_PARAMETER) << page;
  }
}

TEST_F(MorxModInterface, PanelStringsReachNothingAndLeaveNoStaleOutputs) {
  Open();
  DWORD err = 0;
  CONTROL_PANEL_CAPABILITIES caps{};
  // Fetching the capabilities also fills the copy kept in the session, which is looked at here and
  // altered further down.
  ASSERT_EQ(scanner_->GetControlPanelCapabilities(0, &caps, &err), S_OK);
  EXPECT_EQ(Session::s_pSession->m_State.ControlPanelCaps.dwSupportedCodePages[0], 1252u);

  // Deliberately stale values. A failed call must replace them with null and 0, or a caller could
  // go on to use or free a pointer it was never given.
  wchar_t* text = reinterpret_cast<wchar_t*>(0x1234);
  DWORD size = 99;
  EXPECT_EQ(scanner_->GetControlPanelString(0, 1, &text, &size, &err), E_FAIL);
  // E_FAIL with a device error of 0 marks an item that is accepted but yields no text; an unknown
  // item, such as 2 below, gives QERR_INVALID_PARAMETER.
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(scanner_->GetControlPanelString(0, 2, &text, &size, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  // The LCD line length is 0: a long text must stay inside its one byte.
  const std::wstring line(500, L'q');
  EXPECT_EQ(scanner_->SetControlPanelString(0, 1, line.c_str(), 500, &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(scanner_->SetControlPanelString(0, 2, line.c_str(), 500, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // Entry 0 is refused with the record as reported. Once the record below allows two entries,
  // entry 1 passes that check and the error becomes 0, though the call still fails.
  EXPECT_EQ(scanner_->SetControlPanelDestinationString(0, 0, line.c_str(), &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  // A destination list the record would allow: padded, bounded, dropped.
  Session::s_pSession->m_State.ControlPanelCaps.dwDestinationListEntries = 2;
  Session::s_pSession->m_State.ControlPanelCaps.wMaxDestinationEntryLength = 8;
  // With a limit of 8, the empty text and the four letters are shorter than an entry, and the last
  // one, at 25 characters, is longer.
  for (const wchar_t* dest : {L"", L"Mail", L"A much longer destination"}) {
    EXPECT_EQ(scanner_->SetControlPanelDestinationString(0, 1, dest, &err), E_FAIL);
    EXPECT_EQ(err, 0u);
  }
}

TEST_F(MorxModInterface, PanelValues) {
  Open();
  DWORD err = 0, value = 0;
  EXPECT_EQ(scanner_->SetControlPanelValue(0, 2, 12, &err), S_OK);
  EXPECT_EQ(scanner_->GetControlPanelValue(0, 2, &value, &err), S_OK);
  EXPECT_EQ(value, 12u);
  Engine().panelResult = 9;
  EXPECT_EQ(scanner_->GetControlPanelValue(0, 2, &value, &err), E_FAIL);
  // Reading turns the engine's failure into QERR_UNKNOWN, whereas SetControlPanelValue hands on
  // the code the engine gave.
  EXPECT_EQ(err, QERR_UNKNOWN);
}

TEST_F(MorxModInterface, InstantWarmupState) {
  Open();
  DWORD err = 0;
  BYTE state = 9;
  EXPECT_EQ(scanner_->SetLampInstantWarmupState(0, 1, &err), S_OK);
  EXPECT_EQ(scanner_->GetLampInstantWarmupState(0, &state, &err), S_OK);
  EXPECT_EQ(state, 1);
}

// ---------------------------------------------------------------------------
// NVRAM, wrapper, properties, calibration settings

TEST_F(MorxModInterface, NvramRangesAreCheckedBeforeTheyAreNarrowed) {
  Open();
  struct Case {
    // Signed, so negative offsets can be passed and have to be refused.
    INT offset;
    DWORD count;
    bool ok;
    // Bytes reported as transferred, which can exceed the count because the range is widened to
    // whole 2-byte words: offset 1 with count 1 covers bytes 0 and 1 and gives 2, offset 1 with
    // count 2 covers bytes 0 to 3 and gives 4.
    DWORD done;
  };
  // The memory has 128 bytes, so 120+8 just fits and 121+8 does not. The large values catch
  // wrapping and narrowing: 1 + 0xFFFFFFFF is 0 in 32 bits, and 260 cut to a byte is 4, so both
  // would look valid if checked too late.
  const Case cases[] = {
      {120, 8, true, 8},   {121, 8, false, 0},       {-1, 1, false, 0},       {0, 128, true, 128},
      {1, 1, true, 2},     {1, 2, true, 4},          {127, 1, true, 2},       {128, 0, true, 0},
      {0, 129, false, 0},  {0, 0xFFFFFFFFu, false, 0}, {1, 0xFFFFFFFFu, false, 0}, {INT_MAX, 1, false, 0},
      {INT_MIN, 1, false, 0}, {0, 256 + 4, false, 0},
  };
  BYTE data[300] = {};
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      DWORD err = 77, done = 77;
      const int before = Engine().Count(write ? "WriteNvram" : "ReadNvram");
      // Takes one writing and one reading entry point, which must apply the same range rule.
      const HRESULT hr = write ? scanner_->WriteNVRAM(0, c.offset, c.count, data, &done, &err)
                               : scanner_->RAWReadNVRAM(0, c.offset, c.count, data, &done, &err);
      EXPECT_EQ(hr, c.ok ? S_OK : E_FAIL) << c.offset << "+" << c.count;
      EXPECT_EQ(err, c.ok ? 0u : QERR_INVALID_PARAMETER) << c.offset << "+" << c.count;
      EXPECT_EQ(done, c.done) << c.offset << "+" << c.count;
      // A refused range must not reach the engine, and an accepted one reaches it exactly once,
      // even with a count of 0 at offset 128.
      EXPECT_EQ(Engine().Count(write ? "WriteNvram" : "ReadNvram") - before, c.ok ? 1 : 0);
    }
  }
}

TEST_F(MorxModInterface, WrapperVariablesNeedTheCapabilitiesFirst) {
  Open();
  DWORD err = 0, value = 0;
  // Low byte first: 0x34 followed by 0x12 reads back as 0x1234 at the end of the test.
  Engine().nvram[0] = 0x34;
  Engine().nvram[1] = 0x12;
  // Refused only because the capabilities were not fetched yet; the identical call succeeds after
  // GetNVRAMWrapperCapabilities.
  EXPECT_EQ(scanner_->GetNVRAMValue(0, 1, &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(scanner_->SetNVRAMString(0, 1, L"x", &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  NVRAMWrapper_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetNVRAMWrapperCapabilities(0, &caps, &err), S_OK);
  EXPECT_EQ(caps.wNVRAMSize, 128);
  // One bit for each value variable: 0x3F covers 1, 2, 4, 8, 16 and 32. The string mask has just
  // variable 1.
  EXPECT_EQ(caps.dwValueVariables, 0x3Fu);
  EXPECT_EQ(caps.dwStringVariables, 0x1u);
  EXPECT_EQ(scanner_->GetNVRAMValue(0, 1, &value, &err), S_OK);
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(MorxModInterface, WrapperValueRoundTrips) {
  Open();
  DWORD err = 0;
  NVRAMWrapper_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetNVRAMWrapperCapabilities(0, &caps, &err), S_OK);
  struct Case {
    DWORD variable;
    DWORD value;
    int offset;
    std::vector<BYTE> bytes;
    // Differs from the written value where storage is narrower: variable 4 keeps one byte, so
    // 0x1FF comes back as 0xFF.
    DWORD readBack;
  };
  // Variables 2, 8 and 16 take three bytes: the two low bytes of the value, lowest first, then the
  // high word less 1990. So 2009 is stored as 19 (0x13), 1990 as 0, and 2245 as 255, the largest
  // that fits.
  const Case cases[] = {
      {1, 0x01020304, 0, {4, 3, 2, 1}, 0x01020304},
      {2, (2009u << 16) | 0x0C1F, 13, {0x1F, 0x0C, 0x13}, (2009u << 16) | 0x0C1F},
      {4, 0x1FF, 16, {0xFF}, 0xFF},
      {8, (1990u << 16) | 0x0101, 17, {1, 1, 0}, (1990u << 16) | 0x0101},
      {16, (2245u << 16) | 0x0203, 20, {3, 2, 255}, (2245u << 16) | 0x0203},
      {32, 7, 23, {7}, 7},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(scanner_->SetNVRAMValue(0, c.variable, c.value, &err), S_OK) << c.variable;
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(Engine().nvram[c.offset + i], c.bytes[i]) << c.variable << " byte " << i;
    DWORD value = 0;
    ASSERT_EQ(scanner_->GetNVRAMValue(0, c.variable, &value, &err), S_OK);
    EXPECT_EQ(value, c.readBack) << c.variable;
  }
  // The six writes and six reads together lead to a single call of ForgetScanCount.
  EXPECT_EQ(Engine().Count("ForgetScanCount"), 1);

  // A variable must be exactly one known bit: 0 has none, 3 has two, 64 is the first bit above the
  // 0x3F mask, and the last value is the top bit.
  for (DWORD bad : {0u, 3u, 64u, 0x80000000u}) {
    EXPECT_EQ(scanner_->SetNVRAMValue(0, bad, 1, &err), E_FAIL) << bad;
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
    DWORD value = 0;
    EXPECT_EQ(scanner_->GetNVRAMValue(0, bad, &value, &err), E_FAIL) << bad;
  }
}

TEST_F(MorxModInterface, WrapperStringIsTwelveCharacters) {
  Open();
  DWORD err = 0;
  NVRAMWrapper_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetNVRAMWrapperCapabilities(0, &caps, &err), S_OK);
  const std::wstring longText(400, L'z');
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  // Text beyond twelve characters is cut, and a shorter one comes back without padding.
  const Case cases[] = {{L"ABCDEFGHIJKLMNOPQRST", L"ABCDEFGHIJKL"}, {L"Short", L"Short"}, {longText, L"zzzzzzzzzzzz"}};
  for (const Case& c : cases) {
    ASSERT_EQ(scanner_->SetNVRAMString(0, 1, c.in.c_str(), &err), S_OK);
    wchar_t* text = nullptr;
    ASSERT_EQ(scanner_->GetNVRAMString(0, 1, &text, &err), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), c.out);
    // The returned text belongs to the caller and is released with free, not delete.
    std::free(text);
  }
  // A null text is answered with E_FAIL and QERR_OUT_OF_MEMORY, not with the E_POINTER that null
  // pointers get elsewhere.
  EXPECT_EQ(scanner_->SetNVRAMString(0, 1, nullptr, &err), E_FAIL);
  EXPECT_EQ(err, QERR_OUT_OF_MEMORY);
  wchar_t* text = nullptr;
  EXPECT_EQ(scanner_->GetNVRAMString(0, 2, &text, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
}

TEST_F(MorxModInterface, HardwareProperties) {
  Open();
  Engine().firmware = "2.05";
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    DWORD sensor;
  };
  // The CCD type depends on the engine's sensor model, 3 giving Toshiba and 2 giving Sony. The
  // last row shows that names are compared with regard to case.
  const Case cases[] = {{L"HardwareProperty", L"HardwareValue", 3},
                        {L"Firmware Version", L"2.05", 3},
                        {L"Driver Version", L"RV-3.09.12", 3},
                        {L"CCD Type", L"Toshiba", 3},
                        {L"CCD Type", L"Sony", 2},
                        {L"Nothing", nullptr, 3},
                        {L"hardwareproperty", nullptr, 3}};
  for (const Case& c : cases) {
    Engine().sensorModel = c.sensor;
    DWORD err = 0;
    // A stale pointer, so that both outcomes are visible: a found property replaces it with a new
    // text, an unknown one must set it to null.
    wchar_t* text = reinterpret_cast<wchar_t*>(0x99);
    const HRESULT hr = scanner_->GetHWPropString(0, c.name, &text, &err);
    if (c.text) {
      ASSERT_EQ(hr, S_OK);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::wstring(text), c.text);
      std::free(text);
    } else {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(err, QERR_INVALID_PROPERTY);
      EXPECT_EQ(text, nullptr);
    }
  }
  DWORD err = 0, value = 5;
  EXPECT_EQ(scanner_->GetHWPropValue(0, L"HardwareProperty", &value, &err), S_OK);
  EXPECT_EQ(value, 0u);
  // A property that has a text need not have a number; this name succeeds in GetHWPropString but
  // is refused here.
  EXPECT_EQ(scanner_->GetHWPropValue(0, L"Driver Version", &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PROPERTY);
}

TEST_F(MorxModInterface, CalibrationType) {
  Open();
  DWORD err = 0;
  // Shading stays on only if both low bits of the type are set: 3, 7 and 0xFF have them, while 0,
  // 1 and 2 lack at least one and switch it off. The call succeeds either way.
  for (auto [type, off] : {std::pair{3u, 0}, {7u, 0}, {1u, 1}, {2u, 1}, {0u, 1}, {0xFFu, 0}}) {
    EXPECT_EQ(scanner_->SetCalibrationType(0, type, &err), S_OK);
    EXPECT_EQ(Engine().shadingOff, off) << type;
  }
  CALIBRATION_AREA area{};
  EXPECT_EQ(scanner_->SetCalibrationArea(0, &area, &err), E_FAIL);
  EXPECT_EQ(err, QERR_NOT_IMPLEMENTED);
  DWORD g[6];
  EXPECT_EQ(scanner_->GetCurrentCalibrationGain(0, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &err), E_FAIL);
  EXPECT_EQ(err, QERR_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------
// ILog and the log tags

TEST_F(MorxModInterface, LogOperationsAnswerZeroWithOrWithoutASession) {
  BYTE enabled = 9;
  EXPECT_EQ(scanner_->IsEnabled(0x80000040, &enabled), 0);
  // Only the range is checked, because the answer depends on the log preferences, which this test
  // does not set.
  EXPECT_LE(enabled, 1);
  EXPECT_EQ(scanner_->IsEnabled(0x80000040, nullptr), 0);
  EXPECT_EQ(scanner_->LogString(0x80000040, L"text"), 0);
  EXPECT_EQ(scanner_->LogString(0x80000040, nullptr), 0);
  Open();
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // for the whole call.
  EXPECT_EQ(scanner_->LogString(0x80000040, std::wstring(1000, L'w').c_str()), 0);
}

// Writes log preferences and points the log at a file of its own before the base fixture builds
// the scanner. The order matters because the constructor already logs a line that the test looks
// for.
class MorxModInterfaceLog : public MorxModInterface {
 protected:
  void SetUp() override {
    // Needs ZK_ROOT in the environment, since a std::string cannot be built from the null that
    // getenv returns for an unset variable.
    logFile_ = std::string(std::getenv("ZK_ROOT")) + "/morx.log";
    // Removes an earlier log, whose lines could otherwise satisfy the searches.
    std::remove(logFile_.c_str());
    const char* domain = "com.zk.brevix.registry";
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogEnabled", 1));
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogDestination", 1));
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogLevel", 0x9FFFFFFF));
    ASSERT_TRUE(zk::prefs::setString(domain, "LogFile", logFile_));
    // Stands after the preferences are written and before the scanner is built, so that the
    // scanner starts from the reset state.
    qcommon_test_reset();
    MorxModInterface::SetUp();
  }
  // Reads the file anew at each call and gives an empty string if it cannot be opened. The scanner
  // is still alive at that moment, so its lines must have reached the file without waiting for its
  // destruction.
  std::string LogText() const {
    std::ifstream in(logFile_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string logFile_;
};

TEST_F(MorxModInterfaceLog, TagsAndMessages) {
  Open(L"tagged");
  DWORD err = 0;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetScannerCapabilities(0, &caps, &err), S_OK);
  // Bit 1, so the button asked for and named in the log is number 1.
  Engine().buttons = 0x2;
  BYTE pressed = 0;
  ASSERT_EQ(scanner_->GetButtonState(0, 1, &pressed, &err), S_OK);
  ASSERT_EQ(scanner_->ADFIsReady(0, &pressed, &err), S_OK);
  BYTE enabled = 0;
  EXPECT_EQ(scanner_->IsEnabled(0x80000040, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("quillon::Constructor"), std::string::npos);
  EXPECT_NE(log.find("+++quillon::OpenScannerSession"), std::string::npos);
  EXPECT_NE(log.find("Session ID is 0x"), std::string::npos);
  // The tag is written with this spelling, and the next check demands that the regular spelling
  // does not occur. Changing the tag in the code breaks both checks.
  EXPECT_NE(log.find("---quillon::GetScannerCababilities"), std::string::npos);
  EXPECT_EQ(log.find("quillon::GetScannerCapabilities"), std::string::npos);
  EXPECT_NE(log.find("Button 1 has been pressed"), std::string::npos);
  EXPECT_NE(log.find("ADF is not ready."), std::string::npos);
}

}  // namespace
