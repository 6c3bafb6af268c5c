// velkmodule's interface object, driver binding and sessions over the test
// driver.
#include <cwchar>

#include "VelkHost.h"

namespace {

using namespace velkhost;

TEST_F(VelkFake, PublishesItsEightInterfacesAndNothingElse) {
  const int published[] = {SLOT_ISCANNER,      SLOT_IBUTTON,    SLOT_IXPA,        SLOT_INVRAM,
                           SLOT_INVRAMWRAPPER, SLOT_ILAMPTIMER, SLOT_IHWPROPERTY, SLOT_ILOG};
  // Walks through all slots, not just the published ones, so an interface that appears in an
  // unexpected slot fails as well.
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    const bool expected = std::find(std::begin(published), std::end(published), slot) != std::end(published);
    EXPECT_EQ(module->Table().pInterface[slot] != nullptr, expected) << "slot " << slot;
  }
  // A base slot answers through the most-derived object: every interface
  // reaches the same scanner.
  DWORD err = 0;
  OpenOk();
  WORD count = 0;
  EXPECT_EQ(Get<IButton>(SLOT_IBUTTON)->GetButtonCount(id, &count, &err), S_OK);
  EXPECT_EQ(count, 4);
}

TEST_F(VelkFake, ExportsOnlyTheThreeEntryPoints) {
  auto bundle = zk::Bundle::open(std::string(ZK_BUNDLE_DIR) + "/velkmodule.bundle");
  ASSERT_NE(bundle, nullptr);
  for (const char* name : {"SetProductID", "OpenMacQuillon", "CloseMacQuillon"})
    EXPECT_NE(bundle->function(name), nullptr) << name;
  // Neither the library's names nor the driver's entry point it declares.
  for (const char* hidden : {"RTFlowCtrl", "ErrorTable", "QuillonErrorName", "GetTickCount", "theLog"})
    EXPECT_EQ(bundle->function(hidden), nullptr) << hidden;
}

// The module counts opens: the first one loads the device, further ones share the session and its
// id, and the close that brings the count to zero releases the device.
TEST_F(VelkFake, ThreeOpensSendOneOpenAndThreeClosesOneClose) {
  DWORD err = 0, first = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Open(&err), S_OK);
    if (i == 0) first = id;
    EXPECT_EQ(id, first) << "one session, one id";
    EXPECT_NE(id, 0u);
  }
  EXPECT_EQ(Ops(), (OpList{RT_OP_LOAD_FW_ZK}));
  const fakevelk::Call& open = fake->calls[0];
  // The driver takes the device id in the place of the buffer pointer, so the pointer's own value
  // is compared.
  EXPECT_EQ(open.bufValue, uintptr_t{kDeviceId}) << "the id itself, not its address";
  EXPECT_FALSE(open.hasLen);
  EXPECT_FALSE(open.hasDone);
  EXPECT_EQ(open.hDev, 0u);
  EXPECT_EQ(open.ccCode, 12u);
  for (int i = 0; i < 3; ++i) {
    Mark();
    EXPECT_EQ(Close(&err), S_OK);
    // The first two closes lower the count and send nothing; the third one sends the release.
    EXPECT_EQ(Ops(), i < 2 ? OpList{} : OpList{RT_OP_SET_DEVICE_HANDLE}) << "close " << i + 1;
  }
  // The release passes a pointer value with all bits set where other calls pass a buffer, so it
  // must not be read through.
  EXPECT_EQ(fake->calls.back().bufValue, UINTPTR_MAX);
  EXPECT_EQ(fake->calls.back().ccCode, 12u);
  // A fourth close has no session; the next open opens the device again.
  EXPECT_EQ(Close(&err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  Mark();
  OpenOk();
  EXPECT_EQ(Ops(), (OpList{RT_OP_LOAD_FW_ZK}));
}

// Unloading does not stand in for closing: the driver still has the device open afterwards, so a
// host has to close its sessions itself.
TEST_F(VelkFake, CloseMacQuillonWithAnOpenSessionSendsNothing) {
  OpenOk();
  Mark();
  module->Close();
  EXPECT_EQ(Ops(), OpList{});
  EXPECT_TRUE(fake->open);
}

TEST_F(VelkFake, AFailedFirstOpenLeavesNoSessionAndAZeroId) {
  fake->present = false;
  DWORD err = 0;
  EXPECT_EQ(Open(&err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND);
  EXPECT_EQ(id, 0u) << "the id named the deleted session";
  // The failed load is followed by the release that a last close would send, so the driver is not
  // left half open.
  EXPECT_EQ(Ops(), (OpList{RT_OP_LOAD_FW_ZK, RT_OP_SET_DEVICE_HANDLE}));
  BYTE lit = 0;
  // Id 0 names no session, so the call is refused as such and does not reach the driver.
  EXPECT_EQ(scanner->GetLampStatus(id, &lit, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  fake->present = true;
  Mark();
  OpenOk();
  EXPECT_EQ(Ops(), (OpList{RT_OP_LOAD_FW_ZK})) << "the next open tries again";
}

// Without SetProductID the device id names product 0, which is no RTS8822.
class VelkNoProductId : public VelkFake {
  // The base fixture uses this when it sets the module up, before a test body runs.
  WORD ProductId() const override { return 0; }
};

TEST_F(VelkNoProductId, OpensTheVendorsProductZero) {
  DWORD err = 0;
  EXPECT_EQ(Open(&err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND);
  // The vendor id takes the upper 16 bits of the device id and the product id the lower 16, which
  // are all zero here.
  EXPECT_EQ(fake->calls.at(0).bufValue, uintptr_t{kZKUsbVendorId} << 16);
}

TEST_F(VelkFake, AProductIdGivenAfterOpenMacQuillonChangesNothing) {
  auto setProductId = reinterpret_cast<WORD (*)(WORD)>(
      zk::Bundle::open(std::string(ZK_BUNDLE_DIR) + "/velkmodule.bundle")->function("SetProductID"));
  ASSERT_NE(setProductId, nullptr);
  // OpenMacQuillon has already run in SetUp and the device id is settled by then. The open below
  // must still carry the old id, not 0x1234.
  setProductId(0x1234);
  OpenOk();
  EXPECT_EQ(fake->calls.at(0).bufValue, uintptr_t{kDeviceId});
}

// Every method but OpenScannerSession and ILog's needs a session.
struct SessionCase {
  const char* name;
  // A plain function pointer, so the lambdas in the tables cannot capture the fixture and get the
  // loaded module as an argument.
  HRESULT (*call)(zkhost::Module&, DWORD* err);
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

struct Access {
  static IScanner* S(zkhost::Module& m) { return m.Scanner(); }
  template <class I>
  static I* G(zkhost::Module& m, int slot) {
    return m.Get<I>(slot);
  }
};

// Valid targets for the calls in the tables. A null pointer is answered with E_POINTER before the
// session is looked at, so without these the session check would not be reached.
BYTE g_bytes[256];
DWORD g_word;
wchar_t* g_text;

// The calls pass session id 0 and otherwise usable arguments, so the missing session is what they
// are refused for.
const SessionCase kNeedSession[] = {
    {"CloseScannerSession", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->CloseScannerSession(0, e); }},
    {"LockScanner", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->LockScanner(0, 0, 0, e); }},
    {"ResetScanner", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->ResetScanner(0, e); }},
    {"LampOn", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->LampOn(0, e); }},
    {"StartScan", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->StartScan(0, e); }},
    {"ReadScan", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->ReadScan(0, g_bytes, 0, e); }},
    {"GetButtonState",
     [](zkhost::Module& h, DWORD* e) { return Access::G<IButton>(h, SLOT_IBUTTON)->GetButtonState(0, 0, g_bytes, e); }},
    {"XPAIsReady",
     [](zkhost::Module& h, DWORD* e) { return Access::G<IXPA>(h, SLOT_IXPA)->XPAIsReady(0, g_bytes, e); }},
    {"ReadNVRAM", [](zkhost::Module& h,
                     DWORD* e) { return Access::G<INVRAM>(h, SLOT_INVRAM)->ReadNVRAM(0, 0, 4, g_bytes, &g_word, e); }},
    {"GetNVRAMString",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<INVRAMWrapper>(h, SLOT_INVRAMWRAPPER)->GetNVRAMString(0, 1, &g_text, e);
     }},
    {"GetHWPropValue",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<IHWProperty>(h, SLOT_IHWPROPERTY)->GetHWPropValue(0, L"CCD Type", &g_word, e);
     }},
    {"SetLampTimer",
     [](zkhost::Module& h, DWORD* e) { return Access::G<ILampTimer>(h, SLOT_ILAMPTIMER)->SetLampTimer(0, 5, e); }},
};

class VelkNeedsSession : public VelkFake, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(VelkNeedsSession, AnswersInvalidSessionAndSendsNothing) {
  // A marker that must be overwritten, here with QERR_INVALID_SESSION. In the null-pointer tests
  // the same marker must survive.
  DWORD err = 77;
  EXPECT_EQ(GetParam().call(*module, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  EXPECT_EQ(Ops(), OpList{});
}

INSTANTIATE_TEST_SUITE_P(Methods, VelkNeedsSession, ::testing::ValuesIn(kNeedSession),
                         [](const auto& info) { return std::string(info.param.name); });

// A null required pointer: E_POINTER, the device error left alone, nothing
// sent, with or without a session.
const SessionCase kNullPointer[] = {
    {"OpenScannerSessionId",
     [](zkhost::Module& h, DWORD* e) { return Access::S(h)->OpenScannerSession(nullptr, 0, nullptr, e); }},
    {"GetLampStatus", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->GetLampStatus(0, nullptr, e); }},
    {"GetBufferInfo",
     [](zkhost::Module& h, DWORD* e) {
       // An empty record is enough, since the null result pointer is refused before the parameters
       // are examined.
       SCANNER_PARAMETERS p{};
       return Access::S(h)->GetBufferInfo(0, &p, nullptr, e);
     }},
    {"SetGammaTable",
     [](zkhost::Module& h, DWORD* e) { return Access::S(h)->SetGammaTable(0, 256, g_bytes, nullptr, g_bytes, e); }},
    {"ReadScanEx", [](zkhost::Module& h, DWORD* e) { return Access::S(h)->ReadScanEx(0, g_bytes, 0, nullptr, e); }},
    {"GetButtonStateEx",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<IButton>(h, SLOT_IBUTTON)->GetButtonStateEx(0, 4, nullptr, e);
     }},
    {"WriteNVRAMDone",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<INVRAM>(h, SLOT_INVRAM)->WriteNVRAM(0, 0, 1, g_bytes, nullptr, e);
     }},
    {"GetNVRAMValue",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<INVRAMWrapper>(h, SLOT_INVRAMWRAPPER)->GetNVRAMValue(0, 1, nullptr, e);
     }},
    {"GetHWPropStringName",
     [](zkhost::Module& h, DWORD* e) {
       return Access::G<IHWProperty>(h, SLOT_IHWPROPERTY)->GetHWPropString(0, nullptr, &g_text, e);
     }},
};

class VelkNullPointer : public VelkFake, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(VelkNullPointer, AnswersEPointerAndLeavesTheErrorAlone) {
  // The calls in the table use id 0 in both rounds. Answering E_POINTER and not an invalid session
  // shows that pointers are checked first.
  for (bool session : {false, true}) {
    if (session) OpenOk();
    // Hides the request sent by the open in the second round, so that the empty list below covers
    // the call alone.
    Mark();
    DWORD err = 77;
    EXPECT_EQ(GetParam().call(*module, &err), E_POINTER) << "session " << session;
    EXPECT_EQ(err, 77u);
    EXPECT_EQ(Ops(), OpList{});
  }
  EXPECT_EQ(scanner->LampOn(id, nullptr), E_POINTER) << "the device-error pointer is required too";
}

INSTANTIATE_TEST_SUITE_P(Methods, VelkNullPointer, ::testing::ValuesIn(kNullPointer),
                         [](const auto& info) { return std::string(info.param.name); });

// These four methods check the session and do nothing at the device. The starting error of 9 shows
// that success sets it to 0.
TEST_F(VelkFake, SessionOnlyMethodsAnswerOkWithASession) {
  OpenOk();
  Mark();
  DWORD err = 9;
  EXPECT_EQ(scanner->LockScanner(id, 1, 2, &err), S_OK);
  EXPECT_EQ(scanner->UnlockScanner(id, &err), S_OK);
  EXPECT_EQ(scanner->InitializeScanner(id, &err), S_OK);
  EXPECT_EQ(scanner->ResetScanner(id, &err), S_OK);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(Ops(), OpList{});
}

TEST_F(VelkFake, LogInterfaceNeedsNoSession) {
  ILog* log = Get<ILog>(SLOT_ILOG);
  // Starts outside the range of 0 and 1, so the check below fails unless the method writes its
  // answer.
  BYTE on = 7;
  EXPECT_EQ(log->IsEnabled(0x80000040, &on), 0);
  EXPECT_LE(on, 1);
  EXPECT_EQ(log->LogString(0, L"a line"), 0);
  EXPECT_EQ(log->LogString(0, std::wstring(1000, L'w').c_str()), 0);
  EXPECT_EQ(log->IsEnabled(0, nullptr), E_POINTER);
  EXPECT_EQ(Ops(), OpList{});
}

// The module's log, enabled before the module loads.
class VelkLog : public VelkFake {
 protected:
  void SetUp() override {
    // This has to come before the base SetUp: that loads the module, and the constructor's line,
    // which a test looks for, is written while it loads.
    file_ = EnableLog();
    VelkFake::SetUp();
  }
  std::string file_;
};

TEST_F(VelkLog, TagsAreTheModulesOwnSpellingsAndNamesAreNarrowed) {
  DWORD err = 0;
  ASSERT_EQ(Open(&err, L"DevName"), S_OK);
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  DWORD value = 0;
  Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER)->GetNVRAMValue(id, 1, &value, &err);
  // The driver numbers buttons from 1 and the interface from 0, so button 2 is asked for and
  // logged as button 1.
  fake->button = 2;
  BYTE pressed = 0;
  ASSERT_EQ(Get<IButton>(SLOT_IBUTTON)->GetButtonState(id, 1, &pressed, &err), S_OK);
  Get<ILog>(SLOT_ILOG)->LogString(0, L"from the host");
  Close();
  // Closes the module before the file is read, because the destructor's line is among those
  // expected.
  module->Close();
  const std::string log = ReadFile(file_);
  for (const char* text :
       {"zkvyVelk::Constructor", "+++zkvyVelk::OpenScannerSession(pwszDevName=DevName,dwDevIOType=0)",
        "Session ID is 0x", "---zkvyVelk::GetScannerCababilities", "+++quillon::GetNVRAMValue",
        "Button 1 has been pressed", "from the host", "---zkvyVelk::CloseScannerSession", "zkvyVelk::Destructor"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  // The module's tag spells this name differently, as the list above shows. The usual spelling
  // must not appear, so correcting the tag would fail here.
  EXPECT_EQ(log.find("GetScannerCapabilities"), std::string::npos);
}

TEST_F(VelkLog, ALongDeviceNameIsCutTo199Characters) {
  std::wstring name(300, L'n');
  // Index 198 is the 199th character. The x marks it, so a cut one place earlier or later changes
  // the logged text.
  name[198] = L'x';  // the last character kept
  DWORD err = 0;
  ASSERT_EQ(Open(&err, name.c_str()), S_OK);
  const std::string log = ReadFile(file_);
  // 198 times n and the x make 199 characters. The comma straight after them proves that nothing
  // of the remaining 101 got through.
  const std::string kept = "pwszDevName=" + std::string(198, 'n') + "x,dwDevIOType=0";
  EXPECT_NE(log.find(kept), std::string::npos);
}

}  // namespace
