// The logger core, current edition: banner, streams, destinations, text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogFixture.h"

namespace {

using qtest::LogFixture;
using qtest::LogPrefs;

const std::string kNul(1, '\0');

class CommonLog : public LogFixture {
 protected:
  // This and tid() ask at the moment of the call. tid() gives the id of the calling thread, so it
  // must not be used inside a worker when the test's own thread is meant.
  DWORD pid() const { return GetCurrentProcessId(); }
  DWORD tid() const { return GetCurrentThreadId(); }
};

TEST_F(CommonLog, FirstErrorMessageCreatesTheDefaultFileStartingWithTheBanner) {
  LogPrefs p;
  p.level = 0x80000040;
  p.withFile = false;
  Configure(p);
  const std::string file = zk::tempItemsDir() + "/quillon.log";
  std::remove(file.c_str());
  // The level is passed explicitly because LogString without one logs under 0x10000040, which the
  // configured level would drop.
  theLog.LogString(0x80000040u, "Lamp failed");
  EXPECT_EQ(qtest::ReadFile(file), Banner(pid(), tid(), true) + "Lamp failed\n" + kNul);
  // The destination tests assert that the default file does not exist, so it must not be left
  // behind in the shared scratch root.
  std::remove(file.c_str());
}

TEST_F(CommonLog, BannerOnlyWhenProcessOrThreadChanges) {
  Configure(LogPrefs{});
  theLog.LogString("one");
  theLog.LogString("two");
  // Filled in by the worker and read after join, which guarantees that the value has arrived.
  DWORD otherTid = 0;
  std::thread([&] {
    otherTid = GetCurrentThreadId();
    theLog.LogString("three");
  }).join();
  theLog.LogString("four");
  // "two" follows without a banner, as nothing changed. "four" gets one again because the last
  // message came from the worker: what counts is the previous writer, not whether the thread was
  // seen before.
  EXPECT_EQ(LogText(), Banner(pid(), tid(), true) + "one\n" + kNul + "two\n" + kNul +
                           Banner(pid(), otherTid, true) + "three\n" + kNul + Banner(pid(), tid(), true) + "four\n" +
                           kNul);
}

TEST_F(CommonLog, BannerWhenOnlyTheProcessChanged) {
  Configure(LogPrefs{});
  // As in a child process whose thread id matches the last one logged.
  g_dwLastProcessId = 1;
  // With the thread id equal and the process id different, the banner takes its other form, in
  // which the TID has a line of its own.
  g_dwLastThreadId = tid();
  theLog.LogString("child");
  EXPECT_EQ(LogText(), Banner(pid(), tid(), false) + "child\n" + kNul);
  const std::string stars(34, '*');
  // Spells out the layout by hand, so that the helper used in the comparison above is itself
  // checked against a fixed text.
  EXPECT_EQ(Banner(pid(), tid(), false), "\n" + stars + "\n**** PID=0x" + Hex(pid()) + "(No Module) ****\n**** TID=0x" +
                                             Hex(tid()) + " ****\n" + stars + "\n\n");
  EXPECT_EQ(g_dwLastProcessId, pid());
}

// The destination is a set of bits, and the file depends on bit 1 alone: 7 (4 + 2 + 1) writes it,
// while 6 (4 + 2) does not.
struct DestinationCase {
  int64_t destination;
  bool fileWritten;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << "destination " << c.destination; }

class CommonLogDestination : public CommonLog, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(CommonLogDestination, OnlyTheFileBitWritesAnything) {
  LogPrefs p;
  p.destination = GetParam().destination;
  Configure(p);
  theLog.LogString(0x80000040u, "message");
  // A destination without the file bit must not even create an empty file, so existence is tested
  // and not content.
  EXPECT_EQ(qtest::Exists(logFile_), GetParam().fileWritten);
  const std::string defaultFile = zk::tempItemsDir() + "/quillon.log";
  // The absence of the file bit must not send the message to the default file either.
  EXPECT_FALSE(qtest::Exists(defaultFile));
}

// Debugger output writes nothing on this platform, and no component supplies
// an application logger.
INSTANTIATE_TEST_SUITE_P(Common, CommonLogDestination,
                         ::testing::Values(DestinationCase{0, false}, DestinationCase{1, true},
                                           DestinationCase{2, false},
                                           DestinationCase{4, false}, DestinationCase{6, false},
                                           DestinationCase{7, true}));

TEST_F(CommonLog, FailedLevelTestDropsTheMessage) {
  LogPrefs p;
  p.level = 0x10000002;
  Configure(p);
  // A null stream is how a refused level is reported, so callers have to test the pointer before
  // writing to it.
  EXPECT_EQ(theLog.GetOutputStream(), nullptr);  // 0x10000040 does not pass
  theLog.LogString("dropped");
  theLog.LogPrintf("dropped %d", 1);
  theLog.LogString(0x10000002u, "kept");
  EXPECT_EQ(LogText(), Banner(pid(), tid(), true) + "kept\n" + kNul);
}

TEST_F(CommonLog, LinesAreIndentedFiveBlanksPerDepth) {
  Configure(LogPrefs{});
  // Set by hand in place of two open scopes; at five blanks per level the first two messages start
  // after ten.
  g_dwIncrement = 2;
  theLog.LogString("deep");
  theLog.LogPrintf(0x10000040, "%s=%d", "x", 5);
  // The N form writes the text as it stands, without indent or newline. The next message therefore
  // continues on the same line, parted from it by the NUL alone.
  theLog.LogPrintfN("raw %02x", 10);
  theLog.LogPrintfN(0x10000040, "|%s", "tail");
  g_dwIncrement = 0;
  EXPECT_EQ(Normalised(), "<banner>          deep\n" + kNul + "          x=5\n" + kNul + "raw 0a" + kNul + "|tail" + kNul);
}

TEST_F(CommonLog, FormattedTextIsCutAt16383Characters) {
  Configure(LogPrefs{});
  const std::string big(20000, 'z');
  theLog.LogPrintf("%s", big.c_str());
  // The newline is added after the cut, so the line still ends properly although 3617 characters
  // were dropped.
  EXPECT_EQ(Normalised(), "<banner>" + std::string(16383, 'z') + "\n" + kNul);
}

TEST_F(CommonLog, StreamsAreWrittenWhenReleased) {
  Configure(LogPrefs{});
  std::stringstream* s = theLog.GetOutputStream(0x10000040u);
  ASSERT_NE(s, nullptr);
  *s << "built " << 42 << std::ends;
  // The text is held in memory until the stream is released. The release then writes it unchanged:
  // no newline is added, and the NUL is the one that std::ends put there.
  EXPECT_EQ(LogText(), "");
  theLog.ReleaseOutputStream(s, 0);
  EXPECT_EQ(Normalised(), "<banner>built 42" + kNul);
  theLog.ReleaseOutputStream(nullptr, 0);  // nothing happens
}

TEST_F(CommonLog, DestroyedLoggerWritesItsOpenStreams) {
  Configure(LogPrefs{});
  // Made on the heap so that the test decides when the destructor runs and can read the file
  // afterwards.
  auto* log = new CLog();
  std::stringstream* first = log->GetOutputStream(0x10000040u);
  std::stringstream* second = log->GetOutputStream();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  *first << "first pending" << std::ends;
  *second << "second pending" << std::ends;
  delete log;
  // Pending text is written in the order in which the streams were opened. One banner is enough,
  // as both come from the same thread.
  EXPECT_EQ(Normalised(), "<banner>first pending" + kNul + "second pending" + kNul);
}

TEST_F(CommonLog, BothStreamOverloadsKeepTheOpenListConsistentAcrossThreads) {
  LogPrefs p;
  p.destination = 2;  // debugger output: nothing is written, the list still moves
  Configure(p);
  CLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 300; ++i) {
        // Odd threads use one overload and even threads the other, all on one logger. That makes
        // 1200 open and release pairs that must share the same protection, or the list would be
        // changed by two threads at once.
        std::stringstream* s = (t % 2) ? log.GetOutputStream() : log.GetOutputStream(0x10000040u);
        // With destination 2 a stream is still handed out when the level passes, although its text
        // goes nowhere.
        ASSERT_NE(s, nullptr);
        *s << "m" << std::ends;
        log.ReleaseOutputStream(s, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(qtest::Exists(logFile_));
}

TEST_F(CommonLog, EveryLoggerTakesASettingsReference) {
  Configure(LogPrefs{});
  // Taken before the two loggers are made; the count goes from 1 to 3 and stays at 3 after both
  // are destroyed.
  const LONG before = CLogSettings::s_RefCount;
  EXPECT_EQ(before, 1);  // theLog's, taken at load
  {
    CLog a;
    CLog b;
    EXPECT_EQ(CLogSettings::s_RefCount, before + 2);
    EXPECT_TRUE(a.IsEnabled(0x10000040u));
  }
  EXPECT_EQ(CLogSettings::s_RefCount, before + 2);  // never given back
}

TEST_F(CommonLog, SettingsAreReadOnceAndReloadReadsThemAgain) {
  Configure(LogPrefs{});
  // Changes the stored value after the settings were loaded. The message below is still written,
  // because the loaded copy decides until Reload.
  ASSERT_TRUE(zk::prefs::setNumber(qtest::kRegistryDomain, "LogEnabled", 0));
  theLog.LogString("still on");
  EXPECT_NE(LogText().find("still on"), std::string::npos);
  theLog.Reload();
  EXPECT_FALSE(theLog.IsEnabled(0x80000040u));
  // Called with logging switched off. No output is checked; the call simply has to return.
  theLog.LogVersion(1);
}

TEST_F(CommonLog, LogFileThatIsASymlinkIsNotFollowed) {
  const std::string victim = qtest::Root().path + "/victim.txt";
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the link is made.
    std::ofstream(victim) << "keep";
  }
  // symlink fails if the name exists already; the file was removed in SetUp, which leaves the name
  // free.
  ASSERT_EQ(symlink(victim.c_str(), logFile_.c_str()), 0);
  Configure(LogPrefs{});
  // Level and destination both allow this message, so the link itself is the reason why it must
  // not reach the target.
  theLog.LogString(0x80000040u, "must not land in the victim");
  EXPECT_EQ(qtest::ReadFile(victim), "keep");
}

TEST_F(CommonLog, UnopenableLogFileIsSkippedSilently) {
  LogPrefs p;
  // Keeps Configure from setting LogFile to the test's own file, which would be opened without
  // trouble.
  p.withFile = false;
  Configure(p);
  ASSERT_TRUE(zk::prefs::setString(qtest::kRegistryDomain, "LogFile", qtest::Root().path + "/no/such/dir/q.log"));
  // Configure already reset the library before the path was written, so a second reset is needed
  // for the new path to be read.
  qcommon_test_reset();
  theLog.LogString(0x80000040u, "nowhere");
  // Checks that the folders missing from the path were not created to make the open succeed.
  EXPECT_FALSE(qtest::Exists(qtest::Root().path + "/no"));
}

TEST_F(CommonLog, ResetPutsTheGlobalsBack) {
  Configure(LogPrefs{});
  // Makes the last process and thread ids nonzero, so the zeros below are the work of the reset.
  theLog.LogString("x");
  g_dwIncrement = 3;
  qcommon_test_reset();
  EXPECT_EQ(g_dwIncrement, 0);
  EXPECT_EQ(g_dwLastProcessId, 0u);
  EXPECT_EQ(g_dwLastThreadId, 0u);
  // The count is 1 and not 0, because the global logger takes its reference again as part of the
  // reset.
  EXPECT_EQ(CLogSettings::s_RefCount, 1);
}

}  // namespace
