/*
 * Watches one application package and starts it whenever a pass finds no running instance. The
 * path is read from the property list of the bundle holding this program, then checked for
 * ownership and write permissions along its whole folder chain before anything is registered or
 * launched. After that a loop polls, launches or terminates, and sleeps. A path that is absent,
 * refused or without an identifier ends the run with status 0, the same as a normal end.
 */
#include "Keeplive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "BrevixLog.h"
#include "zkclock.h"
#include "zkplist.h"

namespace keeplive {
namespace {

bool ownerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::getuid(); }

}  // namespace

std::string unsafePackageReason(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
  const std::string program = zk::appkit::programPath(path);
  char buf[PATH_MAX];
  // Links are resolved first, so the checks below apply to the real file and its real folders.
  if (program.empty() || !::realpath(program.c_str(), buf)) return "no program in " + path;
  const std::string realProgram = buf;
  if (!::realpath(path.c_str(), buf)) return "missing: " + path;
  const std::string realPackage = buf;
  struct stat st {};
  if (::lstat(realProgram.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a file: " + realProgram;
  if (!ownerTrusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) return "program open to others: " + realProgram;
  // Every folder up to the root: inside the package writable by nobody
  // else; above it a shared folder only with the sticky bit (as /tmp).
  std::string dir = realProgram;
  // The test stands at the end so that "/" itself is checked too.
  do {
    const size_t cut = dir.rfind('/');
    dir.resize(cut == 0 || cut == std::string::npos ? 1 : cut);  // "/" at the top
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "cannot check folder " + dir;
    // The character after the prefix must be a slash or the end; otherwise /opt/App2 would count
    // as inside /opt/App.
    const bool inside = dir.compare(0, realPackage.size(), realPackage) == 0 &&
                        (dir.size() == realPackage.size() || dir[realPackage.size()] == '/');
    const bool shared = st.st_mode & (S_IWGRP | S_IWOTH);
    if (!ownerTrusted(st) || (shared && (inside || !(st.st_mode & S_ISVTX)))) return "folder open to others: " + dir;
  } while (dir != "/");
  return {};
}

int run(zk::appkit::Workspace& ws, const std::optional<std::string>& path, const Options& options, bool checkSafety) {
  if (!path || !ws.isFilePackage(*path)) return 0;
  if (checkSafety) {
    if (const std::string why = unsafePackageReason(*path); !why.empty()) {
      brevix::systemLog("unable to trust:" + why);
      return 0;
    }
  }
  ws.registerURL(*path);
  const std::optional<std::string> identifier = ws.bundleIdentifier(*path);
  if (!identifier) return 0;

  double counter = 0.0;
  bool first = true;
  for (uint64_t pass = 0; options.passLimit == 0 || pass < options.passLimit; ++pass) {
    ws.reapChildren();
    const auto running = ws.runningApplications(*identifier, *path);
    if (running.empty()) {
      // The day counts from the launch, not from the start of this program.
      counter = 0.0;
      if (!ws.launchApplication(*path)) brevix::systemLog(std::string("unable to ") + (first ? "launch" : "relaunch") + ":" + *path);
    } else if (counter > options.daySeconds) {
      for (const auto& app : running) ws.terminate(app);
      counter = 0.0;
    }
    first = false;
    counter += options.passSeconds;
    zk::clock::sleepMicros(uint64_t(options.passSeconds * 1e6));
  }
  return 0;
}

std::optional<std::string> configuredPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length it returned bounds the text.
  std::string bundle(buf, size_t(n));
  // Cuts the program name and two folders: /a/K.app/Contents/Linux/Keeplive becomes /a/K.app.
  for (int i = 0; i < 3; ++i) bundle = bundle.substr(0, bundle.rfind('/'));
  zk::plist::ParseResult r = zk::plist::parseFile(bundle + "/Contents/Info.plist", zk::plist::Limits{1u << 20, 16});
  if (!r.ok() || !r.value.asDict()) return std::nullopt;
  zk::plist::Value v = r.value.asDict()->get("ZKShortcutManagerPath");
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}

}  // namespace keeplive
