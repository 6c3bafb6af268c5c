/*
 * Checks the small helpers of ADMFoundationExtensions, each by fixed inputs and expected results:
 * an object cache, text and binary conversions, data store paths and system queries. The tests are
 * independent of one another, and apart from the cache, whose age limit is driven by a manual
 * clock, they mostly call plain functions. Several expectations pin down odd behaviour that has to
 * stay as it is.
 */
#include <gtest/gtest.h>

#include "ADMFoundationExtensions.h"
#include "core_support.h"
#include "zkclock.h"
#include "zktext.h"

namespace {
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// The age limit belongs to the question, not to the entry. At 4.9 s the entry passes a limit of 5;
// at 5.1 s it fails that limit but still passes 6, so a failed look-up must not remove it.
TEST(CoreObjectCache, EntriesAreFilteredByAgeAndStayInPlace) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  auto cache = ADMObjectCache::objectCache();
  cache->cacheObject(Value("debug"), Value("DMLogLevel"));
  zk::clock::advance(4'900'000);
  EXPECT_EQ(cache->cachedObjectForKey(Value("DMLogLevel"), 5.0), Value("debug"));
  zk::clock::advance(200'000);
  EXPECT_TRUE(cache->cachedObjectForKey(Value("DMLogLevel"), 5.0).isNone());
  EXPECT_EQ(cache->cachedObjectForKey(Value("DMLogLevel"), 6.0), Value("debug"));
  // No object leaves the previous entry readable.
  cache->cacheObject(Value(), Value("DMLogLevel"));
  EXPECT_EQ(cache->cachedObjectForKey(Value("DMLogLevel"), 60.0), Value("debug"));
  cache->removeObjectForKey(Value("DMLogLevel"));
  EXPECT_TRUE(cache->cachedObjectForKey(Value("DMLogLevel"), 60.0).isNone());
}

TEST(CoreObjectCache, MissingKeyIsAnAssertionAndChangesNothing) {
  auto cache = ADMObjectCache::objectCache();
  cache->cacheObject(Value(1), Value("k"));
  try {
    cache->cacheObject(Value(2), Value());
    FAIL();
  } catch (const zk::ns::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "ADMObjectCache: key should be not nil");
  }
  EXPECT_THROW(cache->cachedObjectForKey(Value(), 1.0), zk::ns::AssertionFailure);
  // The rejected call carried the value 2; finding 1 shows that the key is checked before anything
  // is stored.
  EXPECT_EQ(cache->cachedObjectForKey(Value("k"), 1e9), Value(1));
}

TEST(CoreBase64, EncodesWithFill) {
  EXPECT_EQ(base64String(bytesOf("abc")), "YWJj");
  EXPECT_EQ(base64String(bytesOf("ab")), "YWI=");
  EXPECT_EQ(base64String(bytesOf("a")), "YQ==");
  EXPECT_TRUE(base64Data({}).empty());
  EXPECT_EQ(base64Data(bytesOf("abcd")).size(), 8u);
}

// White space is skipped, even between the fill signs, but the rest is strict: the fill must be
// complete and nothing may follow it. YR== fails because R is 17, binary 010001, and its low four
// bits, which belong to no output byte, are not zero; Q is 16, 010000, and passes.
TEST(CoreBase64, DecodesStrictly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"YWJj", "abc"},  {"YW Jj\n", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"YQ= =", "a"},
      {"YQ=", std::nullopt}, {"YQ", std::nullopt}, {"YWJ!", std::nullopt}, {"YR==", std::nullopt},
      {"YQ==x", std::nullopt}, {"=AAA", std::nullopt}, {"", ""}, {" \t\n", ""},
  };
  for (auto& c : cases) {
    auto got = dataDecodedWithBase64(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(textOf(*got), *c.out) << c.in;
    }
    EXPECT_EQ(dataWithBase64String(c.in).has_value(), c.out.has_value());
  }
  // The C form stops at the terminating zero byte.
  auto c = CreateBase64DecodedData("YWJj\0YQ==", 9);
  // The length of 9 covers both groups and the zero between them, so it is the zero that ends the
  // input here.
  ASSERT_TRUE(c);
  EXPECT_EQ(textOf(*c), "abc");
}

TEST(CoreHex, RepresentationAndScannerStyleReading) {
  EXPECT_EQ(hexadecimalRepresentationString(Bytes{0x00, 0xAB}), "00AB");
  EXPECT_EQ(hexadecimalRepresentationString(Bytes{}), "");
  EXPECT_EQ(*dataFromHexadecimalRepresentation("00ab"), (Bytes{0x00, 0xAB}));
  EXPECT_EQ(*dataFromHexadecimalRepresentation("0G"), (Bytes{0x00}));  // kept: a scanner stops at G
  EXPECT_EQ(*dataFromHexadecimalRepresentation(" A"), (Bytes{0x0A}));
  EXPECT_EQ(*dataFromHexadecimalRepresentation("abc"), (Bytes{0xAB}));  // odd last character ignored
  EXPECT_FALSE(dataFromHexadecimalRepresentation("G0"));
  EXPECT_TRUE(dataFromHexadecimalRepresentation("")->empty());
  EXPECT_EQ(stringFromHexadecimalRepresentation("6869"), "hi");
  // The byte FF cannot occur in UTF-8, so no string can be made of it.
  EXPECT_FALSE(stringFromHexadecimalRepresentation("FF"));
  EXPECT_EQ(treatKeyStringAsFileName(""), "_");
  // A slash cannot stand in a file name, so the key is written as hexadecimal: 61, 2F, 62. The
  // empty key would give an empty name and gets an underscore instead.
  EXPECT_EQ(treatKeyStringAsFileName("a/b"), "612F62");
  EXPECT_EQ(treatFileNameStringAsKey("_"), "");
  EXPECT_EQ(treatFileNameStringAsKey("612F62"), "a/b");
}

TEST(CoreMD5Fold, FoldsTheFourWords) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e
  uint32_t w0 = 0xd98c1dd4, w1 = 0x04b2008f, w2 = 0x980980e9, w3 = 0x7e42f8ec;
  // The digest is read as four little-endian words, so its first bytes d4 1d 8c d9 become
  // 0xd98c1dd4. Their exclusive or fits in 32 bits, which leaves the upper half of the result
  // zero.
  EXPECT_EQ(MD5Hash(Bytes{}), static_cast<uint64_t>(w0 ^ w1 ^ w2 ^ w3));
  EXPECT_LT(MD5Hash(Bytes{}), 1ull << 32);
  EXPECT_EQ(MD5Hash(std::string("abc")), MD5Hash(bytesOf("abc")));
}

TEST(CoreURLNotation, EscapesWhatMayNotStandInAURL) {
  // The percent sign is escaped too, so text that is already encoded would be encoded a second
  // time.
  EXPECT_EQ(stringByEncodingToURLNotation("a b%c/d?e=f"), "a%20b%25c/d?e=f");
  EXPECT_EQ(stringByEncodingToURLNotation("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(stringByEncodingToURLNotation("x<y>\"z"), "x%3Cy%3E%22z");
}

TEST(CoreDateFormat, ParsesWithoutLeniency) {
  auto d = dateUsingFormat("2009-03-15", "yyyy-MM-dd");
  ASSERT_TRUE(d);
  // A lenient parser would roll this over into March.
  EXPECT_FALSE(dateUsingFormat("2009-02-30", "yyyy-MM-dd"));
  EXPECT_FALSE(dateUsingFormat("tomorrow", "yyyy-MM-dd"));
}

TEST(CoreTrim, TrimsBothEnds) {
  EXPECT_EQ(trimCharactersInSet("  warnings\n", zk::ns::text::isWhiteOrNewline), "warnings");
  EXPECT_EQ(trimCharactersInSet(" \n ", zk::ns::text::isWhiteOrNewline), "");
}

TEST(CoreDataStorePaths, TokensAndKeyLists) {
  std::string dom = stringByConvertingToDataStoreDomainName("d");
  EXPECT_EQ(dom, "domain[@name=\"d\"]");
  std::string path = stringByAppendingDataStorePathComponent(
      dom + "/" + stringByConvertingToDataStoreItemPath("a"), "b");
  // The domain token adds no key, and the items come in path order. A path without an item, or
  // with text left over after the last token, gives no list at all.
  EXPECT_EQ(*dataStoreKeyList(path), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dataStoreDomainName("  " + dom), "d");
  EXPECT_FALSE(dataStoreDomainName("item"));
  EXPECT_FALSE(dataStoreKeyList(stringByConvertingToDataStoreItemPath("a") + "x"));
  EXPECT_FALSE(dataStoreKeyList(dom));
  EXPECT_EQ(*dataStoreKeyList(stringByConvertingToDataStoreItemPath("k")), (std::vector<std::string>{"k"}));
}

TEST(CoreSystemFunctions, VersionLocaleAndColourNames) {
  EXPECT_EQ(DMGetLocalSysVersion(), 0x1060u);
  struct Case {
    std::optional<std::string> lang, want;
  } cases[] = {{"en_US", "en-US"}, {"en-US", "en-US"}, {"de_DE", "de-DE"}, {"fr", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (auto& c : cases) {
    zk::ns::sys::setPreferredLanguage(c.lang);
    EXPECT_EQ(DMSystemLocaleString(), c.want) << c.lang.value_or("(none)");
  }
  // The word is removed together with the space before it, so Pink keeps its ending. Spaces inside
  // the remaining name are dropped and the letters lowered: Light Cyan Ink becomes lightcyan.
  EXPECT_EQ(DMCanonicalColorName(std::string("Light Cyan Ink")), "lightcyan");
  EXPECT_EQ(DMCanonicalColorName(std::string("Photo Black Cartridge")), "photoblack");
  EXPECT_EQ(DMCanonicalColorName(std::string("Pink")), "pink");
  EXPECT_EQ(DMCanonicalColorName(std::string("Gray Inkwell")), "graywell");  // kept: " ink" goes inside words too
  EXPECT_FALSE(DMCanonicalColorName(std::nullopt));
}
