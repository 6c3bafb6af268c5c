// Path mapping, the private temporary folder and the private append open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "scratch.h"
#include "zkpath.h"

namespace {

// Every test of this program runs under one scratch root, set before the
// first mapping reads it.
zktest::Scratch* gRoot = nullptr;

// Owns the scratch root for the whole run: made before the first test, deleted after the last.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = new zktest::Scratch();
    // With an empty scratch path ZK_ROOT would become "/", and the tests would work on the real
    // system folders.
    ASSERT_FALSE(gRoot->path().empty());
    ::setenv("ZK_ROOT", (gRoot->path() + "/").c_str(), 1);  // the trailing slash is dropped
  }
  void TearDown() override {
    delete gRoot;
    gRoot = nullptr;
  }
};

// Initialised before main, so the environment is registered by the time the tests run. The
// framework takes ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Usable only while the environment is set up, since gRoot is null before that. The parameter
// lists are built earlier, which is why they hold suffixes and not full paths.
std::string root() { return gRoot->path(); }

struct MapCase {
  const char* in;
  const char* under;  // appended to the root; nullptr: returned unchanged
};

class PathMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(PathMapping, PutsTheRootInFrontOfSystemPaths) {
  const MapCase c = GetParam();
  // For example "~/Library/Preferences/com.zk.x.plist" must become the root plus
  // "/Preferences/com.zk.x.plist", while "relative/path" comes back as it went in.
  EXPECT_EQ(zk::zkpath(c.in), c.under ? root() + c.under : std::string(c.in));
}

// PreferencesOld shares the leading text of the preferences folder but is a different name, so it
// stays under Home. A tilde counts only when alone or before a slash: "~other/x" is left
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Path, PathMapping,
    ::testing::Values(MapCase{"/Library/Application Support/zk/rez/ModelDatabase",
                              "/Library/Application Support/zk/rez/ModelDatabase"},
                      MapCase{"/var/log/zkio/REZLogLevel", "/var/log/zkio/REZLogLevel"},
                      MapCase{"/tmp/lock.rez", "/tmp/lock.rez"}, MapCase{"/", "/"}, MapCase{"~", "/Home"},
                      MapCase{"~/Documents/a b", "/Home/Documents/a b"},
                      MapCase{"~/Library/Preferences", "/Preferences"},
                      MapCase{"~/Library/Preferences/com.zk.x.plist", "/Preferences/com.zk.x.plist"},
                      MapCase{"~/Library/PreferencesOld", "/Home/Library/PreferencesOld"},
                      MapCase{"relative/path", nullptr}, MapCase{"~other/x", nullptr}, MapCase{"", nullptr}));

TEST(PathFolders, AllLieUnderTheRoot) {
  EXPECT_EQ(zk::zkroot(), root());
  EXPECT_EQ(zk::homeDir(), root() + "/Home");
  EXPECT_EQ(zk::userPreferencesDir(), root() + "/Preferences");
  EXPECT_EQ(zk::systemPreferencesDir(), root() + "/etc/zk/Preferences");
}

// ---------------------------------------------------------------- temporary items

class TempItems : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // The tests leave a folder, a file or a link at this path. Unlink removes the last two and rmdir
  // an empty folder; the call that does not fit simply fails, and its result is ignored.
  void clear() {
    std::string d = dir();
    ::chmod(d.c_str(), 0700);
    ::unlink(d.c_str());
    ::rmdir(d.c_str());
  }
  static std::string dir() { return root() + "/TemporaryItems"; }
};

TEST_F(TempItems, IsCreatedPrivateEvenUnderAStrictUmask) {
  // This umask strips every permission bit from a new folder, 0700 & ~0777 = 0, so the right mode
  // can result only if it is set again after creation.
  mode_t old = ::umask(0777);
  std::string d = zk::tempItemsDir();
  ::umask(old);
  EXPECT_EQ(d, dir());
  EXPECT_EQ(zktest::modeOf(d), 0700u);
  EXPECT_EQ(zk::tempItemsDir(), d);  // found again
}

TEST_F(TempItems, RefusesAFolderOthersCanReach) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // One case each for read access by all, group access, and search access by others alone. 01700
  // gives others nothing, yet is refused too: the mode must be exactly 0700.
  for (mode_t m : {0755, 0770, 0701, 01700}) {
    ASSERT_EQ(::chmod(dir().c_str(), m), 0);
    EXPECT_EQ(zk::tempItemsDir(), "") << std::oct << m;
    // A refused folder must not be repaired by tightening its mode.
    EXPECT_EQ(zktest::modeOf(dir()), unsigned(m)) << "left as found";
  }
}

TEST_F(TempItems, RefusesALinkOrAFile) {
  zktest::Scratch elsewhere;
  // The target has the accepted mode, so the refusal can only come from the path being a link.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir().c_str()), 0);
  EXPECT_EQ(zk::tempItemsDir(), "");
  ASSERT_EQ(::unlink(dir().c_str()), 0);
  ASSERT_TRUE(zktest::writeText(dir(), "not a folder"));
  EXPECT_EQ(zk::tempItemsDir(), "");
}

TEST_F(TempItems, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // The mode is right and only the owner is wrong, which isolates the owner check.
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir().c_str(), 12345, 12345), 0);
  EXPECT_EQ(zk::tempItemsDir(), "");
}

// ---------------------------------------------------------------- fresh processes

TEST(PathWithoutRoot, UsesTheInstallPrefixAndTheUsersFolders) {
  zktest::Scratch s;
  // The probe reports the mapped paths from a process of its own, because this one runs with
  // ZK_ROOT set. The first list sets variables and the second removes them.
  auto r = zktest::probe("paths", {{"HOME", s / "home"}}, {"ZK_ROOT", "XDG_CONFIG_HOME"});
  ASSERT_EQ(r["exit"], "0");
  const std::string prefix = ZK_INSTALL_PREFIX;
  EXPECT_EQ(r["root"], prefix);
  EXPECT_EQ(r["library"], prefix + "/Library/Application Support/zk");
  EXPECT_EQ(r["systemPrefs"], prefix + "/etc/zk/Preferences");
  EXPECT_EQ(r["home"], s / "home");
  EXPECT_EQ(r["tilde"], s / "home/x");
  // With no XDG_CONFIG_HOME the preferences fall back to .config in the home folder.
  EXPECT_EQ(r["userPrefs"], s / "home/.config/zk/Preferences");
  EXPECT_EQ(r["prefsTilde"], s / "home/.config/zk/Preferences/d.plist");
}

TEST(PathWithoutRoot, HonoursAnAbsoluteConfigHomeOnly) {
  zktest::Scratch s;
  // The trailing slash must not show up as a double slash in the result.
  auto r = zktest::probe("paths", {{"HOME", s / "home"}, {"XDG_CONFIG_HOME", s / "config/"}}, {"ZK_ROOT"});
  EXPECT_EQ(r["userPrefs"], s / "config/zk/Preferences");
  // A relative value would depend on the working directory, so it is ignored and the home folder
  // is used.
  r = zktest::probe("paths", {{"HOME", s / "home"}, {"XDG_CONFIG_HOME", "config"}}, {"ZK_ROOT"});
  EXPECT_EQ(r["userPrefs"], s / "home/.config/zk/Preferences");
}

TEST(PathWithoutRoot, ARelativeRootIsIgnored) {
  auto r = zktest::probe("paths", {{"ZK_ROOT", "scratch/root"}});
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["root"], ZK_INSTALL_PREFIX);
}

TEST(PathWithoutRoot, TempItemsInTheUsersRuntimeFolder) {
  zktest::Scratch runtime;
  // Sets the mode explicitly, so the runtime folder is private whatever Scratch created.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  auto r = zktest::probe("paths", {{"XDG_RUNTIME_DIR", runtime.path()}}, {"ZK_ROOT"});
  EXPECT_EQ(r["temp"], runtime / "zk-tmp");
  EXPECT_EQ(zktest::modeOf(runtime / "zk-tmp"), 0700u);
}

TEST(PathWithoutRoot, ARuntimeFolderOfAnotherUserIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  zktest::Scratch runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), 12345, 12345), 0);
  auto r = zktest::probe("paths", {{"XDG_RUNTIME_DIR", runtime.path()}}, {"ZK_ROOT"});
  EXPECT_NE(r["temp"], runtime / "zk-tmp");
  // Nothing may be created inside the foreign folder either, not even before it is passed over.
  EXPECT_FALSE((::access((runtime / "zk-tmp").c_str(), F_OK) == 0));
  // The fallback carries the user id so that users do not share a name in /tmp. An empty answer is
  // accepted as well, since that folder may itself be refused on the machine running the test.
  const std::string fallback = "/tmp/zk-" + std::to_string(::geteuid());
  EXPECT_TRUE(r["temp"] == fallback || r["temp"].empty()) << r["temp"];
}

// ---------------------------------------------------------------- private append

class AppendPrivate : public ::testing::Test {
 protected:
  zktest::Scratch s;
  // Takes over the descriptor and closes it in every case. A failed open, -1, gives false, and so
  // does a short write.
  static bool appendText(int fd, const char* text) {
    bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    if (fd >= 0) ::close(fd);
    return ok;
  }
};

TEST_F(AppendPrivate, CreatesOwnerOnlyFilesWhateverTheUmask) {
  // One mask that removes nothing and one that removes all group and other bits. The names are
  // made from decimal values: log0 and log63.
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    std::string p = s / ("log" + std::to_string(mask));
    mode_t old = ::umask(mask);
    int fd = zk::openAppendPrivate(p);
    ::umask(old);
    ASSERT_TRUE(appendText(fd, "a"));
    EXPECT_EQ(zktest::modeOf(p), 0600u);
    // The second open finds the file and must keep its text, so "a" becomes "ab".
    ASSERT_TRUE(appendText(zk::openAppendPrivate(p), "b"));
    EXPECT_EQ(zktest::readText(p), "ab");
    // O_NONBLOCK must not remain on the returned descriptor, where it would change how later
    // writes behave, while O_APPEND must. Masking with both and comparing with O_APPEND checks the
    // two at once.
    EXPECT_EQ(::fcntl(fd = zk::openAppendPrivate(p), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
    ::close(fd);
  }
}

TEST_F(AppendPrivate, GivenModeIsExactOnCreationOnly) {
  // Under this mask a plain open with 0640 would give 0600, so the exact mode has to be set apart
  // from the open.
  mode_t old = ::umask(077);
  int fd = zk::openAppendPrivate(s / "core.log", 0640);
  ::umask(old);
  ASSERT_TRUE(appendText(fd, "x"));
  EXPECT_EQ(zktest::modeOf(s / "core.log"), 0640u);
  ASSERT_TRUE(zktest::writeText(s / "old.log", "old"));
  // An existing file keeps its own mode: 0644 stays, although 0600 is asked for.
  ASSERT_EQ(::chmod((s / "old.log").c_str(), 0644), 0);
  ASSERT_TRUE(appendText(zk::openAppendPrivate(s / "old.log", 0600), "+"));
  EXPECT_EQ(zktest::modeOf(s / "old.log"), 0644u);
  EXPECT_EQ(zktest::readText(s / "old.log"), "old+");
}

TEST_F(AppendPrivate, RefusesSymlinksAndLeavesTheirTargetsAlone) {
  ASSERT_TRUE(zktest::writeText(s / "target", "keep"));
  ASSERT_EQ(::symlink((s / "target").c_str(), (s / "link").c_str()), 0);
  EXPECT_EQ(zk::openAppendPrivate(s / "link"), -1);
  EXPECT_EQ(zktest::readText(s / "target"), "keep");
  // A link to nothing is the harder case, because following it while creating would make the
  // target file.
  ASSERT_EQ(::symlink((s / "nowhere").c_str(), (s / "dangling").c_str()), 0);
  EXPECT_EQ(zk::openAppendPrivate(s / "dangling"), -1);
  EXPECT_FALSE((::access((s / "nowhere").c_str(), F_OK) == 0));
}

TEST_F(AppendPrivate, RefusesAFifoWithoutWaitingForAReader) {
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits until someone reads. A second thread makes the call
  // so that this one can notice the wait.
  auto opened = std::async(std::launch::async, [&] { return zk::openAppendPrivate(s / "fifo"); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "open blocked on a FIFO";
  EXPECT_EQ(opened.get(), -1);
}

TEST_F(AppendPrivate, RefusesFoldersEmptyPathsAndOtherUsersFiles) {
  EXPECT_EQ(zk::openAppendPrivate(s.path()), -1);
  EXPECT_EQ(zk::openAppendPrivate(""), -1);
  // Missing parent folders are not created; the open just fails.
  EXPECT_EQ(zk::openAppendPrivate(s / "missing/dir/log"), -1);
  // Only root can give a file to another user, so the owner check is skipped for everyone else.
  if (::geteuid() == 0) {
    ASSERT_TRUE(zktest::writeText(s / "theirs", ""));
    ASSERT_EQ(::chown((s / "theirs").c_str(), 12345, 12345), 0);
    EXPECT_EQ(zk::openAppendPrivate(s / "theirs"), -1);
  }
}

}  // namespace

namespace {

// Production builds: the root switch does nothing and the install prefix
// leads every system path.
TEST(PathProduction, IgnoresTheRootAndUsesTheInstallPrefix) {
  zktest::Scratch s;
  // Runs the production probe with ZK_ROOT set to a valid absolute path, so that ignoring it is a
  // real choice and not the rejection of a bad value.
  auto r = zktest::probe("paths", {{"ZK_ROOT", s.path()}, {"HOME", s / "home"}}, {"XDG_CONFIG_HOME"},
                         ZK_PROBE_PRODUCTION);
  ASSERT_EQ(r["exit"], "0");
  // The prefix contains a space, which must pass through the mapping unquoted.
  EXPECT_EQ(r["root"], "/opt/zk prefix");
  EXPECT_EQ(r["library"], "/opt/zk prefix/Library/Application Support/zk");
  EXPECT_EQ(r["systemPrefs"], "/opt/zk prefix/etc/zk/Preferences");
  EXPECT_EQ(r["home"], s / "home");  // the user's folders are not system paths
  EXPECT_EQ(r["userPrefs"], s / "home/.config/zk/Preferences");
}

}  // namespace
