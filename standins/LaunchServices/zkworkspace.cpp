/*
 * Finds, starts and stops application packages through their folders and /proc, with no process
 * table of its own. The program path is read from Info.plist on each use: launching spawns it as
 * it stands, while the search for running instances resolves it first and compares it with each
 * process's executable link. A found instance carries pid and path, and terminate compares both
 * again before it signals. Launched programs are children of the caller, so ended ones stay as
 * zombies until reapChildren runs. The registered URLs are the one shared state, guarded by a
 * mutex.
 */
#include "zkworkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "zkplist.h"

extern char** environ;

namespace zk::appkit {
namespace {

// Allocated once and never deleted, like the list below, so both stay usable while other static
// objects are destroyed at exit.
std::mutex& urlLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hold urlLock() for as long as the returned reference is in use.
std::vector<std::string>& urls() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

zk::plist::Value infoValue(const std::string& package, const char* key) {
  zk::plist::ParseResult r = zk::plist::parseFile(package + "/Contents/Info.plist", zk::plist::Limits{1u << 20, 16});
  if (!r.ok() || !r.value.asDict()) return {};
  return r.value.asDict()->get(key);
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The executable of a process, with a trailing " (deleted)" taken off.
std::string exeOf(const std::string& procDir) {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, size_t(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe;
}

bool ownedByUs(const std::string& procDir) {
  struct stat st {};
  return ::stat(procDir.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The test for an empty program matters because exeOf returns an empty string when the link cannot
// be read, and two empty strings would match.
bool isOurInstance(pid_t pid, const std::string& program) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return ownedByUs(dir) && !program.empty() && exeOf(dir) == program;
}

}  // namespace

std::string programPath(const std::string& packagePath) {
  zk::plist::Value exe = infoValue(packagePath, "CFBundleExecutable");
  const std::string* name = exe.asString();
  // A slash or a dot name would lead out of Contents/Linux or to a folder instead of a program.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") return {};
  return packagePath + "/Contents/Linux/" + *name;
}

bool LinuxWorkspace::isFilePackage(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path + "/Contents/Info.plist").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void LinuxWorkspace::registerURL(const std::string& path) {
  std::lock_guard<std::mutex> g(urlLock());
  urls().push_back("file://" + path);
}

std::vector<std::string> LinuxWorkspace::registeredURLs() {
  std::lock_guard<std::mutex> g(urlLock());
  return urls();
}

std::optional<std::string> LinuxWorkspace::bundleIdentifier(const std::string& path) {
  zk::plist::Value id = infoValue(path, "CFBundleIdentifier");
  if (const std::string* s = id.asString(); s && !s->empty()) return *s;
  return std::nullopt;
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications(const std::string&, const std::string& path) {
  std::vector<RunningApplication> out;
  // The links in /proc hold resolved paths, so a package reached through a symlink matches only
  // after this step. If the program file no longer exists, the result is empty.
  const std::string program = realPath(programPath(path));
  if (program.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // "self" stops strtol at its first letter and is skipped, while "1234" is used up whole and
    // taken as a pid.
    if (*end != '\0' || pid <= 0) continue;
    if (isOurInstance(pid_t(pid), program)) out.push_back({pid_t(pid), program});
  }
  ::closedir(proc);
  return out;
}

bool LinuxWorkspace::launchApplication(const std::string& path) {
  const std::string program = programPath(path);
  if (program.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so without these two sets the program would
  // inherit the caller's.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

void LinuxWorkspace::terminate(const RunningApplication& app) {
  // Not reported: the caller does not check (an instance that ignores the
  // signal keeps running).
  if (app.pid <= 0) return;
  if (!isOurInstance(app.pid, app.program)) return;
  // A pidfd keeps naming the process it was opened for. If that process ends after the second
  // check, the signal fails instead of reaching a newcomer with the same number.
  const int pidfd = int(::syscall(SYS_pidfd_open, app.pid, 0));
  if (pidfd < 0) return;
  // The pid is now pinned: check that it is still the same program of ours.
  if (isOurInstance(app.pid, app.program)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  ::close(pidfd);
}

void LinuxWorkspace::reapChildren() {
  int status;
  // waitpid gives 0 while the remaining children still run and -1 when there are none, and both
  // end the loop. This also takes the exit status of children started elsewhere in the process.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace zk::appkit
