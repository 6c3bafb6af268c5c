/*
 * Pins down the behaviour of the foundation layer that the rest of the program builds on: values,
 * text formatting, property lists, dates, system settings, notifications, locks and bundle
 * strings. Most tests are independent and many walk a table of cases, so a new edge case is
 * usually one more row. A few change process-wide state such as the locale, environment variables,
 * the system version or the preferred language, and there the order of the calls matters. The
 * bundle test writes its own folder under the scratch root and reads it back through NSBundle.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <thread>

#include "core_support.h"
#include "zkclock.h"
#include "zkformat.h"
#include "zknsbundle.h"
#include "zkplist.h"
#include "zkthread.h"
#include "zknotify.h"
#include "zkplistio.h"
#include "zksystem.h"
#include "zktext.h"
#include "zkvalue.h"

using zk::ns::format;
using zk::ns::Value;

TEST(CoreValue, EqualityAcrossNumberKindsAndNeverWithText) {
  // Numbers compare by value whatever their kind, so true, 1 and 1.0 are equal. The largest
  // unsigned value has the same 64 bits as -1 and must still differ from it, and the text "1"
  // never equals the number 1.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value::unsignedInteger(18446744073709551615ull), Value(-1), false},
      {Value::float32(0.5f), Value(0.5), true},
      {Value("1"), Value(1), false},
      {Value("a"), Value("a"), true},
      {Value(), Value(), true},
      {Value::array({1, "x"}), Value::array({1.0, "x"}), true},
      {Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}), true},
      {Value::data({1, 2}), Value::data({1, 2}), true},
      {Value::data({1, 2}), Value::data({1, 3}), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    // Equal values must have equal hashes or a hashed lookup would miss them, so 1 and 1.0 need
    // the same one. For arrays and dictionaries only equality is checked here.
    if (c.equal && c.a.kind() != Value::Kind::Array && c.a.kind() != Value::Kind::Dict) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.description();
    }
  }
}

TEST(CoreValue, RealsBeyondSixtyFourBitsSaturateAsIntegers) {
  // Converting a double outside the int64_t range is undefined in C++, so toInt() has to clamp
  // first. Not-a-number becomes 0, and ordinary fractions are cut toward zero, as in -2.7 to -2.
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Value(1e300), INT64_MAX}, {Value(-1e300), INT64_MIN}, {Value(std::nan("")), 0},
      {Value(HUGE_VAL), INT64_MAX}, {Value::float32(-3e38f), INT64_MIN}, {Value(-2.7), -2},
  };
  for (auto& c : cases) EXPECT_EQ(c.v.toInt(), c.want) << c.v.description();
}

TEST(CoreValue, ContainersAreSharedUntilCopied) {
  Value d = Value::dict({{"k", Value::array({1})}});
  // Assigning a Value copies the handle, not the dictionary, so the entry set through alias shows
  // up in d.
  Value alias = d;
  alias.set("n", 2);
  EXPECT_EQ(d.get("n"), Value(2));
  EXPECT_TRUE(alias.same(d));
  Value shallow = d.copy();
  shallow.set("m", 3);
  EXPECT_TRUE(d.get("m").isNone());
  shallow.get("k").push(5);  // the inner list is still shared
  EXPECT_EQ(d.get("k").count(), 2u);
  // At this point the inner list is [1, 5]. The deep copy gets its own list, so pushing 6 there
  // leaves the count in d at 2.
  Value deep = d.deepCopy();
  deep.get("k").push(6);
  EXPECT_EQ(d.get("k").count(), 2u);
}

TEST(CoreValue, DictionaryKeepsInsertionOrderAndDescriptionSortsKeys) {
  Value d = Value::dict({{"b", 1}, {"a", 2}});
  EXPECT_EQ(d.dic()->entries()[0].first, "b");
  EXPECT_EQ(d.description(), Value::dict({{"a", 2}, {"b", 1}}).description());
  // Removing the first entry moves "a" to position 0 and the new "c" to position 1. The lookup of
  // "c" then checks that finding by key still works after positions have shifted.
  d.dic()->remove("b");
  d.set("c", 3);
  EXPECT_EQ(d.dic()->entries()[1].first, "c");
  EXPECT_EQ(d.get("c"), Value(3));
}

TEST(CoreFormat, ConversionsAsTheCallersWriteThem) {
  int dummy = 0;
  // The arguments carry their own types, so a mismatch has a defined result, unlike printf: text
  // given to %d prints "(?)" and 2.9 prints 2. The hh length keeps the low byte, which turns 0x1AB
  // into AB, and a null pointer prints as 0x0.
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%@ [%@] %@\n", "W ", "t", "x"), "W  [t] x\n"},
      {format("%@", Value()), "(null)"},
      {format("%@", Value(42)), "42"},
      {format("%p", static_cast<const void*>(nullptr)), "0x0"},
      {format("%p", static_cast<const void*>(&dummy)).substr(0, 2), "0x"},
      {format("%x", 255u), "ff"},
      {format("%02hhX", static_cast<unsigned char>(0xAB)), "AB"},
      {format("%02hhX", 0x1AB), "AB"},
      {format("%04x", 0x1605), "1605"},
      {format("%d%%", 5), "5%"},
      {format("%ld %llu", -3L, 7ull), "-3 7"},
      {format("%s", "text"), "text"},
      {format("%@_%x", "IDMDevice", 0xdeadbeefu), "IDMDevice_deadbeef"},
      {format("no args"), "no args"},
      {format("%d", "text"), "(?)"},
      {format("%d", 2.9), "2"},
      {format("%d", 1e300), "9223372036854775807"},  // a real beyond 64 bits saturates
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CoreText, LowerCasingIgnoresTheProcessLocale) {
  setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(zk::ns::text::lower("MODELNAME"), "modelname");
  // The dotted capital becomes a plain i followed by a combining dot, two bytes growing to three,
  // so lower() cannot work in place on a fixed length.
  EXPECT_EQ(zk::ns::text::lower("İ"), "i̇");
  // The result is a byte offset: "Photo Black" fills 0 to 10, so the matching space is at 11.
  EXPECT_EQ(zk::ns::text::findNoCase("Photo Black INK", " ink"), 11u);
  EXPECT_EQ(zk::ns::text::findNoCase("abc", "x"), std::string::npos);
  // The locale belongs to the whole process and must be put back for the tests that follow.
  setlocale(LC_ALL, "C");
}

TEST(CorePlist, RoundTripKeepsKindsOrderAndSharing) {
  Value d = Value::dict({{"z", "text"}, {"a", 7}, {"r", 1.5}, {"t", true}, {"d", Value::data({0, 255})}});
  d.set("list", Value::array({Value::dict({{"x", 1}}), "y"}));
  auto xml = zk::ns::plist::write(d);
  ASSERT_TRUE(xml);
  Value back = zk::ns::plist::read(*xml);
  ASSERT_TRUE(back.isDict());
  // Dictionary equality ignores order, so this alone would not notice reordered keys; the next
  // check looks at the first entry for that.
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.dic()->entries()[0].first, "z");
  // Parsed containers are mutable.
  back.get("list").push(3);
  EXPECT_EQ(back.get("list").count(), 3u);
}

TEST(CorePlist, RefusesObjectsAndBrokenDocuments) {
  std::string err;
  // An empty Value has no form in a property list, so the whole write fails instead of leaving a
  // gap in the array.
  EXPECT_FALSE(zk::ns::plist::write(Value::array({Value()}), &err));
  EXPECT_TRUE(zk::ns::plist::read("<plist><dict><key>a</key>", &err).isNone());
  EXPECT_FALSE(err.empty());
  // The string refers to an external entity. The reader must reject the document as a whole, so
  // nothing from the named file can end up in a value.
  const char* entity =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<plist><string>&e;</string></plist>";
  EXPECT_TRUE(zk::ns::plist::read(entity).isNone());
}

TEST(CoreDateText, ReadsTheInternationalForm) {
  auto d = zk::ns::parseDateText("2009-03-15 14:03:07 +0100");
  ASSERT_TRUE(d);
  // Output is always in UTC here: 14:03:07 at +0100 is one hour earlier, 13:03:07.
  EXPECT_EQ(zk::ns::dateText(*d), "2009-03-15 13:03:07 +0000");
  EXPECT_FALSE(zk::ns::parseDateText("2009-03-15"));
  // A date beyond any calendar is written as the reference date, not overflowed.
  for (double s : {1e300, -1e300, std::nan("")})
    EXPECT_EQ(zk::ns::dateText(zk::ns::Date{s}), "1970-01-01 00:00:00 +0000") << s;
  // The shape is right but month 13 does not exist, so parsing checks ranges as well as layout.
  EXPECT_FALSE(zk::ns::parseDateText("2009-13-15 14:03:07 +0100"));
}

TEST(CoreSystem, VersionAndLanguageAreSettable) {
  // This reads the default, so it holds only as long as nothing earlier in the process has called
  // setVersion().
  EXPECT_EQ(zk::ns::sys::version(), 0x1060u);
  zk::ns::sys::setVersion(0x1050);
  EXPECT_EQ(zk::ns::sys::version(), 0x1050u);
  // LANGUAGE is a colon-separated list. The first entry wins and its character set is cut off,
  // giving "de_DE".
  setenv("LANGUAGE", "de_DE.UTF-8:en", 1);
  EXPECT_EQ(zk::ns::sys::preferredLanguage(), "de_DE");
  // Setting no language is itself an override: LANGUAGE still names German, yet none is reported.
  // Clearing the override below brings the environment back into play.
  zk::ns::sys::setPreferredLanguage(std::nullopt);
  EXPECT_FALSE(zk::ns::sys::preferredLanguage());
  zk::ns::sys::clearPreferredLanguage();
  // The locale "C" counts as no language. The other variables are unset so that none of them can
  // supply one instead.
  setenv("LANGUAGE", "C", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_FALSE(zk::ns::sys::preferredLanguage());
}

namespace {
struct Observer : zk::ns::Object {
  int calls = 0;
};
}  // namespace

TEST(CoreNotificationCenter, DeliversInOrderAndFiltersBySender) {
  zk::ns::NotificationCenter nc;
  auto a = std::make_shared<Observer>();
  auto sender = std::make_shared<Observer>();
  std::vector<int> order;
  // The three observers differ in what they accept: 1 takes "N" from anyone, 2 takes every name
  // and sender, 3 takes "N" from one sender only. A post without a sender therefore reaches 1 and
  // 2, in the order they were added.
  nc.addObserver(a, std::string("N"), nullptr, [&](const zk::ns::Notification&) { order.push_back(1); });
  nc.addObserver({}, std::nullopt, nullptr, [&](const zk::ns::Notification&) { order.push_back(2); });
  nc.addObserver(a, std::string("N"), sender.get(), [&](const zk::ns::Notification&) { order.push_back(3); });
  nc.post("N", nullptr, Value::dict({{"changedTable", "T"}}));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  order.clear();
  nc.post("N", sender);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  order.clear();
  nc.post("Other");
  EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST(CoreNotificationCenter, ObserverRemovedOrGoneDuringPostIsNotCalled) {
  zk::ns::NotificationCenter nc;
  auto first = std::make_shared<Observer>();
  auto second = std::make_shared<Observer>();
  // The first block captures this variable by reference, so it sees the token assigned after the
  // second registration and can remove that observer in the middle of the post.
  zk::ns::NotificationCenter::Token t2 = 0;
  nc.addObserver(first, std::nullopt, nullptr, [&](const zk::ns::Notification&) {
    ++first->calls;
    nc.removeObserver(t2);
  });
  t2 = nc.addObserver(second, std::nullopt, nullptr, [&](const zk::ns::Notification&) { ++second->calls; });
  nc.post("N");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
  // A weakly held observer that has gone is skipped and dropped.
  first.reset();
  // The first block dereferences its observer, which is now null, so it must not run. The count
  // reaches zero because the second observer was removed during the earlier post and the first is
  // dropped in this one.
  nc.post("N");
  EXPECT_EQ(nc.observerCount(), 0u);
}

TEST(CoreConditionLock, HandsOverByConditionAndTimesOut) {
  zk::ns::ConditionLock cl(0);
  std::vector<int> order;
  // The worker blocks until the condition is 1, whichever thread starts first. The main thread
  // then waits for 2, which only the worker sets, so the order is fixed and the vector is touched
  // only under the lock.
  std::thread worker([&] {
    cl.lockWhenCondition(1);
    order.push_back(2);
    cl.unlockWithCondition(2);
  });
  cl.lock();
  order.push_back(1);
  cl.unlockWithCondition(1);
  cl.lockWhenCondition(2);
  order.push_back(3);
  cl.unlock();
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cl.condition(), 2);
  // The deadline is an absolute time in microseconds, here 20 ms ahead. After a time-out the
  // caller does not hold the lock, which is why tryLock() succeeds next; a second tryLock() by the
  // same thread fails because the lock is not recursive.
  EXPECT_FALSE(cl.lockWhenCondition(5, zk::clock::nowMicros() + 20'000));
  EXPECT_TRUE(cl.tryLock());
  EXPECT_FALSE(cl.tryLock());
  cl.unlock();
}

TEST(CoreBinarySemaphore, AnotherThreadGivesItBack) {
  zk::ns::BinarySemaphore s;
  // Giving back a semaphore that nobody holds reports false and does not add a permit, so one
  // acquire() still uses it up.
  EXPECT_FALSE(s.release());
  s.acquire();
  EXPECT_FALSE(s.tryAcquire());
  // A mutex must be unlocked by the thread that locked it; this semaphore has no owner. Joining
  // makes sure the release has happened before the next tryAcquire().
  std::thread([&] { EXPECT_TRUE(s.release()); }).join();
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_TRUE(s.taken());
}

namespace {

// A bundle folder with strings tables for two languages: German in XML,
// English in the binary form.
std::string stringsBundle() {
  const std::string b = coretest::scratchRoot() + "/Strings.bundle/Contents";
  coretest::mkdirs(b + "/Linux");
  coretest::mkdirs(b + "/Resources/de.lproj");
  coretest::mkdirs(b + "/Resources/en.lproj");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the bundle is opened.
  std::ofstream(b + "/Info.plist") << "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Strings</string>"
                                      "</dict></plist>";
  std::ofstream(b + "/Linux/Strings.so") << "";
  std::ofstream(b + "/Resources/de.lproj/InfoPlist.strings")
      << "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Zeichenketten</string></dict></plist>";
  zk::plist::Value en = zk::plist::Value::dict();
  en.asDict()->set("CFBundleName", zk::plist::Value("Strings (English)"));
  // This key exists in the English table alone, which lets the cases tell a fallback between
  // languages from a fallback within a table.
  en.asDict()->set("Only English", zk::plist::Value("yes"));
  EXPECT_TRUE(zk::plist::replaceFile(b + "/Resources/en.lproj/InfoPlist.strings", en, zk::plist::Format::Binary));
  return coretest::scratchRoot() + "/Strings.bundle";
}

}  // namespace

TEST(CoreBundleStrings, PreferredLanguageThenEnglishAndAMissingKeyStandsForItself) {
  const std::string path = stringsBundle();
  struct Case {
    const char* language;
    const char* key;
    const char* text;
  } cases[] = {
      {"de_DE", "CFBundleName", "Zeichenketten"},  // "de_DE" falls back to "de"
      {"de", "Only English", "Only English"},      // the first table found is the only one asked
      {"fr", "CFBundleName", "Strings (English)"},
      {"fr", "Only English", "yes"},
      {"fr", "No such key", "No such key"},
      {"../de", "CFBundleName", "Strings (English)"},  // a language is never a path
  };
  for (const Case& c : cases) {
    zk::ns::sys::setPreferredLanguage(std::string(c.language));
    auto bundle = zk::ns::NSBundle::open(path);  // a new object reads its tables anew
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->localizedString(c.key), c.text) << c.language << " " << c.key;
  }
  zk::ns::sys::clearPreferredLanguage();
  auto bundle = zk::ns::NSBundle::open(path);
  // No table called Missing exists, so the key comes back although the default table has a text
  // for it.
  EXPECT_EQ(bundle->localizedString("CFBundleName", "Missing"), "CFBundleName");
}
