// The binary property-list form: round trips, the form a parse reports,
// limits, hostile documents, the command-line converter both ways, and the
// atomic replace that keeps a file's owner and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scratch.h"
#include "zkplist.h"

namespace {

using zk::plist::Format;
using zk::plist::Kind;
using zk::plist::Value;

// Builds a tree of values, sends it through zk::plist in the binary or XML form, and compares what
// comes back with what went in. sample() makes a new tree at each call, so a test may change its
// own, and toBinary() gives the bytes for the tests that work in memory. The converter and
// ReplaceFile tests go through files in a scratch folder instead. Copies of a container Value
// share its contents, which the looped and deeply nested trees rely on.
Value sample() {
  Value root = Value::dict();
  auto d = root.asDict();
  d->set("name", Value("Zorvan \xC3\xA9\xE2\x82\xAC"));  // text outside ASCII goes out as UTF-16
  d->set("count", Value::integer(42));
  d->set("negative", Value::integer(-5));
  // The two ends of the signed 64-bit range. INT64_MAX has no exact double, so a coder that passed
  // integers through floating point would fail the comparison.
  d->set("min", Value::integer(INT64_MIN));
  d->set("max", Value::integer(INT64_MAX));
  d->set("ratio", Value::real(0.125));
  d->set("on", Value::boolean(true));
  d->set("off", Value::boolean(false));
  d->set("blob", Value::data({0, 1, 2, 0xFF}));
  d->set("when", Value::date(1254355200.25));  // 2009-10-01 00:00:00.25 UTC
  Value list = Value::array();
  list.asArray()->push_back(Value("a"));
  list.asArray()->push_back(Value::dict());
  list.asArray()->push_back(Value::array());
  d->set("list", list);
  return root;
}

// Reports a failure with the coder's own message. It uses EXPECT because gtest's ASSERT needs a
// function returning void, so after a failure the caller goes on with an empty string.
std::string toBinary(const Value& v) {
  std::string err;
  auto bytes = zk::plist::serialise(v, Format::Binary, &err);
  EXPECT_TRUE(bytes.has_value()) << err;
  return bytes.value_or("");
}

TEST(BinaryPlist, RoundTripKeepsEveryKindAndKeyOrder) {
  const Value v = sample();
  const std::string bytes = toBinary(v);
  ASSERT_EQ(bytes.substr(0, 8), "bplist00");
  auto r = zk::plist::parse(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.format, Format::Binary);
  EXPECT_EQ(r.value, v);
  // Checks the order of keys by itself, so the test does not depend on whether == takes order into
  // account.
  EXPECT_EQ(r.value.asDict()->keys(), v.asDict()->keys());
  // Sub-second dates survive the binary form (the XML form keeps whole seconds).
  EXPECT_DOUBLE_EQ(r.value.asDict()->get("when").asDate()->seconds, 1254355200.25);
}

TEST(BinaryPlist, DatesBeforeAndAfterTheFormsEpochKeepTheirMicroseconds) {
  // Written one after another in one process, as a preferences file is.
  for (double unix : {1254355200.25, 978307200.0, 978307198.5, 900000000.375, 0.0, -1e9 + 0.125, 2e9 + 0.75}) {
    // The binary form counts seconds from 2001-01-01 UTC, which is 978307200 in Unix time. So
    // 1254355200.25 is stored as 276048000.25, 978307200.0 as 0 and 978307198.5 as -1.5.
    Value v = Value::array();
    v.asArray()->push_back(Value::date(unix));
    auto r = zk::plist::parse(toBinary(v));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_NEAR((*r.value.asArray())[0].asDate()->seconds, unix, 1e-6) << std::fixed << unix;
  }
}

TEST(BinaryPlist, ParseReportsTheFormItRead) {
  auto xml = zk::plist::serialise(sample(), Format::XML);
  ASSERT_TRUE(xml);
  auto r = zk::plist::parse(*xml);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.format, Format::XML);
}

TEST(BinaryPlist, WhatCannotBeWrittenIsRefused) {
  struct Case {
    const char* what;
    Value value;
  };
  Value withNone = Value::array();
  withNone.asArray()->push_back(Value());
  Value badText = Value::dict();
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (0x80 to 0xBF).
  badText.asDict()->set("k", Value(std::string("\xC3\x28")));
  Value badKey = Value::dict();
  badKey.asDict()->set("\xFF", Value("v"));
  Value loop = Value::array();
  loop.asArray()->push_back(loop);  // holds itself: caught by the nesting limit
  std::vector<Case> cases;
  cases.push_back({"nothing at the top", Value()});
  cases.push_back({"none inside a container", withNone});
  cases.push_back({"text that is not UTF-8", badText});
  cases.push_back({"a key that is not UTF-8", badKey});
  cases.push_back({"a container holding itself", loop});
  cases.push_back({"a date beyond the form's range", Value::date(1e12)});
  cases.push_back({"a date that is not a number", Value::date(NAN)});
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(zk::plist::serialise(c.value, Format::Binary, &err).has_value()) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
  // Breaks the cycle once the last case has used it. The checks in the loop are EXPECTs, so a
  // failed one still lets this line run.
  loop.asArray()->clear();
}

TEST(BinaryPlist, LimitsApplyToWhatTheCoderReturns) {
  Value deep = Value::array();
  Value inner = deep;
  for (int i = 0; i < 10; ++i) {
    // inner is a second handle on the innermost array, so each push grows the tree under deep. Ten
    // rounds give eleven nested arrays, well past the limit of 5 below.
    Value next = Value::array();
    inner.asArray()->push_back(next);
    inner = next;
  }
  const std::string bytes = toBinary(deep);
  zk::plist::Limits shallow;
  shallow.maxDepth = 5;
  auto r = zk::plist::parse(bytes, shallow);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value.kind(), Kind::None);
  zk::plist::Limits small;
  // One byte less than the document needs: the largest limit that must still refuse it, both in
  // reading and in writing.
  small.maxBytes = bytes.size() - 1;
  EXPECT_FALSE(zk::plist::parse(bytes, small).ok());
  EXPECT_FALSE(zk::plist::serialise(deep, Format::Binary, nullptr, small).has_value());
}

TEST(BinaryPlist, DamagedDocumentsAreRefusedNeverRead) {
  const std::string good = toBinary(sample());
  std::string truncated = good.substr(0, good.size() / 2);
  std::string trailerCut = good.substr(0, good.size() - 1);
  std::string badOffsets = good;
  // The trailer is the last 32 bytes, so 26 from the end is its byte 6. The value claims offsets
  // of 127 bytes each.
  badOffsets[badOffsets.size() - 26] = '\x7F';  // offset-table entry size in the trailer
  std::string hugeCount = good;
  // Bytes 8 to 15 of the trailer, big-endian. All ones claim 2^64 - 1 objects, so a bounds check
  // that multiplies the count by an entry size above one would wrap around.
  for (int i = 0; i < 8; ++i) hugeCount[hugeCount.size() - 24 + i] = '\xFF';  // object count
  for (const std::string& doc : {std::string("bplist00"), truncated, trailerCut, badOffsets, hugeCount}) {
    auto r = zk::plist::parse(doc);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value.kind(), Kind::None);
  }
}

// The Debian converter of the same library reads what we write and writes
// what we read, both ways.
class BinaryPlistCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v plistutil >/dev/null 2>&1") != 0) GTEST_SKIP() << "plistutil is not installed";
  }
  // Converts in to out through the shell and returns its status, 0 on success. The paths stand in
  // single quotes, so they must contain none.
  static int run(const std::string& in, const std::string& out, const char* format) {
    const std::string cmd = "plistutil -i '" + in + "' -o '" + out + "' -f " + format + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  zktest::Scratch scratch;
};

TEST_F(BinaryPlistCrossCheck, OurBinaryReadsBackThroughTheConverter) {
  const std::string bin = scratch / "ours.bplist";
  ASSERT_TRUE(zk::plist::replaceFile(bin, sample(), Format::Binary));
  ASSERT_EQ(run(bin, scratch / "theirs.xml", "xml"), 0);
  auto r = zk::plist::parseFile(scratch / "theirs.xml");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.format, Format::XML);
  // Through XML the date loses its quarter second; everything else is equal.
  Value expected = sample();
  expected.asDict()->set("when", Value::date(1254355200));
  EXPECT_EQ(r.value, expected);
}

TEST_F(BinaryPlistCrossCheck, TheConvertersBinaryReadsAsTheSameTree) {
  const std::string xml = scratch / "ours.xml";
  Value v = sample();
  // Whole seconds here, because the tree passes through XML before the converter sees it.
  v.asDict()->set("when", Value::date(1254355200));
  ASSERT_TRUE(zk::plist::writeFile(xml, v));
  ASSERT_EQ(run(xml, scratch / "theirs.bplist", "bin"), 0);
  auto r = zk::plist::parseFile(scratch / "theirs.bplist");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.format, Format::Binary);
  EXPECT_EQ(r.value, v);
}

TEST(ReplaceFile, KeepsTheModeOfTheFileItReplacesAndGivesANewFileItsOwn) {
  zktest::Scratch scratch;
  const std::string path = scratch / "prefs.plist";
  ASSERT_TRUE(zk::plist::replaceFile(path, sample(), Format::Binary, nullptr, 0640));
  EXPECT_EQ(zktest::modeOf(path), 0640u);
  // 0604 differs from both modes passed to replaceFile(), so finding it afterwards shows it was
  // taken from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(zk::plist::replaceFile(path, sample(), Format::XML, nullptr, 0600));
  EXPECT_EQ(zktest::modeOf(path), 0604u) << "the replaced file's mode, not the default";
  auto r = zk::plist::parseFile(path);
  EXPECT_EQ(r.format, Format::XML);
}

TEST(ReplaceFile, AsRootTheFileStaysItsOwnersAndFailureLeavesItWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  zktest::Scratch scratch;
  const std::string path = scratch / "user.plist";
  ASSERT_TRUE(zk::plist::replaceFile(path, sample(), Format::Binary));
  // Different numbers for user and group, so a swap of the two would show.
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(zk::plist::replaceFile(path, Value::dict(), Format::Binary));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // A tree that cannot be written replaces nothing.
  Value bad = Value::dict();
  bad.asDict()->set("k", Value(std::string("\xC3\x28")));
  EXPECT_FALSE(zk::plist::replaceFile(path, bad, Format::Binary));
  // The file still holds the empty dictionary of the second replacement, so the failed third one
  // neither truncated nor changed it.
  EXPECT_EQ(zk::plist::parseFile(path).value, Value::dict());
}

}  // namespace
