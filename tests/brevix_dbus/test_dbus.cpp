/*
 * Checks notices between two real processes on a private session bus. Peer starts the other
 * process under dbus-run-session, takes the bus address from its first output line and then talks
 * to it by text lines over two pipes. The fixture joins that bus and observes every name; notices
 * arrive on the dispatch thread and are collected in Received, where the test thread waits for
 * them. The peer's replies on the pipe show the opposite direction.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "BrevixRoot.h"
#include "DistributedCenter.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// `dbus-run-session -- zkbrevix peer`: its own bus, and the other process.
class Peer {
 public:
  explicit Peer(const std::string& root) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting our ends. If it held the write end of its own
    // input, it would never see the end of that input and the destructor would have to kill it.
    // The copies on 0 and 1 made by dup2 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child gets only these variables, so a session bus address in our own environment does
    // not reach it.
    std::vector<std::string> env = {"ZK_ROOT=" + root, "ZK_SIM_DEVICE=genesys", "PATH=/usr/bin:/bin"};
    // The pointers refer to the strings in env, which must stay unchanged until the spawn. The
    // list ends with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"dbus-run-session", "--", ZKBREVIX_PATH, "peer", nullptr};
    if (::posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  // The peer has five seconds to end by itself before it is killed. Its output is closed last, so
  // it can still write while it shuts down.
  ~Peer() {
    if (toPeer_ >= 0) ::close(toPeer_);  // the peer ends at the end of its input
    if (pid_ > 0) {
      const auto until = Clock::now() + std::chrono::seconds(5);
      int status;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (fromPeer_ >= 0) ::close(fromPeer_);
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(toPeer_, text.data(), text.size()), ssize_t(text.size()));
  }
  // The next line, or "" when none comes within the time.
  std::string readLine(int timeoutMs) {
    // One deadline covers the whole call, however many pieces the line arrives in. Text after the
    // line end stays in the buffer for the next call.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return {};
      struct pollfd p = {fromPeer_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
      if (::poll(&p, 1, left) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, size_t(n));
    }
  }
  // Waits for the peer's bus and joins it.
  bool join() {
    // The address follows the 8 characters of "address=". sd-bus reads it from the environment, so
    // it is set before the center is asked to be ready.
    const std::string line = readLine(10000);
    if (line.rfind("address=", 0) != 0) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.substr(8).c_str(), 1);
    return brevix::DistributedCenter::defaultCenter().ready(5000);
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffer_;
};

struct Received {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> names;
  bool waitFor(const std::string& name, int ms) {
    // The condition looks at the names already collected, so a notice that came before the wait
    // counts as well.
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
};

class DbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.join());
    Received* r = &received;  // outlives the test: the dispatch thread runs on
    brevix::DistributedCenter::defaultCenter().addObserver(std::nullopt, [r](const std::string& n) {
      std::lock_guard<std::mutex> g(r->lock);
      r->names.push_back(n);
      r->cv.notify_all();
    });
  }
  // Root comes before peer, which needs its path when constructed. Destruction runs the other way,
  // so the peer has ended before the root goes.
  zktest::BrevixRoot root;
  Peer peer{root.path};
  Received& received = *new Received;
};

TEST_F(DbusTest, NoticesCrossBetweenTwoProcessesEachWayAndOurOwnAreDropped) {
  auto& center = brevix::DistributedCenter::defaultCenter();
  // Blanks, a slash and a colon show that the name travels as plain text; they would not be
  // allowed in a D-Bus member name.
  const std::string name = "Scanner Property/Changed: any text at all";
  center.post(name);
  EXPECT_EQ(peer.readLine(5000), "got " + name);
  peer.send("post Back From Peer");
  EXPECT_EQ(peer.readLine(5000), "posted Back From Peer");
  EXPECT_TRUE(received.waitFor("Back From Peer", 5000));
  std::lock_guard<std::mutex> g(received.lock);
  EXPECT_EQ(received.names, std::vector<std::string>{"Back From Peer"});  // not our own post
}

TEST_F(DbusTest, SignalsOfAnotherSignatureAndOverLongNamesAreIgnored) {
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  const char* path = "/com/zk/Brevix/Notification";
  const char* iface = "com.zk.Brevix.Notification";
  sd_bus_emit_signal(raw, path, iface, "Posted", "i", 42);
  sd_bus_emit_signal(raw, path, iface, "Posted", "ss", "two", "strings");
  // One byte above the limit, the smallest length that has to be ignored.
  const std::string longName(brevix::DistributedCenter::kMaxNameBytes + 1, 'x');
  sd_bus_emit_signal(raw, path, iface, "Posted", "s", longName.c_str());
  sd_bus_emit_signal(raw, path, iface, "Other", "s", "other member");
  // Signals from one connection arrive in the order sent. Once this one is seen, the four before
  // it have been passed over and are not merely late.
  sd_bus_emit_signal(raw, path, iface, "Posted", "s", "after");
  sd_bus_flush(raw);
  EXPECT_EQ(peer.readLine(5000), "got after");
  EXPECT_TRUE(received.waitFor("after", 5000));
  std::lock_guard<std::mutex> g(received.lock);
  EXPECT_EQ(received.names, std::vector<std::string>{"after"});
  sd_bus_flush_close_unref(raw);
}

TEST_F(DbusTest, AChangeInThePeerArrivesFiveToSevenSecondsLater) {
  peer.send("change");
  ASSERT_EQ(peer.readLine(5000), "changed");
  const auto start = Clock::now();
  ASSERT_TRUE(received.waitFor("ScannerPropertyChanged", 7500));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The clock starts when the peer's answer is read, slightly after the change itself, so the
  // lower bound is a little under five seconds. The wait of 7.5 s is longer than the upper bound,
  // so a late notice fails on its time.
  EXPECT_GE(seconds, 4.9);
  EXPECT_LE(seconds, 7.0);
}

}  // namespace
