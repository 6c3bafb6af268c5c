// The shell module loaded by path, as the host loads a device module: its
// interface table, the feeder chain, the process-wide session, and two
// modules (current and older library edition) side by side in one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EntryPoints.h"
#include "Quillon.h"
#include "TestEnv.h"
#include "zkbundle.h"
#include "zkprefs.h"

namespace {

// Keeps the bundle together with the entry points looked up in it, because those addresses lead
// into the bundle's code. An entry point stays null when loading failed.
struct Module {
  std::shared_ptr<zk::Bundle> bundle;
  PFN_SetProductID setProductID = nullptr;
  PFN_OpenMacQuillon open = nullptr;
  PFN_CloseMacQuillon close = nullptr;
};

// Loads a module the way the host does: the bundle by path, then the three
// entry points by name.
Module Load(const std::string& name) {
  Module m;
  m.bundle = zk::Bundle::open(std::string(ZK_BUNDLE_DIR) + "/" + name + ".bundle");
  // The null test has to come first, since load() is called on the object.
  if (m.bundle == nullptr || !m.bundle->load()) {
    // ADD_FAILURE records the failure and goes on; the ASSERT macros cannot be used in a function
    // that returns a value. The caller gets a Module with null entry points and has to cope with
    // them.
    ADD_FAILURE() << "cannot load " << name << (m.bundle ? ": " + m.bundle->lastError() : std::string());
    return m;
  }
  // The lookup goes by exact symbol name and returns an untyped address, so the cast is the only
  // link to the signature: a changed entry point must be changed in its PFN type as well.
  m.setProductID = reinterpret_cast<PFN_SetProductID>(m.bundle->function("SetProductID"));
  m.open = reinterpret_cast<PFN_OpenMacQuillon>(m.bundle->function("OpenMacQuillon"));
  m.close = reinterpret_cast<PFN_CloseMacQuillon>(m.bundle->function("CloseMacQuillon"));
  EXPECT_NE(m.setProductID, nullptr);
  EXPECT_NE(m.open, nullptr);
  EXPECT_NE(m.close, nullptr);
  return m;
}

// One loaded module with its table handed out.
struct Host {
  // Opened in the constructor, but there is no destructor that calls close(): a test that needs
  // the scanner destroyed must call module.close() itself.
  Module module;
  InterfaceTable table{};

  // If loading failed, the table stays zeroed and the test goes on with a failure already
  // recorded.
  explicit Host(const char* name = "shellmodule") : module(Load(name)) {
    if (module.open != nullptr) {
      EXPECT_EQ(module.open(&table), 1);
    }
  }
  IScanner* scanner() const { return QuillonSlot<IScanner>(table, SLOT_ISCANNER); }
  IHWProperty* props() const { return QuillonSlot<IHWProperty>(table, SLOT_IHWPROPERTY); }

  // Reads a numeric property, which is how these tests look at counters inside the module. The
  // result and the error code must agree: S_OK goes with 0, E_FAIL with anything else. A caller
  // that expects an error passes a pointer to receive it.
  DWORD Value(const wchar_t* name, DWORD* error = nullptr) const {
    // The odd starting value makes an answer that was never written stand out from real counts
    // such as 0 or 1.
    DWORD value = 0xDEADDEAD, err = 0;
    const HRESULT hr = props()->GetHWPropValue(0, name, &value, &err);
    EXPECT_EQ(hr, err == 0 ? S_OK : E_FAIL);
    if (error != nullptr) *error = err;
    return value;
  }
  std::string Text(const wchar_t* name) const {
    wchar_t* value = nullptr;
    DWORD err = 0;
    // A failure comes back as text, so a comparison with an expected name fails and shows the
    // error code in its message.
    if (props()->GetHWPropString(0, name, &value, &err) != S_OK) return "<error " + std::to_string(err) + ">";
    std::string out;
    // Keeps the low part of each wide character, which is enough for the plain ASCII names used
    // here.
    for (const wchar_t* p = value; *p != 0; ++p) out.push_back(static_cast<char>(*p));
    // The module hands over ownership of the string, and it has to be released with free(), after
    // the copy above is complete.
    std::free(value);
    return out;
  }
  DWORD Open(const wchar_t* name = L"shell device") const {
    // The error starts as 0xFFFF so that the check for 0 below proves that a successful open
    // writes it.
    DWORD id = 0, err = 0xFFFF;
    EXPECT_EQ(scanner()->OpenScannerSession(name, 0, &id, &err), S_OK);
    EXPECT_EQ(err, 0u);
    return id;
  }
  // Checks nothing itself, unlike Open(), so that callers can test the result and the error code
  // on their own.
  HRESULT Close(DWORD id, DWORD* err) const { return scanner()->CloseScannerSession(id, err); }
};

TEST(CommonModule, ExportsOnlyTheThreeEntryPoints) {
  for (const char* name : {"shellmodule", "shellmodule_legacy"}) {
    Module m = Load(name);
    ASSERT_NE(m.bundle, nullptr);
    // Both modules carry their own copy of these. If they were exported, the dynamic loader could
    // bind one module's references to the other's copy and mix the editions.
    for (const char* hidden : {"ErrorTable", "QuillonErrorName", "QuillonCustomHRESULTName"}) {
      EXPECT_EQ(m.bundle->function(hidden), nullptr) << name << ": " << hidden;
    }
  }
}

TEST(CommonModule, PublishesOneChainPointerAndNullsEveryOtherSlot) {
  Host host;
  void* chain = host.table.pInterface[SLOT_IADF4];
  ASSERT_NE(chain, nullptr);
  // One address can serve four slots because each feeder interface extends the one before it, so
  // the IADF4 table begins with the operations of its bases.
  for (int slot : {SLOT_IADF, SLOT_IADF2, SLOT_IADF3}) EXPECT_EQ(host.table.pInterface[slot], chain) << slot;
  EXPECT_NE(host.table.pInterface[SLOT_ISCANNER], nullptr);
  EXPECT_NE(host.table.pInterface[SLOT_IHWPROPERTY], nullptr);
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    switch (slot) {
      // The six published slots, already checked above. The continue belongs to the for loop, not
      // to the switch.
      case SLOT_ISCANNER: case SLOT_IADF: case SLOT_IADF2: case SLOT_IHWPROPERTY: case SLOT_IADF3: case SLOT_IADF4:
        continue;
      default:
        // includes slot 45, which the module's own table filled
        EXPECT_EQ(host.table.pInterface[slot], nullptr) << slot;
    }
  }
}

TEST(CommonModule, ChainPointerServesEveryBaseSlot) {
  Host host;
  // Feeder operations need an open session; without one they fail with QERR_INVALID_SESSION. The
  // calls below pass 0 as the session id and still expect success.
  host.Open();
  IADF* adf = QuillonSlot<IADF>(host.table, SLOT_IADF);
  IADF2* adf2 = QuillonSlot<IADF2>(host.table, SLOT_IADF2);
  IADF3* adf3 = QuillonSlot<IADF3>(host.table, SLOT_IADF3);
  IADF4* adf4 = QuillonSlot<IADF4>(host.table, SLOT_IADF4);
  BYTE ready = 0;
  DWORD err = 0, length = 0;
  ADF_CAPABILITIES caps;
  ADF4_CAPABILITIES caps4;
  // Pairs a call through one interface with the slot number that the device should then report as
  // its last feeder operation.
  struct Call {
    const char* what;
    std::function<HRESULT()> call;
    DWORD slot;
  } calls[] = {
      {"IADF slot 2 via IADF", [&] { return adf->ADFIsReady(0, &ready, &err); }, 2},
      {"IADF slot 2 via IADF4", [&] { return adf4->ADFIsReady(0, &ready, &err); }, 2},
      {"IADF slot 1 via IADF3", [&] { return adf3->ADFPaperFeed(0, &err); }, 1},
      {"IADF2 slot 6 via IADF2", [&] { return adf2->ADF2PaperFeed(0, &length, &err); }, 6},
      {"IADF2 slot 4 via IADF4", [&] { return adf4->SetADFOptions(0, Q_ADF_DUPLEX, &err); }, 4},
      {"IADF3 slot 11 via IADF4", [&] { return adf4->ADFEndJob(0, &err); }, 11},
      {"IADF slot 0 via IADF4", [&] { return adf4->GetADFCapabilities(0, &caps, &err); }, 0},
      {"IADF4 slot 12", [&] { return adf4->GetADF4Capabilities(0, &caps4, &err); }, 12},
      {"IADF4 slot 20", [&] { return adf4->GetADFExtendedErrorInfo(0, &err); }, 20},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(c.call(), S_OK) << c.what;
    // Read directly after each call, because the next one overwrites the value. ADFIsReady must
    // report 2 through IADF and through IADF4 alike, which shows that both reach the same entry.
    EXPECT_EQ(host.Value(L"LastADFOp"), c.slot) << c.what;
  }
  // The slot numbers show only which operation ran; these two lines show that its output also
  // reached the caller's variables.
  EXPECT_EQ(ready, 1);
  EXPECT_STREQ(caps.Model.szModelNumber, "shell ADF");
}

TEST(CommonModule, SessionIsCountedAndItsEngineLivesUntilTheLastClose) {
  Host host;
  const DWORD first = host.Open(L"device A");
  // The second name has no effect: the session already exists, so the open raises the count to 2
  // and the name stays "device A".
  const DWORD second = host.Open(L"device B");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first) << "the id is the one session's address";
  EXPECT_EQ(host.Value(L"ReferenceCount"), 2u);
  EXPECT_EQ(host.Value(L"LiveEngines"), 1u) << "only the first open creates the engine";
  EXPECT_EQ(host.Text(L"SessionName"), "device A");

  DWORD err = 0xFFFF;
  // The first of two closes only lowers the count from 2 to 1; the engine and the name survive.
  EXPECT_EQ(host.Close(first, &err), S_OK);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(host.Value(L"ReferenceCount"), 1u);
  EXPECT_EQ(host.Value(L"LiveEngines"), 1u);
  EXPECT_EQ(host.Text(L"SessionName"), "device A");

  // The count reaches 0 here and the engine goes with it. The same id serves for both closes.
  EXPECT_EQ(host.Close(first, &err), S_OK);
  EXPECT_EQ(host.Value(L"LiveEngines"), 0u);
  DWORD valueErr = 0;
  // Only the error matters. ReferenceCount belongs to the session and cannot be read without one,
  // while LiveEngines above still answers.
  host.Value(L"ReferenceCount", &valueErr);
  EXPECT_EQ(valueErr, QERR_INVALID_SESSION);
}

TEST(CommonModule, AfterTheLastCloseOnlyOpenSucceeds) {
  Host host;
  DWORD err = 0;
  const DWORD id = host.Open();
  ASSERT_EQ(host.Close(id, &err), S_OK);

  // Taken after the last close on purpose of the test: interface pointers outlive the session, and
  // their operations report the missing session through the error code.
  IADF4* adf4 = QuillonSlot<IADF4>(host.table, SLOT_IADF4);
  BYTE ready = 0;
  struct Call {
    const char* what;
    std::function<HRESULT(DWORD*)> call;
  } calls[] = {
      {"CloseScannerSession", [&](DWORD* e) { return host.scanner()->CloseScannerSession(id, e); }},
      {"LockScanner", [&](DWORD* e) { return host.scanner()->LockScanner(id, 0, 0, e); }},
      {"StartScan", [&](DWORD* e) { return host.scanner()->StartScan(id, e); }},
      {"ADFIsReady", [&](DWORD* e) { return adf4->ADFIsReady(id, &ready, e); }},
      {"ADFLampOff", [&](DWORD* e) { return adf4->ADFLampOff(id, e); }},
  };
  for (const Call& c : calls) {
    // Reset before each call, so that the code checked below must come from this call and not from
    // the one before.
    err = 0;
    EXPECT_EQ(c.call(&err), E_FAIL) << c.what;
    EXPECT_EQ(err, QERR_INVALID_SESSION) << c.what;
  }

  // A new open starts afresh with count 1 and a new engine.
  host.Open(L"again");
  // A count of 1 and the new name show that nothing of the closed session is carried over.
  EXPECT_EQ(host.Value(L"ReferenceCount"), 1u);
  EXPECT_EQ(host.Value(L"LiveEngines"), 1u);
  EXPECT_EQ(host.Text(L"SessionName"), "again");
}

TEST(CommonModule, MissingPointersGiveEPointerAndWriteNothing) {
  Host host;
  // Recognisable values that must still be there after the refused calls.
  DWORD id = 0x1234;
  DWORD err = 0x5678;
  EXPECT_EQ(host.scanner()->OpenScannerSession(L"x", 0, &id, nullptr), E_POINTER);
  // The error pointer is valid here, yet err keeps 0x5678: E_POINTER comes without an error code.
  EXPECT_EQ(host.scanner()->OpenScannerSession(L"x", 0, nullptr, &err), E_POINTER);
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(err, 0x5678u);
  EXPECT_EQ(host.scanner()->CloseScannerSession(0, nullptr), E_POINTER);
  DWORD sessionErr = 0;
  // The refused opens must not have started a session either, so the count has to be unavailable.
  host.Value(L"ReferenceCount", &sessionErr);
  EXPECT_EQ(sessionErr, QERR_INVALID_SESSION) << "no session was opened";
}

TEST(CommonModule, ProductIdReachesTheScannerAtOpen) {
  // Uses Load() and not Host, because Host opens the module in its constructor and the product id
  // must be set before that.
  Module m = Load("shellmodule");
  EXPECT_EQ(m.setProductID(0x1605), 0x1605);
  InterfaceTable t{};
  ASSERT_EQ(m.open(&t), 1);
  IHWProperty* props = QuillonSlot<IHWProperty>(t, SLOT_IHWPROPERTY);
  DWORD value = 0, err = 0;
  ASSERT_EQ(props->GetHWPropValue(0, L"ProductID", &value, &err), S_OK);
  EXPECT_EQ(value, 0x1605u);
  // The scanner keeps the id it got when it was created, so this call does not change what the
  // property reports.
  m.setProductID(0x2000);
  ASSERT_EQ(props->GetHWPropValue(0, L"ProductID", &value, &err), S_OK);
  EXPECT_EQ(value, 0x1605u) << "a later id waits for the next open";
  EXPECT_EQ(m.close(), 1);
}

TEST(CommonModule, CloseMacQuillonDestroysTheScannerAndMayRepeat) {
  Host host;
  EXPECT_EQ(host.Value(L"LiveScanners"), 1u);
  EXPECT_EQ(host.module.close(), 1);
  // The second close finds no scanner left and still reports success.
  EXPECT_EQ(host.module.close(), 1);
  // A fresh table is needed: the pointers in host.table belong to the destroyed scanner and must
  // not be used again.
  InterfaceTable t{};
  ASSERT_EQ(host.module.open(&t), 1);
  DWORD live = 0, err = 0;
  QuillonSlot<IHWProperty>(t, SLOT_IHWPROPERTY)->GetHWPropValue(0, L"LiveScanners", &live, &err);
  EXPECT_EQ(live, 1u) << "the first scanner was destroyed";
}

// Kept reachable on purpose: the replaced scanner is never destroyed.
void* g_replacedScanner = nullptr;

TEST(CommonModule, SecondOpenWithoutCloseKeepsTheFirstScannerAlive) {
  Host host;
  g_replacedScanner = host.table.pInterface[SLOT_ISCANNER];
  InterfaceTable second{};
  ASSERT_EQ(host.module.open(&second), 1);
  // Each open makes a new scanner, so the second table holds another address.
  EXPECT_NE(second.pInterface[SLOT_ISCANNER], g_replacedScanner);
  DWORD live = 0, err = 0;
  QuillonSlot<IHWProperty>(second, SLOT_IHWPROPERTY)->GetHWPropValue(0, L"LiveScanners", &live, &err);
  // Opening again does not destroy the earlier scanner, so both count as live.
  EXPECT_EQ(live, 2u);
  EXPECT_EQ(host.module.close(), 1);
  ASSERT_EQ(host.module.open(&second), 1);
  QuillonSlot<IHWProperty>(second, SLOT_IHWPROPERTY)->GetHWPropValue(0, L"LiveScanners", &live, &err);
  // One scanner is left over from the first open and one is new. Had the close destroyed both, the
  // count would be 1; had it destroyed none, 3.
  EXPECT_EQ(live, 2u) << "only the newer scanner was destroyed";
}

TEST(CommonTwoModules, KeepTheirSessionsAndEditionsApart) {
  Host current("shellmodule");
  Host legacy("shellmodule_legacy");
  // Different addresses prove that two separate images are loaded. With one shared image the
  // checks below would look at a single session.
  ASSERT_NE(reinterpret_cast<void*>(current.module.open), reinterpret_cast<void*>(legacy.module.open));

  const DWORD a = current.Open(L"current device");
  const DWORD b = legacy.Open(L"legacy device");
  EXPECT_NE(a, b);
  // Raises the count of the current module to 2; the older one must stay at 1.
  current.Open();
  EXPECT_EQ(current.Value(L"ReferenceCount"), 2u);
  EXPECT_EQ(legacy.Value(L"ReferenceCount"), 1u);
  EXPECT_EQ(current.Text(L"SessionName"), "current device");
  EXPECT_EQ(legacy.Text(L"SessionName"), "legacy device");

  DWORD err = 0;
  // Ends the only session of the older module. Its engine goes, while the current module keeps its
  // engine and both references.
  legacy.Close(b, &err);
  EXPECT_EQ(legacy.Value(L"LiveEngines"), 0u);
  EXPECT_EQ(current.Value(L"LiveEngines"), 1u);
  EXPECT_EQ(current.Value(L"ReferenceCount"), 2u);

  // Each module answers from the error table it was built with: 109 has a different name in each,
  // and 18 is named in the current edition only.
  EXPECT_EQ(current.Text(L"ErrorName109"), "QERR_ADF_MPD");
  EXPECT_EQ(legacy.Text(L"ErrorName109"), "QERR_ADF_DPD");
  EXPECT_EQ(current.Text(L"ErrorName18"), "QERR_NET_SOCKET_BUSY");
  EXPECT_EQ(legacy.Text(L"ErrorName18"), "error string not defined");
}

// The lines of a log file that show whose logger wrote them: banners, and
// entry and exit lines cut after the operation name (indentation kept).
std::vector<std::string> LogSkeleton(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A terminator left at the head of a line would count as its first non-blank character and
    // hide the marker.
    std::erase(line, '\0');  // every message ends with the stream terminator
    const size_t mark = line.find_first_not_of(' ');
    if (mark == std::string::npos) continue;
    if (line.compare(mark, 3, "+++") == 0 || line.compare(mark, 3, "---") == 0) {
      // The cut drops the part that varies from run to run. Without " : " in the line, find()
      // gives npos and the whole line is kept.
      out.push_back(line.substr(0, line.find(" : ")));
    } else if (line.rfind("**** PID=", 0) == 0) {
      // The banner's own text holds the process id, so a fixed word takes its place.
      out.push_back("<banner>");
    }
  }
  return out;
}

// Both modules read the same preferences and write to the same file, yet
// each has a logger state of its own: its own banner memory (so its first
// message carries a banner although the other module has just written one),
// its own indentation depth and its own settings singleton.
TEST(CommonTwoModules, KeepTheirLogsApart) {
  const std::string domain = "com.zk.brevix.registry";
  const std::string logFile = qtest::Root().path + "/two-modules.log";
  // The settings are written before either module is loaded, so both find them from the start.
  ASSERT_TRUE(zk::prefs::setNumber(domain, "LogEnabled", 1));
  ASSERT_TRUE(zk::prefs::setNumber(domain, "LogDestination", 1));
  ASSERT_TRUE(zk::prefs::setNumber(domain, "LogLevel", 0x10000002));  // entry and exit lines
  ASSERT_TRUE(zk::prefs::setString(domain, "LogFile", logFile));

  Host current("shellmodule");
  Host legacy("shellmodule_legacy");
  // Starting counts, taken before any session call so that the end of the test can tell whose
  // count has grown.
  const DWORD currentUsers = current.Value(L"LogSettingsUsers");
  const DWORD legacyUsers = legacy.Value(L"LogSettingsUsers");
  EXPECT_GE(currentUsers, 2u) << "the global logger and the scanner";
  EXPECT_GE(legacyUsers, 2u) << "the scanner and its logger";

  // The order of these four calls is the order of the four entry and exit pairs expected below:
  // current open, legacy open, current open, legacy close.
  const DWORD a = current.Open(L"current device");
  const DWORD b = legacy.Open(L"legacy device");
  current.Open();
  DWORD err = 0;
  EXPECT_EQ(legacy.Close(b, &err), S_OK);

  // Read before the current module's two closes at the end, which would add further lines.
  const std::string text = qtest::ReadFile(logFile);
  const std::vector<std::string> expected = {
      "<banner>",  // the current edition's first message
      "+++shellmodule::OpenScannerSession",
      "     ---shellmodule::OpenScannerSession",
      "<banner>",  // the older edition's first message: its own banner memory
      "+++shellmodule::OpenScannerSession",
      "     ---shellmodule::OpenScannerSession",
      "+++shellmodule::OpenScannerSession",  // current again: no banner, depth 0
      "     ---shellmodule::OpenScannerSession",
      "+++shellmodule::CloseScannerSession",
      "     ---shellmodule::CloseScannerSession",
  };
  EXPECT_EQ(LogSkeleton(text), expected) << text;
  EXPECT_NE(text.find(": LogTick(ms): "), std::string::npos) << "the current edition's exit tail";
  EXPECT_NE(text.find(": Elapsed Time = "), std::string::npos) << "the older edition's exit tail";

  // The older edition's scopes each take a settings reference (a logger of
  // their own); none of them reaches the current edition's singleton.
  EXPECT_EQ(current.Value(L"LogSettingsUsers"), currentUsers);
  // More users than at the start, from the open and the close made in between.
  EXPECT_GT(legacy.Value(L"LogSettingsUsers"), legacyUsers);
  // Two closes for the two opens above; after the first, the session is still open.
  EXPECT_EQ(current.Close(a, &err), S_OK);
  EXPECT_EQ(current.Close(a, &err), S_OK);
}

}  // namespace
