/*
 * Checks the log sink, the shared file manager and the file dates against real descriptors,
 * folders and links. Log tests run their calls through a helper that points descriptor 2 at a
 * scratch file and returns what arrived there. File manager tests build small trees, remove them
 * and compare both the disk and the questions a recording delegate was asked. The log target, the
 * log capture and the manager's delegate are process-wide, so a test that changes one must reset
 * it or let it expire before the next test runs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "scratch.h"
#include "zkfiledates.h"
#include "zkfilemanager.h"
#include "zknslog.h"

namespace {

// What the sink writes to stderr while `body` runs.
template <class F>
std::string stderrOf(F body) {
  zktest::Scratch s;
  const std::string file = s / "err";
  // Text still buffered from before would otherwise land in the scratch file.
  fflush(stderr);
  // Keeps the real stderr open under a second number so that it can be put back after the body.
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  return zktest::readText(file);
}

TEST(SystemLog, EntriesKeepTheirTextExactlyAndStderrSeparatesThemWithOneNewline) {
  const std::string banner = "\n\n\n" + std::string(5, '*');
  // Printf-style sequences must come out as plain text; used as a format they would read missing
  // arguments, and %n would write to memory.
  const std::string formatLike = "100% %s %@ %n";
  EXPECT_EQ(stderrOf([&] {
              zk::ns::NSLog(banner);
              zk::ns::NSLog(formatLike);
            }),
            banner + "\n" + formatLike + "\n");

  std::vector<std::string> seen;
  // While a capture is set, entries go to it and not to stderr. It receives the bare text, without
  // the newline that stderr adds.
  zk::ns::setLogCapture([&](const std::string& e) { seen.push_back(e); });
  EXPECT_EQ(stderrOf([&] { zk::ns::NSLog(banner); }), "");
  // The callback refers to the local vector, so it must be removed before the test ends.
  zk::ns::setLogCapture({});
  EXPECT_EQ(seen, (std::vector<std::string>{banner}));
  EXPECT_EQ(stderrOf([&] { zk::ns::NSLog("after"); }), "after\n");
}

TEST(SystemLog, TheSyslogTargetWritesNothingToStderr) {
  zk::ns::setLogTarget(zk::ns::LogTarget::Syslog);
  EXPECT_EQ(stderrOf([] { zk::ns::NSLog("to the system log %s"); }), "");
  zk::ns::setLogTarget(zk::ns::LogTarget::Stderr);
}

// Records each path it is asked about, refuses the one in refuse, and answers errors with proceed
// while counting them.
struct Delegate : zk::ns::FileManagerDelegate {
  std::vector<std::string> asked;
  std::string refuse;
  bool proceed = false;
  int errors = 0;
  bool shouldRemoveItemAtPath(zk::ns::FileManager&, const std::string& p) override {
    asked.push_back(p);
    return p != refuse;
  }
  bool shouldProceedAfterError(zk::ns::FileManager&, int, const std::string&) override {
    ++errors;
    return proceed;
  }
};

TEST(SharedFileManager, RemovalAsksTheDelegateForEachItemAndNeverFollowsLinks) {
  zktest::Scratch s;
  ::mkdir((s / "keep").c_str(), 0755);
  zktest::writeText(s / "keep/file", "k");
  ::mkdir((s / "tree").c_str(), 0755);
  ::mkdir((s / "tree/sub").c_str(), 0755);
  zktest::writeText(s / "tree/sub/a", "a");
  zktest::writeText(s / "tree/b", "b");
  ASSERT_EQ(::symlink((s / "keep").c_str(), (s / "tree/link").c_str()), 0);

  // The manager does not own its delegate, so this pointer has to stay alive during the removals.
  auto d = std::make_shared<Delegate>();
  auto& fm = zk::ns::FileManager::shared();
  fm.setDelegate(d);
  EXPECT_TRUE(fm.removeItemAtPath(s / "tree"));
  EXPECT_FALSE(fm.fileExistsAtPath(s / "tree"));
  EXPECT_EQ(zktest::readText(s / "keep/file"), "k");
  // The link is asked about as one item. Following it would have added keep/file to the list and
  // deleted that file.
  EXPECT_EQ(d->asked.size(), 5u);  // tree, sub, a, b, link

  // A refused item is kept, and so is the folder holding it.
  ::mkdir((s / "t2").c_str(), 0755);
  zktest::writeText(s / "t2/x", "x");
  d->refuse = s / "t2/x";
  int err = 0;
  EXPECT_FALSE(fm.removeItemAtPath(s / "t2", &err));
  // The refused x is still there, so removing t2 fails. The refusal itself is no error: only the
  // folder's failure is counted.
  EXPECT_EQ(err, ENOTEMPTY);
  EXPECT_EQ(d->errors, 1);
  EXPECT_EQ(zktest::readText(s / "t2/x"), "x");
  fm.setDelegate({});
}

TEST(SharedFileManager, TheDelegateIsHeldWeaklyAndAMissingItemIsAnError) {
  auto& fm = zk::ns::FileManager::shared();
  {
    auto d = std::make_shared<Delegate>();
    fm.setDelegate(d);
    EXPECT_EQ(fm.delegate(), d);
  }
  // The only owner went out of scope with the block, so the manager must now report none.
  EXPECT_EQ(fm.delegate(), nullptr);
  zktest::Scratch s;
  int err = 0;
  EXPECT_FALSE(fm.removeItemAtPath(s / "missing", &err));
  EXPECT_EQ(err, ENOENT);
}

TEST(FileDates, TheSystemGivesABirthOrModificationTimeAndNothingForAMissingPath) {
  zktest::Scratch s;
  zktest::writeText(s / "f", "f");
  auto created = zk::ns::SystemFileDates().created(s / "f");
  ASSERT_TRUE(created);
  // Dates are seconds since 1970; the 60 second margin allows for a slow run and coarse file
  // times.
  EXPECT_NEAR(*created, static_cast<double>(std::time(nullptr)), 60.0);
  EXPECT_FALSE(zk::ns::SystemFileDates().created(s / "missing"));
  EXPECT_EQ(&zk::ns::FileDates::current(), &zk::ns::FileDates::current());
}

}  // namespace
