// Test helpers: scratch folders, small files, and running the probe program
// in a fresh process with a chosen environment.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace zktest {

inline std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so scratch paths do not depend on the
  // working directory.
  return (t && t[0] == '/') ? t : "/tmp";
}

// A fresh folder, removed with everything in it at the end of the scope.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = tmpBase() + "/zk-standins-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. If it
    // fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~Scratch() {
    // FTW_DEPTH visits the contents before their folder, since remove() only takes empty folders.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!path_.empty())
      ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
  }
  // A copy would remove the folder while the other object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return bool(f);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline unsigned modeOf(const std::string& path) {
  struct stat st{};
  // lstat reports a symbolic link itself, not its target. 0xFFFF cannot be a real answer, as the
  // mask keeps modes at 0xFFF or below.
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

// Runs the probe program with one command, the current environment minus
// `unset` and plus `set`; answers its "key=value" output lines.
inline std::map<std::string, std::string> probe(const std::string& command,
                                                const std::map<std::string, std::string>& set,
                                                const std::vector<std::string>& unset = {},
                                                const std::string& program = ZK_PROBE) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both lists ends up set.
  for (const auto& u : unset) env.erase(u);
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into the strings of `flat`, which must not grow or change from here until
  // the spawn.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string exe = program;
  std::string cmd = command;
  char* argv[] = {exe.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end has to be closed before this, or the read loop would never see the end.
  // Reading comes before waitpid because a child facing a full pipe could not exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  std::map<std::string, std::string> result;
  // A failed spawn answers an empty map, without the "exit" key that a finished child has.
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits, so a value may contain more of them.
    auto eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A child ended by a signal has no exit code and is reported as -1.
  result["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return result;
}

}  // namespace zktest
