// A real IPP printer for tests: ippeveprinter on loopback (-n localhost),
// keeping every job as a file in its spool folder, under a private bus of
// its own (its DNS-SD client needs a system bus even with -r off). Started
// on a free port, retried when the port was taken meanwhile; ready once it
// answers Get-Printer-Attributes. stop() ends the process group it started.
#pragma once
#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zktest {

class IppPrinter {
 public:
  ~IppPrinter() { stop(); }

  // Spool and log in `dir`. False when no printer answered.
  bool start(const std::string& dir) {
    spool = dir + "/spool";
    std::filesystem::create_directories(spool);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freePort();
      if (port <= 0) continue;
      if (!spawn(dir + "/printer.log")) return false;
      if (waitReady()) {
        uri = "ipp://localhost:" + std::to_string(port) + "/ipp/print";
        return true;
      }
      stop();
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && !reaped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!reaped()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // The kept job files, in job order.
  std::vector<std::string> spooledFiles() const {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(spool, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      found.emplace_back(std::strtol(name.c_str(), nullptr, 10), e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }

  std::string spool, uri;
  int port = 0;

 private:
  static int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int p = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      p = ntohs(a.sin_port);
    ::close(s);
    return p;
  }

  bool spawn(const std::string& logPath) {
    const std::string script =
        "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS exec ippeveprinter -r off -n localhost -p " +
        std::to_string(port) + " -d '" + spool + "' -k -f application/pdf Test";
    std::vector<std::string> args{"dbus-run-session", "--", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);  // its own group: stop() ends bus and printer together
    int rc = posix_spawnp(&pid_, "dbus-run-session", &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool reaped() {
    if (pid_ <= 0) return true;
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    return r == pid_ || r < 0;
  }

  bool answers() {
    http_t* http = httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 500, nullptr);
    if (!http) return false;
    const std::string u = "ipp://localhost:" + std::to_string(port) + "/ipp/print";
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, u.c_str());
    ipp_t* resp = cupsDoRequest(http, req, "/ipp/print");
    bool ok = resp && ippGetStatusCode(resp) == IPP_STATUS_OK;
    ippDelete(resp);
    httpClose(http);
    return ok;
  }

  // At most 10 s; false at once when the printer went away (port taken).
  bool waitReady() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return false;
      }
      if (answers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  pid_t pid_ = -1;
};

}  // namespace zktest
