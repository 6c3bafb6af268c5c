// The workspace as Keeplive uses it: packages, Launch Services registration,
// running applications, launch and terminate. An application package is a
// folder holding Contents/Info.plist; its program is
// Contents/Linux/<CFBundleExecutable>.
//
// LinuxWorkspace, the real one:
// - launch: posix_spawn of the program, no shell, in a new session, with
//   the standard streams on /dev/null and the signal mask and dispositions
//   reset;
// - running applications: the processes of the caller's own uid whose
//   /proc/<pid>/exe is the program's real path (" (deleted)" stripped, so an
//   upgraded package still counts). This matches by path, not by bundle
//   identifier alone;
// - terminate: SIGTERM through a pidfd, after the uid and executable were
//   checked again on the opened pidfd, so a reused pid is never hit;
// - reap: collects every ended child (waitpid(-1, WNOHANG)).
// registerURL is recorded only (there is no Launch Services database).
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zk::appkit {

struct RunningApplication {
  pid_t pid = 0;
  std::string program;  // the real path of its executable, as found
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual bool isFilePackage(const std::string& path) = 0;
  // LSRegisterURL(url, update = false).
  virtual void registerURL(const std::string& path) = 0;
  // The package's "CFBundleIdentifier"; nullopt without one.
  virtual std::optional<std::string> bundleIdentifier(const std::string& path) = 0;
  virtual std::vector<RunningApplication> runningApplications(const std::string& bundleId,
                                                              const std::string& path) = 0;
  virtual bool launchApplication(const std::string& path) = 0;
  virtual void terminate(const RunningApplication& app) = 0;
  virtual void reapChildren() = 0;
};

// The package's program path ("" when Info.plist names none or names one
// that is not a plain file name).
std::string programPath(const std::string& packagePath);

class LinuxWorkspace : public Workspace {
 public:
  bool isFilePackage(const std::string& path) override;
  void registerURL(const std::string& path) override;
  std::optional<std::string> bundleIdentifier(const std::string& path) override;
  std::vector<RunningApplication> runningApplications(const std::string& bundleId, const std::string& path) override;
  bool launchApplication(const std::string& path) override;
  void terminate(const RunningApplication& app) override;
  void reapChildren() override;

  // Every URL registered so far in this process.
  static std::vector<std::string> registeredURLs();
};

}  // namespace zk::appkit
