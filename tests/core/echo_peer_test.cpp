// The loopback echo peer the socket channel tests talk to, checked with a
// plain blocking client.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "EchoPeer.h"

using zktest::EchoPeer;

namespace {

// A blocking client with a receive time-out, so no test can hang.
struct Client {
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Half a second: long enough for a loopback answer, and the time a stalled peer costs before
    // recv gives up with EAGAIN.
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd); }
  bool sendAll(const std::vector<uint8_t>& d) {
    size_t off = 0;
    while (off < d.size()) {
      // One send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return instead of a SIGPIPE that would end the test
      // program.
      ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `want` bytes, end of stream or an error; errno of the end.
  std::vector<uint8_t> recvUpTo(size_t want, int* err = nullptr) {
    std::vector<uint8_t> out(want);
    size_t got = 0;
    int e = 0;
    while (got < want) {
      ssize_t n = ::recv(fd, out.data() + got, want - got, 0);
      if (n <= 0) {
        e = n == 0 ? 0 : errno;
        break;
      }
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (err) *err = e;
    return out;
  }
  int fd;
  bool connected;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  // The factor 31 is odd, so the values repeat after 256 bytes and not sooner: 1, 32, 63 and so
  // on. Lost or swapped bytes therefore show up in a comparison, unless the shift is a multiple of
  // 256.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + 1);
  return d;
}

TEST(EchoPeerTest, EchoesEveryByteInOrderAndCountsThem) {
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  EXPECT_NE(peer.port(), 0);
  // 8 MiB keeps the peer sending from the middle of what it holds, and
  // dropping the sent front, many times over.
  for (size_t size : {size_t{1}, size_t{70000}, size_t{1} << 20, size_t{8} << 20}) {
    Client c(peer.port());
    ASSERT_TRUE(c.connected);
    auto d = pattern(size);
    // Sending runs beside receiving because the echo comes back while data is still going out.
    // With 8 MiB and no reader, the socket buffers could fill in both directions and each side
    // would wait for the other.
    std::thread writer([&] { EXPECT_TRUE(c.sendAll(d)); });
    EXPECT_EQ(c.recvUpTo(size), d) << size;
    writer.join();
  }
  EXPECT_EQ(peer.connections(), 4);
  EXPECT_EQ(peer.received(), 1 + 70000 + (1u << 20) + (8u << 20));
}

struct FaultCase {
  const char* name;
  EchoPeer::Fault fault;
  uint64_t limit;
  size_t sent;
  size_t expectBytes;  // what comes back before the end
  bool endsWithReset;
  bool endsWithTimeout;
};

TEST(EchoPeerTest, EachFaultEndsTheStreamAsSwitched) {
  const FaultCase cases[] = {
      {"close after 10", EchoPeer::Fault::CloseAfter, 10, 100, 10, false, false},
      {"stall", EchoPeer::Fault::Stall, 0, 100, 0, false, true},
      {"trickle", EchoPeer::Fault::Trickle, 0, 20, 20, false, true},
      {"reset after 5", EchoPeer::Fault::Reset, 5, 5, 0, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EchoPeer peer(k.fault, k.limit);
    ASSERT_TRUE(peer.start());
    Client c(peer.port());
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.sendAll(pattern(k.sent)));
    int err = -1;
    // Asks for one byte more than was sent, so the read has to run into the end of the stream.
    // Trickle shows why: all 20 bytes return, and the time-out on byte 21 proves the connection
    // stayed open.
    auto got = c.recvUpTo(k.sent + 1, &err);
    EXPECT_EQ(got.size(), k.expectBytes);
    auto sent = pattern(k.sent);
    sent.resize(got.size());
    EXPECT_EQ(got, sent);
    int expected = k.endsWithReset ? ECONNRESET : k.endsWithTimeout ? EAGAIN : 0;
    EXPECT_EQ(err, expected);
  }
}

TEST(EchoPeerTest, BurstComesUnaskedBeforeTheEcho) {
  EchoPeer peer(EchoPeer::Fault::Burst);
  ASSERT_TRUE(peer.start());
  Client c(peer.port());
  ASSERT_TRUE(c.connected);
  auto burst = c.recvUpTo(EchoPeer::kBurstSize);
  ASSERT_EQ(burst.size(), EchoPeer::kBurstSize);
  // Samples every 997th byte, which keeps the number of checks small.
  for (size_t i = 0; i < burst.size(); i += 997) EXPECT_EQ(burst[i], EchoPeer::burstByte(i));
  ASSERT_TRUE(c.sendAll(pattern(3)));
  EXPECT_EQ(c.recvUpTo(3), pattern(3));
}

TEST(EchoPeerTest, StopsPromptlyWithAClientStillConnected) {
  EchoPeer peer(EchoPeer::Fault::Stall);
  ASSERT_TRUE(peer.start());
  Client c(peer.port());
  ASSERT_TRUE(c.connected);
  auto t0 = std::chrono::steady_clock::now();
  // The client stays open until the end of the test, so stop() cannot rely on it hanging up.
  peer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
