/*
 * Runs the Linux workspace and the built Keeplive program against real processes started from
 * throwaway application packages. The first tests launch, kill and list copies of one program and
 * check through /proc which pids live, die or get reaped, with path and user deciding which
 * instances count. The last group starts Keeplive from a bundle whose Info.plist names an unusable
 * target and checks its exit status and stderr. Processes started here are children of the test
 * process, so each one has to be waited for before the test is done.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Keeplive.h"
#include "zkclock.h"
#include "zkplist.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A temporary directory that is deleted with its contents at the end of the scope; processes
// running from it should be stopped by then.
struct Scratch {
  std::string path;
  Scratch() {
    std::string t = "/tmp/zk-keeplive-XXXXXX";
    if (char* p = ::mkdtemp(t.data())) path = p;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // An application package whose program is a copy of `program`.
  std::string app(const std::string& name, const char* program, const char* identifier = "com.zk.test.Fake",
                  const char* exe = "Fake") {
    const std::string pkg = path + "/" + name;
    fs::create_directories(pkg + "/Contents/Linux");
    zk::plist::Value info = zk::plist::Value::dict();
    // A null identifier leaves the key out, which gives a package without a bundle identifier.
    if (identifier) info.asDict()->set("CFBundleIdentifier", zk::plist::Value(identifier));
    info.asDict()->set("CFBundleExecutable", zk::plist::Value(exe));
    zk::plist::writeFile(pkg + "/Contents/Info.plist", info);
    // A copy gives each package a program path of its own in /proc/<pid>/exe; a symbolic link
    // would resolve to the shared original.
    fs::copy_file(program, pkg + "/Contents/Linux/" + exe);
    ::chmod((pkg + "/Contents/Linux/" + exe).c_str(), 0755);
    return pkg;
  }
};

// Starts the program with stderr sent to errFile and returns its pid, or -1 on failure. The caller
// owns the child and must see that it is reaped.
pid_t spawnProgram(const std::string& program, const std::string& errFile = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string a0 = program;
  char* argv[] = {a0.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and pid is not reliable after a
  // failure.
  if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls in real time, untouched by the scaled zk clock. The last call after the deadline catches a
// condition that came true during the final sleep.
template <typename Pred>
bool within(int ms, Pred pred) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Reads the state letter from /proc/<pid>/stat, as in "123 (Fake) S 1". The name may itself
// contain a parenthesis, so the search is for the last one, and the state stands two characters
// after it. An unreaped zombie counts as dead here, though kill(pid, 0) would still succeed on it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// True only for a process that has ended but is not yet reaped; once reaped, its /proc entry is
// gone and this answers false.
bool zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(RealWorkspace, KeepliveLaunchesRelaunchesTerminatesBothInstancesAndSparesACopyElsewhere) {
  zk::clock::setMode(zk::clock::Mode::Scaled, 100);  // a 5 s pass takes 50 ms
  Scratch scratch;
  const std::string pkg = scratch.app("Fake.app", ZK_SHORTCUT_MANAGER_PROGRAM);
  const std::string other = scratch.app("Other.app", ZK_SHORTCUT_MANAGER_PROGRAM);
  // Comparing with the empty string makes a failure print the reason the scratch package was
  // refused.
  ASSERT_EQ(keeplive::unsafePackageReason(pkg), "");
  zk::appkit::LinuxWorkspace ws;
  // Twenty passes of 50 ms make a day of about one second, and the loop returns by itself after
  // 200 passes, about ten seconds.
  std::thread loop([&] { keeplive::run(ws, pkg, keeplive::Options{5.0, 100.0, 200}); });  // a day of 20 passes

  auto running = [&] { return ws.runningApplications("com.zk.test.Fake", pkg); };
  ASSERT_TRUE(within(3000, [&] { return running().size() == 1; }));
  const pid_t first = running()[0].pid;
  // Same program and same identifier as the watched package, so only the path sets it apart.
  const pid_t spared = spawnProgram(other + "/Contents/Linux/Fake");
  ASSERT_GT(spared, 0);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(within(3000, [&] { auto r = running(); return r.size() == 1 && r[0].pid != first; }));
  const pid_t second = running()[0].pid;
  const pid_t twin = spawnProgram(pkg + "/Contents/Linux/Fake");  // a second instance of the same program
  ASSERT_TRUE(within(1000, [&] { return running().size() == 2; }));
  EXPECT_FALSE(zombie(first)) << "reaped by the next pass";

  // The day ends: both are told to terminate, and a fresh one follows.
  ASSERT_TRUE(within(5000, [&] { return !alive(second) && !alive(twin); }));
  ASSERT_TRUE(within(3000, [&] { auto r = running(); return r.size() == 1 && r[0].pid != second && r[0].pid != twin; }));
  EXPECT_TRUE(alive(spared)) << "a copy of the program elsewhere is not ours to stop";
  // The thread uses ws and pkg by reference, so it must finish before they go out of scope.
  loop.join();

  // Every instance Keeplive ended was reaped by a later pass.
  EXPECT_FALSE(zombie(first) || zombie(second) || zombie(twin));
  // With the loop over nothing is relaunched, so killing these leaves no process behind.
  std::vector<pid_t> left = {spared};
  for (const auto& app : running()) left.push_back(app.pid);
  for (pid_t pid : left) {
    int status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(ws.registeredURLs().empty());
}

TEST(RealWorkspace, TerminateReachesOnlyThePidOfThatProgram) {
  Scratch scratch;
  const std::string pkg = scratch.app("Fake.app", ZK_SHORTCUT_MANAGER_PROGRAM);
  const std::string other = scratch.app("Other.app", ZK_SHORTCUT_MANAGER_PROGRAM);
  zk::appkit::LinuxWorkspace ws;
  const pid_t pid = spawnProgram(other + "/Contents/Linux/Fake");
  ASSERT_TRUE(within(2000, [&] { return ws.runningApplications("", other).size() == 1; }));
  // A stale record naming another program's path: the pid is not signalled.
  ws.terminate({pid, fs::canonical(pkg + "/Contents/Linux/Fake").string()});
  // Gives a wrongly sent signal time to act; an immediate check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(alive(pid));
  ws.terminate(ws.runningApplications("", other)[0]);
  // The ended child is still a zombie at this point, which alive reports as dead; waitpid then
  // collects it.
  EXPECT_TRUE(within(2000, [&] { return !alive(pid); }));
  int status;
  ::waitpid(pid, &status, 0);
}

TEST(RealWorkspace, AnotherUsersInstanceIsNeitherListedNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  Scratch scratch;
  ::chmod(scratch.path.c_str(), 0755);  // the other user must reach the program
  const std::string pkg = scratch.app("Fake.app", ZK_SHORTCUT_MANAGER_PROGRAM);
  const std::string program = pkg + "/Contents/Linux/Fake";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because after setuid the process may no longer change it. _exit
    // keeps the forked copy from running the test program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ASSERT_GT(pid, 0);
  // Until execl has replaced the image, exe still names the test binary, and the empty listing
  // below would prove nothing.
  ASSERT_TRUE(within(2000, [&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(program);
  }));
  zk::appkit::LinuxWorkspace ws;
  EXPECT_TRUE(ws.runningApplications("com.zk.test.Fake", pkg).empty());
  // Pid and path both match here, unlike the stale record in the test above, so only the owner can
  // hold the signal back.
  ws.terminate({pid, fs::canonical(program).string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(alive(pid));
  int status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The real program, with a bundle of its own beside each case.
struct ProgramCase {
  const char* name;
  int target;  // 0 no key, 1 not a package, 2 no identifier, 3 a relative path, 4 a group-writable package
  bool logs;
};

class QuietExits : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(QuietExits, TheProgramEndsWithStatusZero) {
  Scratch scratch;
  std::string target;
  switch (GetParam().target) {
    case 1: target = scratch.path; fs::create_directories(target + "/plain"); target += "/plain"; break;
    case 2: target = scratch.app("NoId.app", ZK_SHORTCUT_MANAGER_PROGRAM, nullptr); break;
    // No package is created for this case; the path is refused without a log line.
    case 3: target = "Fake.app"; break;
    case 4:
      target = scratch.app("Open.app", ZK_SHORTCUT_MANAGER_PROGRAM);
      ::chmod((target + "/Contents").c_str(), 0775);
      break;
    default: break;
  }
  const std::string bundle = scratch.path + "/Keeplive.bundle";
  fs::create_directories(bundle + "/Contents/Linux");
  fs::copy_file(KEEPLIVE_PROGRAM, bundle + "/Contents/Linux/Keeplive");
  zk::plist::Value info = zk::plist::Value::dict();
  // Case 0 leaves target empty, so the key is not written at all.
  if (!target.empty()) info.asDict()->set("ZKShortcutManagerPath", zk::plist::Value(target));
  zk::plist::writeFile(bundle + "/Contents/Info.plist", info);
  const std::string err = scratch.path + "/stderr";
  const pid_t pid = spawnProgram(bundle + "/Contents/Linux/Keeplive", err);
  ASSERT_GT(pid, 0);
  int status = -1;
  // waitpid gives 0 while the program runs and its pid once it has ended, which also reaps it. A
  // Keeplive that went into its loop instead of quitting would run into the 5 s limit.
  ASSERT_TRUE(within(5000, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (GetParam().logs) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("unable to trust:", 0), 0u) << text;
  } else {
    EXPECT_EQ(text, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, QuietExits,
                         ::testing::Values(ProgramCase{"WithoutTheKey", 0, false},
                                           ProgramCase{"WithAPathThatIsNoPackage", 1, false},
                                           ProgramCase{"WithoutABundleIdentifier", 2, false},
                                           ProgramCase{"WithARelativePath", 3, false},
                                           ProgramCase{"WithAPackageOthersMayWrite", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
