// Property lists: values, the writer, the reader and hostile documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <dirent.h>

#include <atomic>
#include <random>
#include <thread>

#include "scratch.h"
#include "zkplist.h"

namespace {

using zk::plist::Kind;
using zk::plist::Value;

// For documents that should be accepted. A failure is recorded with the reason and the text, but
// the test goes on with whatever value came back.
Value parsed(const std::string& xml) {
  auto r = zk::plist::parse(xml);
  EXPECT_TRUE(r.ok()) << r.error << "\n" << xml;
  return r.value;
}

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Writes, reads back and compares. The result is empty on success and otherwise says which step
// failed, so that comparing it with "" prints the reason.
std::string roundTrip(const Value& v, std::string* xml = nullptr) {
  std::string err;
  auto bytes = zk::plist::serialise(v, &err);
  if (!bytes) return "serialise failed: " + err;
  if (xml) *xml = *bytes;
  auto r = zk::plist::parse(*bytes);
  if (!r.ok()) return "parse failed: " + r.error;
  return r.value == v ? "" : "differs:\n" + *bytes;
}

// ---------------------------------------------------------------- values

TEST(PlistValue, ContainersAreSharedByReference) {
  Value d = Value::dict();
  // Copying a Value copies the reference to the container, so a change through alias shows in d.
  // Only deepCopy separates the two.
  Value alias = d;  // same dict
  alias.asDict()->set("k", Value::integer(1));
  EXPECT_EQ(d.asDict()->size(), 1u);
  Value copy = d.deepCopy();
  copy.asDict()->set("k", Value::integer(2));
  EXPECT_EQ(*d.asDict()->get("k").asInteger(), 1);
  EXPECT_NE(copy, d);
  // Compares the container pointers: the copy must be a separate object, not merely hold other
  // contents.
  EXPECT_NE(copy.asDict(), d.asDict());
}

TEST(PlistValue, DictKeepsInsertionOrderAndReplacesInPlace) {
  zk::plist::Dict d;
  for (const char* k : {"zeta", "alpha", "mid"}) d.set(k, Value(k));
  // Setting a key that exists changes its value but not its position.
  d.set("alpha", Value::integer(9));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_TRUE(d.remove("zeta"));
  EXPECT_FALSE(d.remove("zeta"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"alpha", "mid"}));
  EXPECT_EQ(*d.find("alpha")->asInteger(), 9);
  EXPECT_EQ(*d.get("mid").asString(), "mid");  // index still right after the removal
  // A missing key gives a none value and not an error.
  EXPECT_TRUE(d.get("zeta").isNone());
}

TEST(PlistValue, EqualityIsDeepKindStrictAndOrderFreeForDicts) {
  // The same content as the next document, but with the keys in another order and 1 in place of
  // 1.0.
  Value a = parsed(doc("<dict><key>x</key><integer>1</integer><key>y</key><array><real>1</real></array></dict>"));
  Value b = parsed(doc("<dict><key>y</key><array><real>1.0</real></array><key>x</key><integer>1</integer></dict>"));
  EXPECT_EQ(a, b);
  EXPECT_NE(Value::integer(1), Value::real(1.0));
  EXPECT_NE(Value::integer(1), Value::boolean(true));
  // Ordinary floating-point comparison says NaN differs from itself. Equality here treats it as
  // equal, or a NaN could never pass a round trip.
  EXPECT_EQ(Value::real(std::nan("")), Value::real(std::nan("")));
}

// ---------------------------------------------------------------- round trips

TEST(PlistRoundTrip, EveryKindReadsBackEqual) {
  Value inner = Value::array();
  inner.asArray()->push_back(Value("nested"));
  inner.asArray()->push_back(Value::dict());
  inner.asArray()->push_back(Value::array());
  // Text with blanks, line ends and markup must survive exactly; a bare carriage return would be
  // changed to a line feed by an XML reader. The integers cover both ends of the 64-bit range, and
  // the last two dates are the first second of year 0 and the last of 9999.
  const std::vector<Value> cases = {
      Value("plain"), Value(""), Value(" \t\n "), Value("  spaced  \n\tlines\n"), Value("<&>\"' ]]> \r\n crlf"),
      Value("grüße ☃ 𝄞"), Value::integer(0), Value::integer(-1), Value::integer(INT64_MAX),
      Value::integer(INT64_MIN), Value::real(0.1), Value::real(-2.5e-300), Value::real(1e300),
      Value::real(INFINITY), Value::real(-INFINITY), Value::real(std::nan("")), Value::boolean(true),
      Value::boolean(false), Value::data({}), Value::data({0, 1, 2, 0xFF}),
      Value::data(zk::plist::Data(200, 0x5A)), Value::date(0), Value::date(-1), Value::date(951782400.0),
      Value::date(1.5), Value::date(-62167219200.0), Value::date(253402300799.0), inner, Value(),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(roundTrip(cases[i]), "") << "case " << i;
    Value wrapped = Value::dict();
    wrapped.asDict()->set("k", cases[i]);
    // The writer refuses none inside a container, so it is tried only at the top level.
    if (!cases[i].isNone()) {
      EXPECT_EQ(roundTrip(wrapped), "") << "case " << i << " in a dict";
    }
  }
}

TEST(PlistRoundTrip, WriterFormAndDocumentOrder) {
  // The keys are set as b, a, when, out of alphabetical order, to show that the writer does not
  // sort them.
  Value root = Value::dict();
  root.asDict()->set("b", Value::integer(2));
  root.asDict()->set("a", Value::boolean(true));
  // The added quarter second has an exact binary form, so the fraction prints as .25 without
  // rounding noise.
  root.asDict()->set("when", Value::date(951782400.25));
  std::string xml;
  ASSERT_EQ(roundTrip(root, &xml), "");
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>b</key>\n\t<integer>2</integer>\n\t<key>a</key>\n\t<true/>\n"
            "\t<key>when</key>\n\t<date>2000-02-29T00:00:00.25Z</date>\n</dict>\n</plist>\n");
  EXPECT_EQ(parsed(xml).asDict()->keys(), (std::vector<std::string>{"b", "a", "when"}));
}

TEST(PlistRoundTrip, WriteFileReplacesAtomicallyWithTheMode) {
  zktest::Scratch s;
  const std::string p = s / "out.plist";
  ASSERT_TRUE(zktest::writeText(p, "old"));
  std::string err;
  // Replaces a file that already exists, and the new file must have the mode given here, not the
  // old one's.
  ASSERT_TRUE(zk::plist::writeFile(p, Value("new"), &err, 0600)) << err;
  EXPECT_EQ(zktest::modeOf(p), 0600u);
  auto r = zk::plist::parseFile(p);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.value.asString(), "new");
  // Counts what is left in the folder. The test on the name skips "." and ".." but still counts
  // longer names that begin with a dot, so a hidden temporary is noticed.
  DIR* d = ::opendir(s.path().c_str());
  int entries = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) ++entries;
  ::closedir(d);
  EXPECT_EQ(entries, 1) << "a temporary was left behind";
  // With no folder to write into, the call must fail and give a reason.
  EXPECT_FALSE(zk::plist::writeFile(s / "missing/out.plist", Value("x"), &err));
  EXPECT_FALSE(err.empty());
}

// ---------------------------------------------------------------- reading

TEST(PlistRead, AcceptsTheCommonDocumentForms) {
  // The DOCTYPE names an external DTD at a local address; it is accepted as a declaration and must
  // not be fetched.
  const std::string withDoctype =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//ZK//DTD PLIST 1.0//EN\" "
      "\"http://127.0.0.1:9/never-fetched.dtd\">\n<plist version=\"1.0\"><string>a</string></plist>";
  EXPECT_EQ(*parsed(withDoctype).asString(), "a");
  EXPECT_EQ(*parsed("<dict><key>k</key><string>bare root</string></dict>").asDict()->get("k").asString(),
            "bare root");
  // An empty plist element is valid and holds none; it is not an error.
  EXPECT_TRUE(parsed("<plist/>").isNone());
  // One array with the lenient forms: a comment and a processing instruction between values, CDATA
  // and character references in text, blanks around numbers, and an empty pair of tags as a
  // boolean.
  Value v = parsed(doc("<!-- note --><array>\n  <string>a&amp;b &#x263A; <![CDATA[<raw>]]></string><?pi x?>\n"
                       "  <integer> 0x1F </integer><integer>-42</integer><real>-inf</real><real>1e999</real>\n"
                       "  <data>AAEC\n  /w==</data><data>AAE</data><date>2024-01-02T03:04:05Z</date>\n"
                       "  <true/><false></false></array>"));
  auto a = v.asArray();
  ASSERT_EQ(a->size(), 10u);
  EXPECT_EQ(*(*a)[0].asString(), "a&b \xE2\x98\xBA <raw>");
  // 0x1F is read as hexadecimal: 16 + 15 = 31.
  EXPECT_EQ(*(*a)[1].asInteger(), 31);
  EXPECT_EQ(*(*a)[2].asInteger(), -42);
  EXPECT_EQ(*(*a)[3].asReal(), -INFINITY);
  // 1e999 is beyond the range of a double and becomes infinity, where an integer out of range is
  // refused.
  EXPECT_EQ(*(*a)[4].asReal(), INFINITY);
  // The line break inside the data is skipped: AAEC gives 0, 1, 2 and /w== gives 0xFF.
  EXPECT_EQ(*(*a)[5].asData(), (zk::plist::Data{0, 1, 2, 0xFF}));
  // AAE lacks its padding. Its 18 bits hold two full bytes, 0 and 1, and the two bits left over
  // are dropped.
  EXPECT_EQ(*(*a)[6].asData(), (zk::plist::Data{0, 1}));
  EXPECT_EQ((*a)[7].asDate()->seconds, 1704164645.0);
  EXPECT_TRUE(*(*a)[8].asBoolean());
  EXPECT_FALSE(*(*a)[9].asBoolean());
}

TEST(PlistRead, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  Value v = parsed(doc("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                       "<key>a</key><integer>3</integer></dict>"));
  EXPECT_EQ(v.asDict()->keys(), (std::vector<std::string>{"a", "b"}));
  // The second a overwrites the 1 with 3 but keeps its place ahead of b, just as setting the key
  // twice in a Dict would.
  EXPECT_EQ(*v.asDict()->get("a").asInteger(), 3);
}

// The name becomes part of the test's name, so it must be unique within its list and hold only
// letters and digits.
struct BadDoc {
  const char* name;
  std::string xml;
};

class PlistMalformed : public ::testing::TestWithParam<BadDoc> {};

TEST_P(PlistMalformed, IsRefusedWithAReason) {
  auto r = zk::plist::parse(GetParam().xml);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  // A refused document must not hand out the part that was read before the error.
  EXPECT_TRUE(r.value.isNone());
}

// Many cases sit just past a limit: 9223372036854775808 is one above the largest 64-bit integer,
// 2023 has no 29 February, and five base64 characters leave one that holds only 6 bits. In the
// last case 0xC3 opens a two-byte character, but 0x28 cannot continue it.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistMalformed,
    ::testing::Values(
        BadDoc{"Empty", ""}, BadDoc{"NotXml", "plain words"}, BadDoc{"Unclosed", doc("<dict><key>a</key>")},
        BadDoc{"TwoValues", doc("<string>a</string><string>b</string>")},
        BadDoc{"KeyWithoutValue", doc("<dict><key>a</key></dict>")},
        BadDoc{"ValueWithoutKey", doc("<dict><string>a</string></dict>")},
        BadDoc{"TextInDict", doc("<dict>stray<key>a</key><true/></dict>")},
        BadDoc{"TextInArray", doc("<array><true/>stray</array>")},
        BadDoc{"KeyOutsideDict", doc("<key>a</key>")}, BadDoc{"UnknownElement", doc("<float>1</float>")},
        BadDoc{"MarkupInString", doc("<string>a<b/></string>")},
        BadDoc{"IntegerWords", doc("<integer>twelve</integer>")},
        BadDoc{"IntegerEmpty", doc("<integer></integer>")},
        BadDoc{"IntegerTooBig", doc("<integer>9223372036854775808</integer>")},
        BadDoc{"IntegerTooSmall", doc("<integer>-9223372036854775809</integer>")},
        BadDoc{"IntegerDoubleSign", doc("<integer>--1</integer>")},
        BadDoc{"RealWords", doc("<real>1.5x</real>")}, BadDoc{"BoolWithText", doc("<true>yes</true>")},
        BadDoc{"BadBase64", doc("<data>AB$D</data>")}, BadDoc{"Base64AfterPadding", doc("<data>AA==AA</data>")},
        BadDoc{"Base64LoneChar", doc("<data>AAAAA</data>")},
        BadDoc{"DateNoZone", doc("<date>2024-01-02T03:04:05</date>")},
        BadDoc{"DateFeb30", doc("<date>2023-02-29T00:00:00Z</date>")},
        BadDoc{"DateHour24", doc("<date>2023-01-01T24:00:00Z</date>")},
        BadDoc{"Namespaced", doc("<x:string xmlns:x=\"urn:x\">a</x:string>")},
        BadDoc{"XInclude", doc("<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"/etc/passwd\"/>")},
        BadDoc{"InvalidUtf8", doc("<string>\xC3\x28</string>")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hostile input

class PlistHostile : public ::testing::TestWithParam<BadDoc> {};

TEST_P(PlistHostile, IsRefusedWithoutExpandingOrFetching) {
  auto r = zk::plist::parse(GetParam().xml);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.value.isNone());
}

// Builds nested entities: l0 is "ha" and each further one repeats the previous ten times, so l9
// would expand to 2 x 10^9 bytes from a document of a few hundred characters.
std::string laughs() {
  std::string dtd = "<!DOCTYPE plist [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return "<?xml version=\"1.0\"?>" + dtd + "]><plist><string>&l9;</string></plist>";
}

// The parameter and unparsed entity cases have a harmless string as their body, so the refusal
// must come from the declarations alone. The other cases use an entity inside the string.
INSTANTIATE_TEST_SUITE_P(
    Plist, PlistHostile,
    ::testing::Values(
        BadDoc{"BillionLaughs", laughs()},
        BadDoc{"ExternalFileEntity",
               "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
               "<plist><string>&x;</string></plist>"},
        BadDoc{"ExternalNetworkEntity",
               "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]>"
               "<plist><string>&x;</string></plist>"},
        BadDoc{"ParameterEntity",
               "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]>"
               "<plist><string>a</string></plist>"},
        BadDoc{"UnparsedEntity",
               "<?xml version=\"1.0\"?><!DOCTYPE plist [<!NOTATION n SYSTEM \"n\">"
               "<!ENTITY u SYSTEM \"file:///etc/hostname\" NDATA n>]><plist><string>a</string></plist>"},
        BadDoc{"UndeclaredEntity", doc("<string>&undeclared;</string>")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlistLimits, NestingDeeperThanTheLimitIsRefused) {
  // Depth counts the arrays only, not the plist element around them: 16 arrays pass a limit of 16.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<array>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return doc(s);
  };
  zk::plist::Limits limits;
  limits.maxDepth = 16;
  EXPECT_TRUE(zk::plist::parse(nested(16), limits).ok());
  auto r = zk::plist::parse(nested(17), limits);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("nesting"), std::string::npos) << r.error;
  EXPECT_FALSE(zk::plist::parse(nested(65)).ok());       // the default limit
  // Depth must be checked while descending. Recursing through all 200,000 levels first could
  // exhaust the stack.
  EXPECT_FALSE(zk::plist::parse(nested(200000)).ok());   // far beyond: no stack overflow
}

TEST(PlistLimits, DocumentsAboveTheByteLimitAreNotRead) {
  zk::plist::Limits limits;
  limits.maxBytes = 1024;
  // 2000 characters plus the markup exceed the limit of 1024 but not the default one, so the same
  // text serves for both outcomes.
  std::string big = doc("<string>" + std::string(2000, 'x') + "</string>");
  auto r = zk::plist::parse(big, limits);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("larger"), std::string::npos) << r.error;
  EXPECT_TRUE(zk::plist::parse(big).ok());

  zktest::Scratch s;
  ASSERT_TRUE(zktest::writeText(s / "big.plist", big));
  EXPECT_FALSE(zk::plist::parseFile(s / "big.plist", limits).ok());
  EXPECT_TRUE(zk::plist::parseFile(s / "big.plist").ok());
  EXPECT_FALSE(zk::plist::parseFile(s / "missing.plist").ok());
  // Opening a FIFO for reading normally waits for a writer, so the reader has to recognise that
  // this is no regular file.
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(zk::plist::parseFile(s / "fifo").ok());  // refused, not waited on
}

TEST(PlistThreads, ParsersOnManyThreadsAtOnce) {
  // Read by all the threads and changed by none, so it needs no lock.
  const std::string xml = doc("<dict><key>a</key><array><integer>1</integer><string>x</string></array></dict>");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // A round counts only if the good document is accepted and the hostile one refused, so
      // accepting and refusing overlap across threads. 8 threads x 50 rounds = 400.
      for (int i = 0; i < 50; ++i)
        if (zk::plist::parse(xml).ok() && !zk::plist::parse(laughs()).ok()) ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 400);
}

// Damaged documents: never a crash, and whatever is accepted writes out and
// reads back as the same tree.
TEST(PlistDamage, MutatedDocumentsAreRefusedOrRoundTrip) {
  // Holds each kind of value that a document can spell out, so the damage can strike any of their
  // readers.
  const std::string base = doc(
      "<dict><key>s</key><string>a&amp;b</string><key>n</key><integer>-12</integer><key>r</key><real>2.5</real>"
      "<key>d</key><data>AAEC</data><key>t</key><date>2001-01-01T00:00:00Z</date><key>a</key>"
      "<array><true/><false/><dict/><array/></array></dict>");
  // The fixed seed and the standard generator give the same sequence of numbers on every run, so a
  // failure can be repeated.
  std::mt19937 rng(20261221);
  using namespace std::string_literals;
  // The s suffix keeps the NUL byte in the middle; as a plain C string the list would end there.
  const std::string alphabet = "<>/&;=\"'!?[]- \n\0\xC3\xFF"s + "abkeydictarraystring0123456789";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = base;
    // One to four edits: few enough that some documents stay valid, which the check after the loop
    // relies on.
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes up to 8 characters; near the end, erase stops at the last one.
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (m.empty()) m = "<";
    }
    auto r = zk::plist::parse(m);
    if (!r.ok()) {
      EXPECT_TRUE(r.value.isNone());
      EXPECT_FALSE(r.error.empty());
      continue;
    }
    ++accepted;
    // Whatever the parser accepts, the writer must be able to write, and the tree read back must
    // be equal.
    EXPECT_EQ(roundTrip(r.value), "") << m;
  }
  // If every mutation were refused, the round trip above would never have been tried.
  EXPECT_GT(accepted, 0);
  RecordProperty("accepted", accepted);
}

// ---------------------------------------------------------------- writer refusals

TEST(PlistWrite, RefusesWhatCouldNotReadBack) {
  Value cyclic = Value::array();
  // Arrays are shared by reference, so this puts the array inside itself. A writer without a check
  // would descend for ever.
  cyclic.asArray()->push_back(cyclic);
  Value withNone = Value::array();
  withNone.asArray()->push_back(Value());
  // The two dates lie one second outside the range that the round-trip test accepts. The NUL case
  // passes its length, or the string would end after "a". 0xC0 0xAF is a two-byte spelling of "/",
  // and 0xED 0xA0 0x80 encodes U+D800, which stands for no character.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"control character", Value(std::string("bell\x07"))},
      {"NUL", Value(std::string("a\0b", 3))},
      {"invalid UTF-8", Value(std::string("\xC3\x28"))},
      {"overlong UTF-8", Value(std::string("\xC0\xAF"))},
      {"surrogate", Value(std::string("\xED\xA0\x80"))},
      {"date before year 0", Value::date(-62167219201.0)},
      {"date after 9999", Value::date(253402300800.0)},
      {"date not finite", Value::date(NAN)},
      {"none in a container", withNone},
      {"container holding itself", cyclic},
  };
  for (const auto& [what, v] : cases) {
    std::string err;
    EXPECT_FALSE(zk::plist::serialise(v, &err)) << what;
    EXPECT_FALSE(err.empty()) << what;
  }
  zk::plist::Limits roomy;
  // 64 MiB, well above the sizes used next, so the byte limit cannot be what refuses them.
  roomy.maxBytes = 64u << 20;
  std::string err;
  EXPECT_FALSE(zk::plist::serialise(Value(std::string(10'000'001, 'x')), &err, roomy)) << "text node too long";
  // Base64 turns every 3 bytes into 4 characters: 7,600,000 bytes become 10,133,336, above ten
  // million like the text before.
  EXPECT_FALSE(zk::plist::serialise(Value::data(zk::plist::Data(7'600'000, 1)), &err, roomy)) << "data too long";
  // Just below ten million characters, and it must be readable as well as writable, so that the
  // writer's limit fits the reader's.
  Value longest(std::string(9'999'000, 'y'));
  auto fits = zk::plist::serialise(longest, &err, roomy);
  ASSERT_TRUE(fits) << err;
  auto back = zk::plist::parse(*fits, roomy);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value, longest);
  zk::plist::Limits small;
  small.maxBytes = 100;
  // Writing obeys the same kind of byte limit as reading, and its error names the same reason.
  EXPECT_FALSE(zk::plist::serialise(Value(std::string(200, 'z')), &err, small)) << "beyond the byte limit";
  EXPECT_NE(err.find("larger"), std::string::npos) << err;

  zk::plist::Dict* d = nullptr;
  Value badKey = Value::dict();
  // A plain pointer is enough here, since badKey keeps the dict alive.
  d = badKey.asDict().get();
  // Keys must pass the same character check as string values.
  d->set(std::string("k\x01"), Value("v"));
  EXPECT_FALSE(zk::plist::serialise(badKey));
  // The array holds a reference to itself, so its count would never reach zero. The copy in the
  // case list shares the same array and is emptied with it.
  cyclic.asArray()->clear();  // let the cycle go
}

}  // namespace
