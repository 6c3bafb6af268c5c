/*
 * Runs the logger on real files and reads them back to see what was written and where. Whether a
 * message gets through depends on the logger's own level and on the word in the REZLogLevel file,
 * which is cached, so tests that change the file also move the manual clock. Loggers are shared by
 * path while someone holds them, and a stack for each thread decides which one REZLog writes to.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "ADMLogger.h"
#include "core_support.h"
#include "zkclock.h"
#include "zkpath.h"

namespace {
class CoreLogger : public ::testing::Test {
 protected:
  // The zone is fixed so that local times do not depend on the machine, and tzset makes the C
  // library take it up. The clock moves only through advance(). Removing the level file starts
  // each test with logging off.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    zk::clock::setMode(zk::clock::Mode::Manual);
    logDir = zk::zkpath("/var/log/zkio");
    coretest::mkdirs(logDir);
    levelFile = logDir + "/REZLogLevel";
    unlink(levelFile.c_str());
  }
  void setLevel(const std::string& text) { coretest::writeFile(levelFile, text); }
  std::string logPath(const std::string& name) { return logDir + "/" + name; }
  std::string logDir, levelFile;
};
}  // namespace

TEST_F(CoreLogger, LevelFileSwitchesLoggingAndIsCachedForFiveSeconds) {
  EXPECT_FALSE(DMIsLoggingEnabled());
  // The blanks before the word and the newline after it are not part of the level read back.
  setLevel("  warnings\n");
  EXPECT_TRUE(DMIsLoggingEnabled());
  EXPECT_EQ(ADMLogger::environmentLogLevel(), "warnings");
  setLevel("debug");
  EXPECT_EQ(ADMLogger::environmentLogLevel(), "warnings");
  // The clock counts microseconds, so this is 5.1 seconds, just past the five for which "warnings"
  // was still answered.
  zk::clock::advance(5'100'000);
  EXPECT_EQ(ADMLogger::environmentLogLevel(), "debug");
  unlink(levelFile.c_str());
  EXPECT_FALSE(DMIsLoggingEnabled());  // the existence test is made on every call
  setLevel("chatty");
  zk::clock::advance(6'000'000);
  EXPECT_TRUE(DMIsLoggingEnabled());  // any word switches it on
}

// An own level lets through messages up to its value: debug admits info but not debug2, and an
// unlisted word such as "chatty" has the highest value and admits debug2. A level from the file
// does not act alike: with "warnings" there, info is written and errors is not.
TEST_F(CoreLogger, ThresholdsFromOwnLevelAndLevelFile) {
  struct Case {
    std::optional<std::string> own, file, message;
    bool written;
  } cases[] = {
      {std::nullopt, std::nullopt, "info", false},     {"debug", std::nullopt, "info", true},
      {"debug", std::nullopt, "debug2", false},        {std::nullopt, "warnings", "errors", false},
      {std::nullopt, "warnings", "info", true},        {std::nullopt, "chatty", "errors", false},
      {"chatty", std::nullopt, "debug2", true},        {std::nullopt, "errors", "nolog", true},
      {std::nullopt, "debug2", "unlisted", false},     {"unlisted", std::nullopt, "unlisted", true},
  };
  int n = 0;
  for (auto& c : cases) {
    // Cases without a file word must not see the previous one. The file is removed, and the ten
    // seconds below outlast the cached word.
    unlink(levelFile.c_str());
    if (c.file) setLevel(*c.file);
    zk::clock::advance(10'000'000);
    // A path of its own for each case means that an empty file proves this message was held back.
    std::string path = logPath("case" + std::to_string(n++) + ".log");
    auto logger = ADMLogger::createWithLogLevel(c.own, path);
    logger->printWithLevel(c.message, "%@", "text");
    EXPECT_EQ(!coretest::readFile(path).empty(), c.written)
        << c.own.value_or("-") << " " << c.file.value_or("-") << " " << c.message.value_or("-");
  }
}

TEST_F(CoreLogger, LineFormat) {
  // 15 March 2009 14:03:07.042 UTC
  auto logger = ADMLogger::createWithLogLevel(std::string("debug"), logPath("line.log"));
  double wall0 = zk::clock::wallSeconds();
  (void)wall0;
  logger->printWithLevel("warnings", "%@", "X");
  logger->printWithLevel("warnings", "");
  logger->printWithLevel("nolog", "quiet %d", 3);
  std::string text = coretest::readFile(logPath("line.log"));
  std::vector<std::string> lines = {};
  size_t p = 0;
  // Collects only text that ends in a newline, so an unfinished last line would make the count
  // below fail.
  for (size_t q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(text.substr(p, q - p));
  ASSERT_EQ(lines.size(), 3u);
  // "W", two blanks, "[", YYYYMMDDTHH:MM:SS.mmm, "] ", text
  EXPECT_EQ(lines[0].substr(0, 4), "W  [");
  // Four characters up to the bracket, 21 of time and "] X" make 28. The time fills 4 to 24, with
  // its T at 4 + 8 = 12 and its point at 21.
  EXPECT_EQ(lines[0].size(), 4u + 21u + 3u);
  EXPECT_EQ(lines[0][12], 'T');
  EXPECT_EQ(lines[0][21], '.');
  EXPECT_EQ(lines[0].substr(25), "] X");
  EXPECT_EQ(lines[1].substr(25), "] ");  // an empty text still makes a line
  EXPECT_EQ(lines[2].substr(0, 8), "(null) [");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), "quiet 3");
}

TEST_F(CoreLogger, OnePathOneLoggerWithTheFirstLevel) {
  auto a = ADMLogger::createWithLogLevel(std::string("errors"), logPath("shared.log"));
  auto b = ADMLogger::createWithLogLevel(std::string("debug"), logPath("shared.log"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(std::static_pointer_cast<ADMLoggerImp>(b)->logLevel(), "errors");
  ADMLoggerImp* raw = static_cast<ADMLoggerImp*>(a.get());
  // Both references have to go before the path can get a new logger; while one is held, the first
  // level stays in force.
  a.reset();
  b.reset();
  // Once released, the path makes a new logger with the new level.
  auto c = ADMLogger::createWithLogLevel(std::string("debug"), logPath("shared.log"));
  EXPECT_EQ(std::static_pointer_cast<ADMLoggerImp>(c)->logLevel(), "debug");
  (void)raw;
}

TEST_F(CoreLogger, ThreadStackDecidesTheTarget) {
  // Neither logger has a level of its own, so without this file the info messages would not be
  // written.
  setLevel("debug");
  auto a = ADMLogger::createWithLogLevel(std::nullopt, logPath("a.log"));
  auto b = ADMLogger::createWithLogLevel(std::nullopt, logPath("b.log"));
  a->startLogging();
  b->startLogging();
  // b was started last and takes "one". Ending b uncovers a for "two", and with both ended "three"
  // goes to the default file.
  REZLog("info", "one");
  b->endLogging();
  REZLog("info", "two");
  a->endLogging();
  REZLog("info", "three");
  EXPECT_NE(coretest::readFile(logPath("b.log")).find("one"), std::string::npos);
  EXPECT_EQ(coretest::readFile(logPath("b.log")).find("two"), std::string::npos);
  EXPECT_NE(coretest::readFile(logPath("a.log")).find("two"), std::string::npos);
  EXPECT_NE(coretest::readFile(ADMLogger::defaultLogFilePath()).find("three"), std::string::npos);
  EXPECT_EQ(ADMLoggerPool::lastLogger(), nullptr);
}

TEST_F(CoreLogger, TwoWritersAppendWithoutOverwriting) {
  // Two unregistered loggers on one file, as two processes would have.
  std::string path = logPath("two.log");
  // Loggers made from a descriptor are not shared by path, which gives two of them on one file.
  auto a = ADMLogger::createWithLogLevelFileHandle(std::string("debug"), ADMLogger::createLogFileIfNeeded(path));
  auto b = ADMLogger::createWithLogLevelFileHandle(std::string("debug"), ADMLogger::createLogFileIfNeeded(path));
  std::thread ta([&] {
    for (int i = 0; i < 200; ++i) a->printWithLevel("info", "A%d", i);
  });
  std::thread tb([&] {
    for (int i = 0; i < 200; ++i) b->printWithLevel("info", "B%d", i);
  });
  ta.join();
  tb.join();
  std::string text = coretest::readFile(path);
  // Two threads with 200 lines each make 400 newlines; lines written over one another would leave
  // fewer.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
  EXPECT_NE(text.find("] A199\n"), std::string::npos);
  EXPECT_NE(text.find("] B199\n"), std::string::npos);
}

TEST_F(CoreLogger, LogFilesAreNeverReachedThroughLinksOrFolders) {
  std::string target = logPath("victim");
  coretest::writeFile(target, "keep");
  symlink(target.c_str(), logPath("link.log").c_str());
  EXPECT_LT(ADMLogger::createLogFileIfNeeded(logPath("link.log")), 0);
  mkdir(logPath("folder.log").c_str(), 0755);
  EXPECT_LT(ADMLogger::createLogFileIfNeeded(logPath("folder.log")), 0);
  // A logger is still returned for a path that cannot be opened, so callers may print to it.
  auto l = ADMLogger::createWithLogLevel(std::string("debug"), logPath("link.log"));
  l->printWithLevel("info", "x");  // discarded
  EXPECT_EQ(coretest::readFile(target), "keep");
  EXPECT_EQ(ADMLogger::createLogFileIfNeeded(zk::zkpath("/no/such/folder/x.log")), -1);
  EXPECT_EQ(ADMLogger::createWithLogLevelFileHandle(std::nullopt, -1), nullptr);
}

TEST(CoreLoggerTables, LevelValuesAndPrefixes) {
  EXPECT_EQ(ADMLogger::levelValueFromString(std::string("nolog")), 1u);
  EXPECT_EQ(ADMLogger::levelValueFromString(std::string("debug2")), 6u);
  // Levels are compared with their case: "Debug" is unlisted and gets the same highest value as no
  // level.
  EXPECT_EQ(ADMLogger::levelValueFromString(std::string("Debug")), 9223372036854775807ull);
  EXPECT_EQ(ADMLogger::levelValueFromString(std::nullopt), 9223372036854775807ull);
  EXPECT_EQ(ADMLogger::infoPrefixFromString(std::string("errors")), "E ");
  EXPECT_EQ(ADMLogger::infoPrefixFromString(std::string("debug2")), "D ");
  // nolog has no prefix, which is why its lines begin with "(null)".
  EXPECT_FALSE(ADMLogger::infoPrefixFromString(std::string("nolog")));
}
