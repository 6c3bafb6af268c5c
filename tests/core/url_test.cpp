/*
 * Tests the text helpers below the URI code: acceptance, splitting, decoding and the search for
 * control characters. It then checks the limits of the archive codec and the distant future value.
 * The helpers refuse bad input with false or an empty optional, and decode() with a None value.
 */
#include <gtest/gtest.h>

#include "zkarchive.h"
#include "zksystem.h"
#include "zkurl.h"

namespace url = zk::ns::url;
using zk::ns::Object;
using zk::ns::Value;

TEST(CoreURLCheck, AcceptsWhatTheGeneratorsWriteAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"usb://ZK/Brevix%20Pro?serial=AB12", true},
      {"bluetooth://00:11:22:33:44:55", true},            // colons in the host
      {"dravik://10.0.0.7:Brevix/1%3a00.11", true},
      {"socket://[fe80::1%25en0]:80/?bidi", true},
      {"a+b-c.d:x", true},
      {"usb://ZK/Brevix Pro", false},                      // blank
      {"usb://ZK/%zz", false}, {"usb://ZK/%4", false},    // bad escapes
      {"1usb://x", false}, {"://x", false}, {"usb", false}, {"", false},
      {"usb://ZK/\x01", false}, {"usb://ZK/\xc3\xa9", false},  // control, non-ASCII
      {"usb://ZK/{x}", false}, {"usb://ZK/a|b", false}, {"usb://ZK/\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url::isAcceptable(c.text), c.ok) << c.text;
}

TEST(CoreURLCheck, SplitsHostAndQuery) {
  struct Case {
    const char* text;
    // The host comes without user, port and brackets, and the query without the fragment. With no
    // "//", as in "mailto:x?y", the host is empty but the query is still found.
    const char *host, *query;
  } cases[] = {
      {"zkip://10.0.0.7?model=M&mac=1", "10.0.0.7", "model=M&mac=1"},
      {"zkip://user@10.0.0.7:99/path?q#frag", "10.0.0.7", "q"},
      {"socket://[fe80::1]:80", "fe80::1", ""},
      {"socket://[fe80::1]", "fe80::1", ""},
      {"mailto:x?y", "", "y"},
  };
  for (const Case& c : cases) {
    auto p = url::split(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->query, c.query) << c.text;
  }
  EXPECT_FALSE(url::split("bad url"));
}

// Hex digits count in either case, and the decoded bytes as a whole must be valid UTF-8.
TEST(CoreURLCheck, PercentDecodingInsistsOnUTF8) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Brevix%20Pro", "Brevix Pro"}, {"%C3%A9", "\xc3\xa9"}, {"%c3%a9", "\xc3\xa9"},
      {"%C3", std::nullopt},   // a cut sequence
      {"%FF", std::nullopt},   // never UTF-8
      {"%2", std::nullopt}, {"%G0", std::nullopt}, {"100%", std::nullopt},
      {"%00", std::string(1, '\0')},  // decodes; the URI parser refuses it
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url::percentDecode(c.text), c.want) << c.text;
  EXPECT_TRUE(url::hasControlCharacters(std::string(1, '\0')));
  EXPECT_TRUE(url::hasControlCharacters("a\tb"));
  // Characters are judged, not single bytes: the accented letter below also has bytes above 0x7F
  // and passes.
  EXPECT_TRUE(url::hasControlCharacters("\xc2\x85"));  // C1
  EXPECT_FALSE(url::hasControlCharacters("Brevix Pro \xc3\xa9"));
}

TEST(CoreArchiveCodec, ReadsBackPropertyListTypesWithinBounds) {
  Value v = Value::dict({{"URI", "usb://ZK/M?serial=1"}, {"n", 5}, {"list", Value::array({"a", 1.5})},
                         {"params", Value::dict({{"USBVendorID", 0x3F0}})}});
  auto bytes = zk::ns::archive::encode(v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(zk::ns::archive::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())), v);
  // 17 nested levels are one too many.
  Value deep = Value::dict();
  // Shares its dictionary with deep, so entries set through cur deepen the tree that gets encoded.
  Value cur = deep;
  for (int i = 0; i < 17; ++i) {
    Value next = Value::dict();
    cur.set("d", next);
    cur = next;
  }
  // Encoding accepts this depth; the limit is enforced when reading.
  auto deepBytes = zk::ns::archive::encode(deep);
  ASSERT_TRUE(deepBytes);
  EXPECT_TRUE(
      zk::ns::archive::decode(std::string_view(reinterpret_cast<const char*>(deepBytes->data()), deepBytes->size()))
          .isNone());
  // The text alone fills kMaxBytes, so the tags push it over.
  std::string big = "<plist><string>" + std::string(zk::ns::archive::kMaxBytes, 'a') + "</string></plist>";
  EXPECT_TRUE(zk::ns::archive::decode(big).isNone());
  EXPECT_TRUE(zk::ns::archive::decode("not an archive").isNone());
  EXPECT_FALSE(zk::ns::archive::encode(Value::dict({{"o", Value::object(std::make_shared<Object>())}})));
}

TEST(CoreDistantFuture, IsFarAheadOfNow) {
  double s = zk::ns::sys::secondsUntilDistantFuture();
  // 6.0e10 seconds are about 1900 years.
  EXPECT_GT(s, 6.0e10);
  EXPECT_LT(s, zk::ns::sys::kDistantFutureAbsolute);
}
