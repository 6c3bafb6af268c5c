// Preference domains: typing of values, the system fallback and the writers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "scratch.h"
#include "zkfs.h"
#include "zkprefs.h"

namespace {

using zk::plist::Value;
using zk::prefs::Kind;

// Writes preference domains through zk::prefs, reads them back, and checks the kind a value
// answers, whether the user or the system file wins, and when a writer refuses. RootEnvironment
// makes one scratch folder and points ZK_ROOT at it before the tests run. The tests share that
// root and stay apart by the name that domain() builds from the running test. Some write the
// property list files directly, to set up system values or broken contents.
zktest::Scratch* gRoot = nullptr;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new zktest::Scratch();
    ASSERT_FALSE(gRoot->path().empty());
    ::setenv("ZK_ROOT", gRoot->path().c_str(), 1);
  }
  void TearDown() override {
    delete gRoot;
    gRoot = nullptr;
  }
};

// Registering from a namespace-scope initialiser happens before main, so SetUp runs ahead of the
// first test. GoogleTest owns the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Each test gets its own domain, so tests sharing the root never meet.
std::string domain() {
  // This is null outside a running test, so domain() may only be called from a test body.
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string d = std::string("com.zk.test.") + t->test_suite_name() + "." + t->name();
  // Parameterised names contain slashes, and a domain with a slash is refused. "Prefs/PrefsTyping"
  // with "AnswersTheKindAndNumber/Zero" becomes
  // com.zk.test.Prefs_PrefsTyping.AnswersTheKindAndNumber_Zero.
  for (char& c : d)
    if (c == '/') c = '_';
  return d;
}

// Bypasses the zk::prefs writers, as another program would. The path must contain a slash, because
// the part before the last one is created as the folder, and dictBody is inserted unescaped, so it
// must already be valid XML.
bool writeDomain(const std::string& file, const std::string& dictBody) {
  auto slash = file.find_last_of('/');
  if (!zk::detail::makeDirs(file.substr(0, slash), 0755)) return false;
  return zktest::writeText(file, "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
                                     "</dict></plist>\n");
}

struct TypedCase {
  const char* name;
  Value stored;
  Kind kind;
  // Compared only for Number4 and Number8; the other rows carry 0 as a filler.
  int64_t number;
};

class PrefsTyping : public ::testing::TestWithParam<TypedCase> {};

TEST_P(PrefsTyping, AnswersTheKindAndNumber) {
  const TypedCase& c = GetParam();
  ASSERT_TRUE(zk::prefs::setValue(domain(), "Key", c.stored));
  zk::prefs::Value v = zk::prefs::copyValue(domain(), "Key");
  EXPECT_EQ(v.kind, c.kind);
  // kindOf does its own lookup and must agree with copyValue.
  EXPECT_EQ(zk::prefs::kindOf(domain(), "Key"), c.kind);
  if (c.kind == Kind::Number4 || c.kind == Kind::Number8) {
    EXPECT_EQ(v.number, c.number);
  }
}

Value nonEmptyArray() {
  Value a = Value::array();
  a.asArray()->push_back(Value::integer(1));
  return a;
}

// Integers that fit 32 bits answer Number4 and wider ones Number8: 0x80000040 is 2147483712, just
// above INT32_MAX. Reals answer Number8 even when small and whole. Their number is cut toward zero
// (-3.9 gives -3), clamped to the int64_t limits when too large, and 0 for NaN.
INSTANTIATE_TEST_SUITE_P(
    Prefs, PrefsTyping,
    ::testing::Values(
        TypedCase{"Zero", Value::integer(0), Kind::Number4, 0},
        TypedCase{"Int32Max", Value::integer(INT32_MAX), Kind::Number4, INT32_MAX},
        TypedCase{"Int32Min", Value::integer(INT32_MIN), Kind::Number4, INT32_MIN},
        TypedCase{"AboveInt32", Value::integer(int64_t(INT32_MAX) + 1), Kind::Number8, int64_t(INT32_MAX) + 1},
        TypedCase{"BelowInt32", Value::integer(int64_t(INT32_MIN) - 1), Kind::Number8, int64_t(INT32_MIN) - 1},
        TypedCase{"ErrorLevelMask", Value::integer(0x80000040), Kind::Number8, 0x80000040},
        TypedCase{"Int64Max", Value::integer(INT64_MAX), Kind::Number8, INT64_MAX},
        TypedCase{"RealPositive", Value::real(3.9), Kind::Number8, 3},
        TypedCase{"RealNegative", Value::real(-3.9), Kind::Number8, -3},
        TypedCase{"RealSmallWhole", Value::real(16.0), Kind::Number8, 16},
        TypedCase{"RealHuge", Value::real(1e300), Kind::Number8, INT64_MAX},
        TypedCase{"RealHugeNegative", Value::real(-1e300), Kind::Number8, INT64_MIN},
        TypedCase{"RealInfinite", Value::real(INFINITY), Kind::Number8, INT64_MAX},
        TypedCase{"RealNan", Value::real(NAN), Kind::Number8, 0},
        TypedCase{"Data", Value::data({1, 2}), Kind::Other, 0},
        TypedCase{"Date", Value::date(0), Kind::Other, 0},
        TypedCase{"Array", nonEmptyArray(), Kind::Other, 0},
        TypedCase{"Dict", Value::dict(), Kind::Other, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prefs, StringsAndBooleansKeepTheirValues) {
  ASSERT_TRUE(zk::prefs::setString(domain(), "LogFile", "/var/tmp/grüße.log"));
  ASSERT_TRUE(zk::prefs::setBoolean(domain(), "On", true));
  ASSERT_TRUE(zk::prefs::setBoolean(domain(), "Off", false));
  // This is 2 to the power 32, whose low 32 bits are all zero, so a value cut to 32 bits would
  // read back as 0.
  ASSERT_TRUE(zk::prefs::setNumber(domain(), "Big", 0x100000000ll));
  auto s = zk::prefs::copyValue(domain(), "LogFile");
  EXPECT_EQ(s.kind, Kind::String);
  EXPECT_EQ(s.string, "/var/tmp/grüße.log");
  auto on = zk::prefs::copyValue(domain(), "On");
  EXPECT_EQ(on.kind, Kind::Boolean);
  EXPECT_TRUE(on.boolean);
  auto off = zk::prefs::copyValue(domain(), "Off");
  EXPECT_EQ(off.kind, Kind::Boolean);
  EXPECT_FALSE(off.boolean);
  auto big = zk::prefs::copyValue(domain(), "Big");
  EXPECT_EQ(big.kind, Kind::Number8);
  EXPECT_EQ(big.number, 0x100000000ll);
  EXPECT_EQ(zk::prefs::userFilePath(domain()), zk::userPreferencesDir() + "/" + domain() + ".plist");
}

TEST(Prefs, MissingKeysAndDomainsAnswerMissing) {
  EXPECT_EQ(zk::prefs::kindOf(domain(), "Nothing"), Kind::Missing);
  // The first lookup ran with no file at all; this write creates one, so the next lookup tests a
  // missing key in an existing file.
  ASSERT_TRUE(zk::prefs::setNumber(domain(), "Present", 1));
  EXPECT_EQ(zk::prefs::kindOf(domain(), "Nothing"), Kind::Missing);
  EXPECT_EQ(zk::prefs::kindOf(domain(), "present"), Kind::Missing);  // keys are case-sensitive
}

TEST(Prefs, SystemFileAnswersWhatTheUserFileLacks) {
  ASSERT_TRUE(writeDomain(zk::prefs::systemFilePath(domain()),
                          "<key>LogLevel</key><integer>7</integer><key>LogFile</key><string>sys</string>"));
  EXPECT_EQ(zk::prefs::copyValue(domain(), "LogLevel").number, 7);  // no user file at all
  ASSERT_TRUE(zk::prefs::setString(domain(), "LogFile", "user"));
  EXPECT_EQ(zk::prefs::copyValue(domain(), "LogFile").string, "user");  // the user wins
  EXPECT_EQ(zk::prefs::copyValue(domain(), "LogLevel").number, 7);     // the system fills in
  // Removal touches the user file only, so the system value shows through again.
  ASSERT_TRUE(zk::prefs::removeKey(domain(), "LogFile"));
  EXPECT_EQ(zk::prefs::copyValue(domain(), "LogFile").string, "sys");
}

TEST(Prefs, AMalformedUserFileLeavesTheSystemFileAndIsNotOverwritten) {
  ASSERT_TRUE(writeDomain(zk::prefs::systemFilePath(domain()), "<key>K</key><true/>"));
  const std::string user = zk::prefs::userFilePath(domain());
  ASSERT_TRUE(zk::detail::makeDirs(zk::userPreferencesDir(), 0755));
  // The text breaks off inside the dict, so it does not parse. Lookups then fall through to the
  // system file, where K is a boolean.
  ASSERT_TRUE(zktest::writeText(user, "<plist><dict><key>K</key>"));
  EXPECT_EQ(zk::prefs::kindOf(domain(), "K"), Kind::Boolean);
  // A writer has to keep the keys already in the file, and it cannot do so when the file does not
  // parse, so it refuses and leaves the bytes as they were.
  EXPECT_FALSE(zk::prefs::setNumber(domain(), "Other", 1));
  EXPECT_FALSE(zk::prefs::removeKey(domain(), "K"));
  EXPECT_EQ(zktest::readText(user), "<plist><dict><key>K</key>");
  ASSERT_TRUE(zktest::writeText(user, "<plist><array/></plist>"));  // a top level that is no dict
  EXPECT_EQ(zk::prefs::kindOf(domain(), "K"), Kind::Boolean);
  EXPECT_FALSE(zk::prefs::setNumber(domain(), "Other", 1));
}

TEST(Prefs, EveryLookupReadsTheFile) {
  ASSERT_TRUE(zk::prefs::setNumber(domain(), "N", 1));
  EXPECT_EQ(zk::prefs::copyValue(domain(), "N").number, 1);
  // Replaces the file behind the back of zk::prefs; a value remembered from the lookup above would
  // still answer 1.
  ASSERT_TRUE(writeDomain(zk::prefs::userFilePath(domain()), "<key>N</key><integer>2</integer>"));
  EXPECT_EQ(zk::prefs::copyValue(domain(), "N").number, 2);
  ASSERT_TRUE(zk::prefs::removeKey(domain(), "N"));
  EXPECT_EQ(zk::prefs::kindOf(domain(), "N"), Kind::Missing);
  EXPECT_TRUE(zk::prefs::removeKey(domain(), "N"));  // already gone
}

TEST(Prefs, WritersKeepOtherKeysAndWriteAReadablePropertyList) {
  ASSERT_TRUE(zk::prefs::setNumber(domain(), "A", 1));
  ASSERT_TRUE(zk::prefs::setString(domain(), "B", "two"));
  // Setting A again replaces its value, so the key list below holds A once, and B survives the
  // rewrite.
  ASSERT_TRUE(zk::prefs::setNumber(domain(), "A", 3));
  auto r = zk::plist::parseFile(zk::prefs::userFilePath(domain()));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.asDict()->keys(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*r.value.asDict()->get("A").asInteger(), 3);
  // A default-constructed Value has no stored form, and setValue reports that as failure.
  EXPECT_FALSE(zk::prefs::setValue(domain(), "None", Value()));
}

class PrefsBadDomain : public ::testing::TestWithParam<std::string> {};

TEST_P(PrefsBadDomain, IsNeitherReadNorWritten) {
  const std::string& d = GetParam();
  // An empty path is the answer for a refused domain; lookups report Missing and writers return
  // false.
  EXPECT_EQ(zk::prefs::userFilePath(d), "");
  EXPECT_EQ(zk::prefs::systemFilePath(d), "");
  EXPECT_EQ(zk::prefs::kindOf(d, "K"), Kind::Missing);
  EXPECT_FALSE(zk::prefs::setNumber(d, "K", 1));
  EXPECT_FALSE(zk::prefs::removeKey(d, "K"));
}

// The explicit length 5 keeps the embedded zero byte; built from the bare literal, the string
// would end at "nul" and be an ordinary name.
INSTANTIATE_TEST_SUITE_P(Prefs, PrefsBadDomain,
                         ::testing::Values("", ".", "..", "../escape", "a/b", std::string("nul\0x", 5)));

TEST(Prefs, ADomainCalledLikeAParentStaysInsideTheFolder) {
  // "..x" is an odd but harmless file name: it stays in the preference folder.
  ASSERT_TRUE(zk::prefs::setNumber("..x", "K", 5));
  // Only a whole ".." component climbs a folder, and here the component is "..x.plist".
  EXPECT_EQ(zk::prefs::userFilePath("..x"), zk::userPreferencesDir() + "/..x.plist");
  EXPECT_EQ(zk::prefs::copyValue("..x", "K").number, 5);
}

}  // namespace
