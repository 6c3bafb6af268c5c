// A TCP echo peer (RFC 862) on 127.0.0.1 at an ephemeral port, served on its
// own thread, one connection at a time. Switches give the faults a client
// must survive: close after n bytes, stall, trickle, an unasked 70000-byte
// burst, and a reset. Every loop is bounded by the stop flag and a short
// poll, so stopping never waits on the client.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace zktest {

class EchoPeer {
 public:
  enum class Fault {
    None,
    CloseAfter,  // echoes `limit` bytes, then closes the connection
    Stall,       // accepts and never reads nor answers
    Trickle,     // answers one byte per poll round
    Burst,       // sends kBurstSize bytes unasked on accept, then echoes
    Reset,       // after `limit` bytes read, resets the connection
  };
  static constexpr size_t kBurstSize = 70000;
  // The byte at position i of the unasked burst.
  static uint8_t burstByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

  explicit EchoPeer(Fault fault = Fault::None, uint64_t limit = 0) : fault_(fault), limit_(limit) {}
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  ~EchoPeer() { stop(); }

  // Listens and starts serving; false when no socket could be bound.
  bool start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return false;
    }
    port_ = ntohs(a.sin_port);
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_.load(); }
  uint64_t sent() const { return sent_.load(); }
  int connections() const { return connections_.load(); }

 private:
  static constexpr int kPollMillis = 5;
  // The least sent front worth dropping from the pending bytes.
  static constexpr size_t kCompactBytes = 65536;

  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, kPollMillis) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Echoes go out as they come: with Nagle's rule a short tail waits
      // for the client's delayed acknowledgement, tens of milliseconds per
      // round trip of a bulk transfer.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      talk(fd);
      ::close(fd);
    }
  }

  // Serves one connection until the client closes, a fault ends it, or stop.
  void talk(int fd) {
    // What is still to be echoed: pending[head..]. Sending advances head;
    // the sent front is dropped only once it is the larger part, so each
    // byte is moved at most about once more, however much is in flight (an
    // erase from the front per send is quadratic on big transfers).
    std::vector<uint8_t> pending;
    size_t head = 0;
    auto owed = [&] { return pending.size() - head; };
    uint64_t read = 0;
    if (fault_ == Fault::Burst)
      for (size_t i = 0; i < kBurstSize; ++i) pending.push_back(burstByte(i));
    bool peerClosed = false;
    uint8_t buf[16384];
    while (!stop_) {
      if (fault_ == Fault::Stall) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, kPollMillis) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        continue;
      }
      if (fault_ == Fault::Reset && read >= limit_ && read > 0) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      if (fault_ == Fault::CloseAfter && read >= limit_ && owed() == 0) {
        // An orderly end: closing with unread bytes would reset instead.
        ::shutdown(fd, SHUT_WR);
        drain(fd);
        return;
      }
      if (peerClosed && owed() == 0) return;
      pollfd p{fd, static_cast<short>((peerClosed ? 0 : POLLIN) | (owed() == 0 ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, kPollMillis) <= 0) continue;
      if (p.revents & (POLLERR | POLLNVAL)) return;
      if (p.revents & (POLLIN | POLLHUP)) {
        size_t want = sizeof buf;
        if ((fault_ == Fault::CloseAfter || fault_ == Fault::Reset) && limit_ > 0)
          want = static_cast<size_t>(std::min<uint64_t>(want, limit_ - read));
        ssize_t n = want ? ::recv(fd, buf, want, 0) : 0;
        if (n == 0 && want) peerClosed = true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) {
          read += static_cast<uint64_t>(n);
          received_ += static_cast<uint64_t>(n);
          pending.insert(pending.end(), buf, buf + n);
        }
      }
      if (owed() > 0 && (p.revents & POLLOUT)) {
        size_t chunk = fault_ == Fault::Trickle ? 1 : owed();
        ssize_t n = ::send(fd, pending.data() + head, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) {
          sent_ += static_cast<uint64_t>(n);
          head += static_cast<size_t>(n);
          if (head == pending.size()) {
            pending.clear();
            head = 0;
          } else if (head >= kCompactBytes && head >= owed()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
          }
        }
        if (fault_ == Fault::Trickle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // Discards what the client still sends until it closes, or stop.
  void drain(int fd) {
    uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMillis) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  Fault fault_;
  uint64_t limit_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0}, sent_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace zktest
