// Device-error table, name lookup and custom result names, in the edition
// this executable is built against (QCOMMON_EDITION_LEGACY).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QuillonErrors.h"

namespace {

#if QCOMMON_EDITION_LEGACY
// The prefix gives each build of this source its own suite names: EDITION(ErrorTable) becomes
// CommonLegacyErrorTable here and CommonErrorTable in the other branch, so results of the two
// executables can be told apart.
#define EDITION(name) CommonLegacy##name
#else
#define EDITION(name) Common##name
#endif

// Collects the codes in table order and leaves the end row out, so the size of the result is also
// the index of the end row. The walk has no other bound than QERR_TABLE_END: a table without that
// row would be read past its end.
std::vector<DWORD> TableCodes() {
  std::vector<DWORD> codes;
  for (const ErrorTableEntry* row = ErrorTable; row->dwCode != QERR_TABLE_END; ++row) codes.push_back(row->dwCode);
  return codes;
}

TEST(EDITION(ErrorTable), EndsWithEmptyEndRowAfterEditionRowCount) {
  const std::vector<DWORD> codes = TableCodes();
  EXPECT_EQ(codes.size(), static_cast<size_t>(QCOMMON_EDITION_LEGACY ? 47 : 62));
  // With 47 codes in rows 0 to 46, this reads row 47.
  EXPECT_EQ(ErrorTable[codes.size()].dwCode, QERR_TABLE_END);
  // The end row's name has to be an empty string and not null; EXPECT_STREQ treats the two as
  // different.
  EXPECT_STREQ(ErrorTable[codes.size()].pszName, "");
  // The set drops repeats, so one code listed twice makes it smaller than the vector. Names are
  // looked up by code, and a repeated code would leave one of its rows out of reach.
  EXPECT_EQ(std::set<DWORD>(codes.begin(), codes.end()).size(), codes.size()) << "codes are unique";
}

TEST(EDITION(ErrorTable), KeepsTheLogOrderNotNumericOrder) {
  const std::vector<DWORD> codes = TableCodes();
  // Gives a code's position in the table. An absent code gives codes.size(), one past the last
  // position, so the "+ 1" checks below also fail when the code they look for is absent.
  auto at = [&](DWORD code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  // The order is part of what is tested: 120 comes after 132, then 120, 121 and 200 stand in a
  // row. Sorting the table by number would break this test.
  EXPECT_GT(at(120), at(132));
  EXPECT_EQ(at(121), at(120) + 1);
  EXPECT_EQ(at(200), at(121) + 1);
  // 320 directly follows 300, and 301 directly follows 323, so numeric neighbours 300 and 301 are
  // not neighbours in the table.
  EXPECT_EQ(at(320), at(300) + 1);
  EXPECT_EQ(at(301), at(323) + 1);
#if !QCOMMON_EDITION_LEGACY
  // Checked in this edition alone, because the older one has no name for 140 (see its list of
  // names below).
  EXPECT_EQ(at(120), at(140) + 1);
#endif
}

// One lookup: the code passed in and the exact text expected back.
struct NameCase {
  DWORD code;
  const char* name;
};

// Holds no state. It lets the shared list and the list of one edition run through the same test
// body.
class EDITION(ErrorName) : public ::testing::TestWithParam<NameCase> {};

// One more macro layer, so that the edition's suite name is expanded before
// gtest pastes it.
#define INSTANTIATE_EDITION(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

// gtest accepts only letters, digits and underscores in a parameter's name, and the names must
// differ within one instantiation. The decimal code meets both: 0xFFFFFFFF becomes code4294967295.
std::string CodeName(const ::testing::TestParamInfo<NameCase>& info) {
  return "code" + std::to_string(info.param.code);
}

TEST_P(EDITION(ErrorName), LooksUpByValue) { EXPECT_STREQ(QuillonErrorName(GetParam().code), GetParam().name); }

// Codes that mean the same in both editions. The last four have no row and must give the fallback
// text, not null; 22 and 113 lie just past 21 and 112, which the current edition does name.
INSTANTIATE_EDITION(
    BothEditions, EDITION(ErrorName),
    ::testing::Values(NameCase{0, "none"}, NameCase{1, "QERR_INVALID_SESSION"}, NameCase{10, "QERR_NOT_IMPLEMENTED"},
                      NameCase{17, "QERR_SCANNER_LAMP_FAILED"}, NameCase{108, "QERR_ADF_PICK_FAILED"},
                      NameCase{120, "QERR_DIAG_NO_ADF"}, NameCase{121, "QERR_DIAG_MOVE_FAILED"},
                      NameCase{320, "QERR_BACKING_NOT_REMOVED (TMA)"}, NameCase{323, "QERR_BUSY (TMA)"},
                      NameCase{301, "QERR_XPA_ALIGN_FAILED"}, NameCase{701, "QERR_IMPRINTER_NO_CARTRIDGE"},
                      NameCase{22, "error string not defined"}, NameCase{113, "error string not defined"},
                      NameCase{0xFFFF, "error string not defined"},
                      NameCase{0xFFFFFFFFu, "error string not defined"}), CodeName);

#if QCOMMON_EDITION_LEGACY
// The same nine codes as in the other branch, with this edition's answers. 106 and 107 start with
// DQERR_ here, and that spelling is part of the expected text. The last six have no name in this
// edition and fall back.
INSTANTIATE_EDITION(
    OlderEdition, EDITION(ErrorName),
    ::testing::Values(NameCase{109, "QERR_ADF_DPD"}, NameCase{106, "DQERR_ADF_DUPLEX_PAGE_TOO_SHORT"},
                      NameCase{107, "DQERR_ADF_DUPLEX_PAGE_TOO_LONG"}, NameCase{18, "error string not defined"},
                      NameCase{21, "error string not defined"}, NameCase{110, "error string not defined"},
                      NameCase{112, "error string not defined"}, NameCase{133, "error string not defined"},
                      NameCase{140, "error string not defined"}), CodeName);
#else
// Each of the nine codes has a name here. 109 is the one to watch: it exists in both editions but
// reads MPD here and DPD in the older one.
INSTANTIATE_EDITION(
    CurrentEdition, EDITION(ErrorName),
    ::testing::Values(NameCase{109, "QERR_ADF_MPD"}, NameCase{106, "QERR_ADF_DUPLEX_PAGE_TOO_SHORT"},
                      NameCase{107, "QERR_ADF_DUPLEX_PAGE_TOO_LONG"}, NameCase{18, "QERR_NET_SOCKET_BUSY"},
                      NameCase{21, "QERR_ROTATION_BYTES_EXCEEDED"}, NameCase{110, "QERR_ADF_MPD_SENSOR_FAILED"},
                      NameCase{112, "QERR_ADF_INPUT_TRAY_OVERLOADED"}, NameCase{133, "QERR_JAM_DOOR1"},
                      NameCase{140, "QERR_OPEN_ADF_PLATEN"}), CodeName);
#endif

TEST(EDITION(ErrorTable), FourNamesCarryTheAdapterSuffix) {
  int tma = 0;
  // Walks the table directly because TableCodes() keeps the codes and drops the names.
  for (const ErrorTableEntry* row = ErrorTable; row->dwCode != QERR_TABLE_END; ++row) {
    const std::string name = row->pszName;
    // The suffix is six characters with its leading space. The size check comes first because
    // size() - 6 would wrap round for a shorter name. "QERR_BUSY (TMA)" has 15 characters, so the
    // comparison starts at position 9.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, " (TMA)") == 0) ++tma;
  }
  EXPECT_EQ(tma, 4);
}

TEST(EDITION(CustomHRESULT), NamesAllNineteenAndNothingElse) {
  const HRESULT custom[] = {QUILLON_E_DEVICE_ABORT,
                            QUILLON_E_SNF_REDISCOVERY,
                            QUILLON_E_SNF_REDISCOVERY_NO_DEVICE,
                            QUILLON_E_SNF_REDISCOVERY_NO_NETWORK_DATA,
                            QUILLON_E_SNF_REDISCOVERY_MUTEX,
                            QUILLON_E_SNF_REDISCOVERY_LIBRARY,
                            QUILLON_E_SNF_REDISCOVERY_CCI,
                            QUILLON_E_SCONF_REJECTED,
                            QUILLON_E_SCONF_REDISCOVERY_BADNAME,
                            QUILLON_E_SCONF_SCL_ERROR,
                            QUILLON_E_SCONF_BUSY,
                            QUILLON_E_BDR_GENERAL,
                            QUILLON_E_BDR_JPEG,
                            QUILLON_E_BDR_REALIGNMENT,
                            QUILLON_E_BDR_IP,
                            QUILLON_E_LAMP_FLATBED,
                            QUILLON_E_LAMP_ADF,
                            QUILLON_E_LAMP_TMA,
                            QUILLON_E_SCONF_FIREWALL};
  std::set<std::string> names;
  for (HRESULT hr : custom) {
    const char* name = QuillonCustomHRESULTName(hr);
    // Must be an ASSERT: the next line builds a std::string from the pointer, which is undefined
    // for null.
    ASSERT_NE(name, nullptr) << std::hex << static_cast<DWORD>(hr);
    names.insert(name);
  }
  // The set merges equal names, so two results that share one name would leave fewer than 19
  // entries.
  EXPECT_EQ(names.size(), 19u);
  // These two lines tie names to literal numbers; the loop above uses the symbols and would not
  // notice a changed value.
  EXPECT_STREQ(QuillonCustomHRESULTName(static_cast<HRESULT>(0x80040222u)), "QUILLON_E_SCONF_FIREWALL");
  EXPECT_STREQ(QuillonCustomHRESULTName(static_cast<HRESULT>(0x8004000Au)), "QUILLON_E_SNF_REDISCOVERY");
}

TEST(EDITION(CustomHRESULT), LogAppendsNameInParenthesesOrNothing) {
  struct Case {
    HRESULT hr;
    const char* appended;
  } cases[] = {
      {QUILLON_E_LAMP_TMA, " (QUILLON_E_LAMP_TMA)"},
      {QUILLON_E_DEVICE_ABORT, " (QUILLON_E_DEVICE_ABORT)"},
      {S_OK, ""},
      {E_FAIL, ""},
      {E_POINTER, ""},
      {static_cast<HRESULT>(0x80040001u), ""},
      {static_cast<HRESULT>(0x80040049u), ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The leading "x" shows that the logger adds to the stream and keeps what is there. For S_OK
    // the stream must still read just "x".
    out << "x";
    LogCustomHRESULT(out, c.hr);
    EXPECT_EQ(out.str(), std::string("x") + c.appended) << std::hex << static_cast<DWORD>(c.hr);
  }
}

TEST(EDITION(ResultCodes), AreThirtyTwoBitAndNegativeOnFailure) {
  // The width decides the sign: 0x80000008 is negative in 32 bits but would be a positive number
  // in a 64-bit long.
  static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4);
  // These values differ from the 0x80004003 and 0x80004005 that the Windows headers give these
  // names, so results should be compared with the symbols and not with literals known from
  // Windows.
  EXPECT_EQ(static_cast<DWORD>(E_POINTER), 0x80000005u);
  EXPECT_EQ(static_cast<DWORD>(E_FAIL), 0x80000008u);
  EXPECT_EQ(S_OK, 0);
  EXPECT_LT(E_FAIL, 0) << "the result logger treats negative results as errors";
  EXPECT_LT(E_POINTER, 0);
}

}  // namespace
