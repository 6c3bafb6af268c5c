// The "IP" duplex channel plug-in, loaded by the plug-in manager, talking to
// the loopback echo peer: bulk echo both ways and every peer fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "ADMDiscoveringFactory.h"
#include "ADMGenericDataChannel.h"
#include "ADMPlugInManager.h"
#include "ADMServiceURI.h"
#include "EchoPeer.h"
#include "core_fixture.h"
#include "discovery_doubles.h"
#include "generic_doubles.h"
#include "provider_doubles.h"

using zktest::EchoPeer;

namespace {

// Drives a socket channel plug-in through two layers, the duplex channel held by the fixture and a
// generic channel built over it, against an in-process peer that echoes or misbehaves on demand.
// The first fixture links the plug-in bundles into a test world and offers helpers that start the
// peer, make a service for its port and open a channel; the second gets the service from a
// scripted discovery instead. Asynchronous tests schedule a channel in this run-loop mode and then
// turn the loop in the same mode, since notices arrive only while it is being run.
constexpr const char* kMode = "SocketMode";

// Builds bytes that expose lost, repeated or shifted blocks. i * 13 alone would repeat every 256
// bytes, so i / 251 adds one more at each multiple of 251: byte 0 is 0, but byte 256 is 3328 + 1 =
// 3329, which truncates to 1. A shorter pattern is a prefix of a longer one, which lets tests cut
// the expected data down with resize.
Bytes pattern(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return d;
}

// Collects the asynchronous notices on the client's run loop, noting any
// that arrive on another thread.
class Collector : public ADMDuplexDataChannelDelegate {
 public:
  void dataChannelDidReadDataBlock(const Ref<ADMDuplexDataChannel>&, const Bytes& d) override {
    here();
    // Blocks are appended in the order they are heard, so comparing with the sent bytes checks
    // order as well as content.
    read.insert(read.end(), d.begin(), d.end());
  }
  void dataChannelDidWriteDataBlockOfLength(const Ref<ADMDuplexDataChannel>&, uint64_t n) override {
    here();
    written += n;
  }
  void dataChannelDidFinishReadData(const Ref<ADMDuplexDataChannel>&) override {
    here();
    ++readEnds;
  }
  void dataChannelDidFinishWriteData(const Ref<ADMDuplexDataChannel>&) override {
    here();
    ++writeEnds;
  }
  void dataChannelDidFailWithError(const Ref<ADMDuplexDataChannel>&, const Value& e) override {
    here();
    fails.push_back(e);
  }
  Bytes read;
  uint64_t written = 0;
  int readEnds = 0, writeEnds = 0;
  std::vector<Value> fails;
  std::atomic<int> elsewhere{0};  // notices heard off the client's thread

 private:
  // The comparison adds 0 or 1. The counter is atomic because a stray notice would raise it from
  // another thread; the other fields are plain and rely on the notices staying on the client's
  // thread.
  void here() { elsewhere += std::this_thread::get_id() != client_; }
  // Taken when the object is constructed, so a Collector must be created on the thread that will
  // run the loop.
  std::thread::id client_ = std::this_thread::get_id();
};

// Holds the world and one duplex channel at a time. Each make() replaces the channel, and TearDown
// closes whichever is left, so a test may end early on a failed assertion without leaving it open.
// Generic channels are not kept here; the tests that create them hold them.
class CoreSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    world.installParsers();
    std::string dir = std::string(ZK_BINARY_DIR) + "/REZCore.bundle/Resources/PlugIns";
    // Both bundles are linked: one supplies the channel class, the other the device class that the
    // reachability test looks up. The links go into this world's own plug-in folder, not into the
    // build tree.
    for (const char* p : {"ZKSocketChannel", "ZKSocketDevice"})
      symlink((dir + "/" + p + ".bundle").c_str(), (world.plugIns + "/" + p + ".bundle").c_str());
  }
  void TearDown() override {
    if (channel) channel->close();
  }
  // A channel to 127.0.0.1 at the port, made by the factory from the plug-in.
  Ref<ADMDuplexDataChannel> make(uint16_t port) { return make(serviceFor(port)); }
  static Ref<ADMServiceInfo> serviceFor(uint16_t port) {
    auto service = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}}));
    service->setConnectionParams(Value::dict({{"IPAddress", "127.0.0.1"}, {"IPPort", std::to_string(port)}}));
    // A device is set by hand here, so tests using this service do not depend on finding one. The
    // discovery fixture sets none, and there the device comes from the plug-in.
    service->setDevice(std::make_shared<coretest::NullDevice>());
    return service;
  }
  Ref<ADMDuplexDataChannel> make(const Ref<ADMServiceInfo>& service) {
    // The result is stored before it is returned, so TearDown can close it even when the caller's
    // later open() fails.
    channel = ADMChannelFactoryImp::init()->newDuplexDataChannelWithServiceInfo(service, std::string("Echo"));
    return channel;
  }
  Ref<ADMDuplexDataChannel> openTo(EchoPeer& peer) {
    // The order matters: the port is read only after the peer has started, and the channel is made
    // for that port. Any failing step gives nullptr, which the callers turn into a fatal
    // assertion, as gtest allows those only in functions returning void.
    if (!peer.start() || !make(peer.port()) || !channel->open()) return nullptr;
    return channel;
  }
  // The generic channel over the plug-in, open to a started peer.
  Ref<ADMGenericDataChannel> genericTo(EchoPeer& peer) {
    if (!peer.start()) return nullptr;
    auto generic = ADMGenericDataChannel::initWithServiceInfo(serviceFor(peer.port()), std::string("Echo"));
    if (!generic || !generic->open()) return nullptr;
    return generic;
  }
  // A mebibyte there and back over the open channel, blocking.
  void echoBlocking(EchoPeer& peer) {
    // 1 << 20 is 1048576 bytes, far more than one packet of at most 65535, so the channel has to
    // split the transfer. A failed ASSERT here leaves only this helper; the calling test goes on.
    Bytes sent = pattern(1 << 20), back;
    Value error;
    ASSERT_TRUE(channel->writeData(sent, 30, &error)) << error.get("DMErrorCode").toInt();
    ASSERT_TRUE(channel->readDataOfLength(&back, sent.size(), 30, &error)) << error.get("DMErrorCode").toInt();
    EXPECT_EQ(back, sent);
    // The peer's count is compared with this one transfer, so on a shared peer this helper has to
    // run before any other exchange.
    EXPECT_EQ(peer.received(), sent.size());
  }
  // The same asynchronously, the block notices on this thread's run loop.
  void echoAsynchronously() {
    auto heard = std::make_shared<Collector>();
    channel->setDelegate(heard);
    channel->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    Bytes sent = pattern(1 << 20);
    // The read is scheduled ahead of the write, so both are pending together and echoed bytes have
    // a reader from the start.
    ASSERT_TRUE(channel->scheduleReadDataOfLength(sent.size(), 30));
    ASSERT_TRUE(channel->scheduleWriteData(sent, 30));
    // Waits for one end notice from each direction. A failure also stops the wait, so a broken
    // transfer is reported at once by the next check instead of after the pump runs out.
    ASSERT_TRUE(pump([&] { return heard->readEnds + heard->writeEnds == 2 || !heard->fails.empty(); }));
    EXPECT_TRUE(heard->fails.empty());
    EXPECT_EQ(heard->written, sent.size());
    EXPECT_EQ(heard->read, sent);
    EXPECT_EQ(heard->elsewhere.load(), 0);
    channel->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
  }
  // A mebibyte through a generic channel of its own for the service.
  void echoGeneric(const Ref<ADMServiceInfo>& service) {
    auto generic = ADMGenericDataChannel::initWithServiceInfo(service, std::string("Echo"));
    ASSERT_TRUE(generic);
    ASSERT_TRUE(generic->open());
    // The limit of the underlying plug-in channel shows through the generic one once it is open.
    EXPECT_EQ(generic->maxReadPacketSize(), 65535u);
    Bytes sent = pattern(1 << 20), back;
    EXPECT_EQ(generic->writeData(sent), static_cast<int32_t>(sent.size()));
    EXPECT_EQ(generic->readData(&back, static_cast<int32_t>(sent.size()), 30), static_cast<int32_t>(sent.size()));
    EXPECT_EQ(back, sent);
    generic->close();
  }
  bool pump(const std::function<bool()>& done) {
    // At most 20000 turns of up to a millisecond, about 20 seconds, so a notice that never comes
    // fails the test rather than hanging it. The condition is evaluated before each turn and once
    // more at the end, so it must have no side effects.
    for (int i = 0; i < 20000 && !done(); ++i) zk::ns::RunLoop::current()->runMode(kMode, 0.001);
    return done();
  }
  coretest::CoreWorld world;
  Ref<ADMDuplexDataChannel> channel;
};

TEST_F(CoreSocket, ThePlugInOpensToAListeningPeerOnlyAndKeepsPacketsBelow65536) {
  EchoPeer peer;
  ASSERT_TRUE(openTo(peer));
  auto base = std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(channel);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->className(), "ZKSocketChannel");
  EXPECT_EQ(base->maxReadPacketSize(), 65535u);
  EXPECT_EQ(base->maxWritePacketSize(), 65535u);
  EXPECT_TRUE(channel->isOpened());
  channel->close();
  EXPECT_FALSE(channel->isOpened());
  // The port is remembered before the peer stops, giving an address that was valid a moment ago
  // but now has no listener. A fresh channel is made for it, and making it still succeeds; only
  // open() fails.
  uint16_t gone = peer.port();
  peer.stop();  // nobody listens there now
  ASSERT_TRUE(make(gone));
  EXPECT_FALSE(channel->open());
}

TEST_F(CoreSocket, OneMebibyteEchoesBlocking) {
  EchoPeer peer;
  ASSERT_TRUE(openTo(peer));
  echoBlocking(peer);
}

TEST_F(CoreSocket, OneMebibyteEchoesAsynchronouslyWithBlocksOnTheClientsRunLoop) {
  EchoPeer peer;
  ASSERT_TRUE(openTo(peer));
  echoAsynchronously();
}

TEST_F(CoreSocket, TheGenericChannelEchoesOneMebibyteOverThePlugIn) {
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  echoGeneric(serviceFor(peer.port()));
}

TEST_F(CoreSocket, TheUnaskedBurstIsReadWhole) {
  EchoPeer peer(EchoPeer::Fault::Burst);
  ASSERT_TRUE(openTo(peer));
  Bytes back;
  Value error;
  // Nothing is written first: this peer sends by itself, so the read has to collect data that may
  // already be waiting when it starts.
  ASSERT_TRUE(channel->readDataOfLength(&back, EchoPeer::kBurstSize, 10, &error)) << error.get("DMErrorCode").toInt();
  ASSERT_EQ(back.size(), EchoPeer::kBurstSize);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], EchoPeer::burstByte(i)) << i;
}

TEST_F(CoreSocket, TheGenericChannelReadsTheUnaskedBurstWholeInChunksOfAtMost65536) {
  EchoPeer peer(EchoPeer::Fault::Burst);
  auto generic = genericTo(peer);
  ASSERT_TRUE(generic);
  Bytes back;
  // An uncounted read returns whatever has arrived, so the number of rounds is not fixed. The cap
  // of 100 stops the loop if the chunks stay tiny, and the size check after it then fails.
  for (int i = 0; i < 100 && back.size() < EchoPeer::kBurstSize; ++i) {
    size_t before = back.size();
    int32_t got = generic->readData(&back, 2.0);
    ASSERT_GT(got, 0);
    ASSERT_LE(got, 65536);
    // readData appends to the buffer rather than replacing it, so the growth, not the total size,
    // must equal the returned count.
    EXPECT_EQ(back.size() - before, static_cast<size_t>(got));
  }
  ASSERT_EQ(back.size(), EchoPeer::kBurstSize);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], EchoPeer::burstByte(i)) << i;
}

// One row of the fault tables. The processed count is a range because a trickle or a reset stops
// at a point set by timing; where the outcome is fixed, both bounds are equal, as with 10 and 10
// for a close after 10 bytes.
struct PeerFault {
  const char* name;
  EchoPeer::Fault fault;
  uint64_t limit;
  size_t sent;
  int code;               // the data-channel error of the read
  uint64_t minProcessed;  // bytes the read counts before the error
  uint64_t maxProcessed;
};

TEST_F(CoreSocket, EachPeerFaultGivesItsReadErrorWithTheBytesMoved) {
  const PeerFault cases[] = {
      {"close after 10", EchoPeer::Fault::CloseAfter, 10, 100, 5, 10, 10},
      {"stall", EchoPeer::Fault::Stall, 0, 100, 1, 0, 0},
      {"trickle", EchoPeer::Fault::Trickle, 0, 5000, 1, 1, 4999},
      {"reset after 5", EchoPeer::Fault::Reset, 5, 5, 2, 0, 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EchoPeer peer(k.fault, k.limit);
    ASSERT_TRUE(openTo(peer));
    Bytes sent = pattern(k.sent), back;
    Value error;
    ASSERT_TRUE(channel->writeData(sent, 5, &error)) << error.get("DMErrorCode").toInt();
    // The read asks for as many bytes as were written, which the peer does not deliver. For the
    // close row, 100 are asked, 10 come back and the close ends the read with code 5; for the
    // stall row, 0 arrive and the 0.3 limit ends it with code 1.
    EXPECT_FALSE(channel->readDataOfLength(&back, k.sent, 0.3, &error));
    EXPECT_EQ(error.get("DMErrorCode").toInt(), k.code);
    // In these tests a failed read carries state 1 and a failed write state 2, whatever the error
    // code.
    EXPECT_EQ(error.get("State").toInt(), 1);
    uint64_t processed = error.get("ProcessedDataLength").toUInt();
    EXPECT_GE(processed, k.minProcessed);
    EXPECT_LE(processed, k.maxProcessed);
    channel->close();
  }
}

TEST_F(CoreSocket, WritingToAStalledOrVanishedPeerEndsWithoutASignal) {
  {
    EchoPeer stalled(EchoPeer::Fault::Stall);
    ASSERT_TRUE(openTo(stalled));
    // 32 MiB is chosen to exceed what the socket buffers on both sides can absorb. A small write
    // to a peer that never reads would succeed, because the kernel would simply keep the bytes.
    Bytes big(32u << 20, 0x41);
    Value error;
    EXPECT_FALSE(channel->writeData(big, 0.3, &error));
    EXPECT_EQ(error.get("DMErrorCode").toInt(), 1);
    EXPECT_EQ(error.get("State").toInt(), 2);
    EXPECT_LT(error.get("ProcessedDataLength").toUInt(), big.size());
    channel->close();
  }
  EchoPeer reset(EchoPeer::Fault::Reset, 1);
  ASSERT_TRUE(openTo(reset));
  Value error;
  bool failed = false;
  // The reset reaches the sender within a few writes; none of them signals.
  for (int i = 0; i < 200 && !failed; ++i) {
    // The first writes can succeed after the peer has gone, since they only reach the local socket
    // buffer; the failure shows once the reset has come back. On POSIX systems, writing to such a
    // socket raises SIGPIPE by default, which would kill the whole test program.
    failed = !channel->writeData(pattern(1000), 1, &error);
    if (!failed) usleep(2000);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(error.get("State").toInt(), 2);
  // The exact code is left open, because it depends on how the broken connection is noticed.
  EXPECT_NE(error.get("DMErrorCode").toInt(), 0);
}

TEST_F(CoreSocket, AnAsynchronousReadFromAFaultyPeerFailsWithItsCodeAndState) {
  const PeerFault cases[] = {
      {"stall", EchoPeer::Fault::Stall, 0, 10, 1, 0, 0},
      {"close after 10", EchoPeer::Fault::CloseAfter, 10, 100, 5, 10, 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EchoPeer peer(k.fault, k.limit);
    ASSERT_TRUE(openTo(peer));
    Value error;
    ASSERT_TRUE(channel->writeData(pattern(k.sent), 5, &error));
    auto heard = std::make_shared<Collector>();
    // The delegate is set after the blocking write, so what the Collector holds belongs to the
    // read alone.
    channel->setDelegate(heard);
    channel->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    ASSERT_TRUE(channel->scheduleReadDataOfLength(k.sent, 0.2));
    ASSERT_TRUE(pump([&] { return !heard->fails.empty() || heard->readEnds > 0; }));
    ASSERT_EQ(heard->fails.size(), 1u);
    EXPECT_EQ(heard->fails[0].get("DMErrorCode").toInt(), k.code);
    EXPECT_EQ(heard->fails[0].get("State").toInt(), 1);
    EXPECT_EQ(heard->readEnds, 0);
    Bytes echoed = pattern(k.sent);
    // The bytes that arrived before the fault must still be delivered. The expected data is the
    // pattern cut to that count: empty for the stall, the first 10 bytes for the close.
    echoed.resize(k.minProcessed);
    EXPECT_EQ(heard->read, echoed);
    channel->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    channel->close();
  }
}

TEST_F(CoreSocket, AnAsynchronousTransferToAResetOrStalledPeerFailsOnceWithItsCodeAndState) {
  {
    EchoPeer reset(EchoPeer::Fault::Reset, 5);
    ASSERT_TRUE(openTo(reset));
    Value error;
    ASSERT_TRUE(channel->writeData(pattern(5), 5, &error));
    auto heard = std::make_shared<Collector>();
    channel->setDelegate(heard);
    channel->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    // Asks for far more than the 5 bytes written, so the read cannot complete. The limit of 2
    // leaves the reset time to arrive first; otherwise the read would end with the time-out code 1
    // instead of 2.
    ASSERT_TRUE(channel->scheduleReadDataOfLength(100, 2));
    ASSERT_TRUE(pump([&] { return !heard->fails.empty() || heard->readEnds > 0; }));
    // The earlier pump stops at the first failure, so a second one could still be queued. These
    // extra turns give it a chance to show before the count is checked.
    for (int i = 0; i < 100; ++i) zk::ns::RunLoop::current()->runMode(kMode, 0.001);  // nothing more arrives
    ASSERT_EQ(heard->fails.size(), 1u);
    EXPECT_EQ(heard->fails[0].get("DMErrorCode").toInt(), 2);
    EXPECT_EQ(heard->fails[0].get("State").toInt(), 1);
    EXPECT_EQ(heard->readEnds, 0);
    EXPECT_LE(heard->read.size(), 5u);
    channel->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    channel->close();
  }
  EchoPeer stalled(EchoPeer::Fault::Stall);
  ASSERT_TRUE(openTo(stalled));
  auto heard = std::make_shared<Collector>();
  channel->setDelegate(heard);
  channel->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
  Bytes big(32u << 20, 0x41);
  ASSERT_TRUE(channel->scheduleWriteData(big, 0.3));
  ASSERT_TRUE(pump([&] { return !heard->fails.empty() || heard->writeEnds > 0; }));
  ASSERT_EQ(heard->fails.size(), 1u);
  EXPECT_EQ(heard->fails[0].get("DMErrorCode").toInt(), 1);
  EXPECT_EQ(heard->fails[0].get("State").toInt(), 2);
  EXPECT_EQ(heard->writeEnds, 0);
  // Blocks accepted by the socket before the stall may have been announced, so the count can be
  // above zero but must stay short of the whole.
  EXPECT_LT(heard->written, big.size());
  channel->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
}

TEST_F(CoreSocket, TheDevicePlugInIsReachableWhileAPeerListens) {
  const zk::ns::ClassInfo* cls = ADMPlugInManager::sharedManager()->implementorForProtocol(
      "IDMDevice", Value::dict({{"DMServiceConnectionType", "IP"}}));
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->name, "ZKSocketDevice");
  // at() throws when the class has no such initializer and any_cast throws when its type differs,
  // so either mismatch fails the test. This local make hides the fixture's method of the same
  // name.
  auto make = std::any_cast<DMDeviceInitializer>(cls->initializers.at(kDMDeviceInitSelector));
  EXPECT_EQ(make(Value(), nullptr), nullptr);
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  auto info = [](const Value& params) { return Value::dict({{"connectionType", "IP"}, {"params", params}}); };
  auto device = make(info(Value::dict({{"IPAddress", "127.0.0.1"}, {"IPPort", std::to_string(peer.port())}})), nullptr);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->isReachable());
  auto named = make(info(Value::dict({{"HostName", "localhost"}, {"IPPort", std::to_string(peer.port())}})), nullptr);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->isReachable());
  // Zero, a number above 65535 and a string with a trailing letter. A device is still created for
  // each, as the direct dereference requires; the bad port shows only as not reachable.
  for (const char* port : {"0", "70000", "12a"})
    EXPECT_FALSE(make(info(Value::dict({{"IPAddress", "127.0.0.1"}, {"IPPort", port}})), nullptr)->isReachable())
        << port;
  peer.stop();
  // The same device answered true earlier, so reachability has to be probed on every call and not
  // remembered.
  EXPECT_FALSE(device->isReachable());
}

// The generic channel over the plug-in meets each peer fault: blocking
// reads answer the bytes they moved or the status of the duplex channel's
// code, counted reads and writes leave their own codes in the last error.
TEST_F(CoreSocket, TheGenericChannelMeetsEachPeerFaultWithItsStatusAndLastError) {
  struct Case {
    const char* name;
    EchoPeer::Fault fault;
    uint64_t limit;
    int32_t sent, asked;  // asked 0: an uncounted read
    int32_t first;        // what the first read answers (a status, or bytes when positive)
    int32_t lastCode;     // "DMErrorCode" left by it; 0: none
    int32_t second;       // what a second uncounted read answers
  } cases[] = {
      {"close after 10, uncounted", EchoPeer::Fault::CloseAfter, 10, 100, 0, 10, 0, -53},
      {"close after 10, counted", EchoPeer::Fault::CloseAfter, 10, 100, 100, 10, 4, -53},
      {"stall, uncounted", EchoPeer::Fault::Stall, 0, 100, 0, -14, -14, -14},
      {"stall, counted", EchoPeer::Fault::Stall, 0, 100, 100, -14, 4, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPeer peer(c.fault, c.limit);
    auto generic = genericTo(peer);
    ASSERT_TRUE(generic);
    auto rec = std::make_shared<coretest::Recorder>();
    generic->setDelegate(rec);
    Bytes sent = pattern(c.sent), back;
    ASSERT_EQ(generic->writeData(sent), c.sent);
    // Both overloads append what arrived. After a close at 10 bytes, each returns 10, but the
    // uncounted read is content and leaves no error, while the counted one fell short of 100 and
    // leaves 4.
    int32_t got = c.asked ? generic->readData(&back, c.asked, 0.3) : generic->readData(&back, 0.3);
    EXPECT_EQ(got, c.first);
    EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), c.lastCode);
    // A negative status means no bytes, so max turns -14 into an empty expectation, while 10 keeps
    // the first ten bytes.
    sent.resize(std::max(c.first, 0));
    EXPECT_EQ(back, sent);  // the echoed bytes, in order
    Bytes more;
    EXPECT_EQ(generic->readData(&more, 0.3), c.second);
    // A second uncounted read finds nothing left, so its status is both returned and stored as the
    // last error.
    EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), c.second);
    EXPECT_EQ(generic->state(), 0);
    generic->close();
  }
}

TEST_F(CoreSocket, TheGenericChannelSurvivesATrickleAResetAndAPeerThatNeverListens) {
  {
    EchoPeer trickle(EchoPeer::Fault::Trickle);
    auto generic = genericTo(trickle);
    ASSERT_TRUE(generic);
    Bytes sent = pattern(5000), back;
    ASSERT_EQ(generic->writeData(sent), 5000);
    int32_t got = generic->readData(&back, 5000, 0.3);
    EXPECT_GT(got, 0);
    // Some bytes arrive in time but not all 5000, so the count is positive and the shortfall
    // appears only in the last error. How many came depends on timing, hence the prefix comparison
    // below.
    EXPECT_LT(got, 5000);
    EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), 4);
    sent.resize(back.size());
    EXPECT_EQ(back, sent);
  }
  {
    EchoPeer reset(EchoPeer::Fault::Reset, 1);
    auto generic = genericTo(reset);
    ASSERT_TRUE(generic);
    // Starts positive only to enter the loop; after that it holds the result of the latest write,
    // which is negative on failure.
    int32_t got = 1;
    // The reset reaches the sender within a few writes; none of them signals.
    for (int i = 0; i < 200 && got > 0; ++i) {
      got = generic->writeData(pattern(1000));
      if (got > 0) usleep(2000);
    }
    EXPECT_LT(got, 0);
    EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), 5);
    Bytes back;
    EXPECT_LT(generic->readData(&back, 0.3), 0);
  }
  EchoPeer gone;
  ASSERT_TRUE(gone.start());
  uint16_t port = gone.port();
  // Starting and stopping a peer yields a port with no listener, without a fixed number that
  // something else might be using.
  gone.stop();
  auto generic = ADMGenericDataChannel::initWithServiceInfo(serviceFor(port), std::string("Echo"));
  auto rec = std::make_shared<coretest::Recorder>();
  generic->setDelegate(rec);
  EXPECT_FALSE(generic->open());
  EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), 3);
  EXPECT_EQ(rec->heard(), std::vector<std::string>{"error 3"});
  EXPECT_EQ(generic->writeData(pattern(10)), -1);
}

TEST_F(CoreSocket, TheGenericChannelEchoesOneMebibyteAsynchronouslyInPacketSizedBlocks) {
  EchoPeer peer;
  auto generic = genericTo(peer);
  ASSERT_TRUE(generic);
  auto rec = std::make_shared<coretest::Recorder>();
  generic->setDelegate(rec);
  generic->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
  Bytes sent = pattern(1 << 20);
  generic->scheduleWriteData(sent, 30);
  // 1048576 = 16 * 65535 + 16, so the write makes 16 full blocks, one of 16 bytes and one end
  // notice: 18 in all. Waiting for state 0 as well makes sure the channel is idle before the read
  // is scheduled.
  ASSERT_TRUE(pump([&] { return generic->state() == 0 && rec->heard().size() == 18; }));
  auto h = rec->heard();
  EXPECT_EQ(std::count(h.begin(), h.end(), "write 65535"), 16);
  EXPECT_EQ(std::count(h.begin(), h.end(), "write 16"), 1);
  EXPECT_EQ(std::count(h.begin(), h.end(), "writeEnd 1048576"), 1);
  // Shared, because scheduleReadData returns before the data is there and the buffer is filled
  // while the loop runs.
  auto back = std::make_shared<Bytes>();
  generic->scheduleReadData(back, static_cast<int32_t>(sent.size()), 30);
  // Waits for the end notice rather than a total, since the sizes of the blocks read depend on how
  // the data arrives.
  ASSERT_TRUE(pump([&] {
    auto all = rec->heard();
    return generic->state() == 0 && std::count(all.begin(), all.end(), "readEnd 1048576") == 1;
  }));
  EXPECT_EQ(*back, sent);
  EXPECT_TRUE(generic->lastError().isNone());
  generic->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
}

// A blocking write of the generic channel has no time limit; closing the
// channel from another thread is what ends one to a peer that never reads.
TEST_F(CoreSocket, TheGenericChannelsUnlimitedWriteToAStalledPeerEndsWhenTheChannelIsClosed) {
  EchoPeer stalled(EchoPeer::Fault::Stall);
  auto generic = genericTo(stalled);
  ASSERT_TRUE(generic);
  // The lambda holds its own reference, so the channel stays alive for the closing thread. The
  // delay lets the write fill the buffers and block first.
  std::thread closer([generic] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    generic->close();
  });
  auto started = std::chrono::steady_clock::now();
  int32_t got = generic->writeData(Bytes(32u << 20, 0x41));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Joined before any check, since destroying a thread that is still joinable ends the program.
  closer.join();
  EXPECT_EQ(got, -25);  // no socket any more
  EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), 5);
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(generic->isOpened());
}

TEST_F(CoreSocket, TheGenericChannelsAsynchronousReadFromAFaultyPeerReportsAReadFailure) {
  struct Case {
    const char* name;
    EchoPeer::Fault fault;
    uint64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"stall: a time-out before any data", EchoPeer::Fault::Stall, 0, {"error 4"}},
      {"close after 10: the bytes, then the close", EchoPeer::Fault::CloseAfter, 10,
       {"read 10", "readEnd 10", "error 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPeer peer(c.fault, c.limit);
    auto generic = genericTo(peer);
    ASSERT_TRUE(generic);
    ASSERT_EQ(generic->writeData(pattern(100)), 100);
    auto rec = std::make_shared<coretest::Recorder>();
    generic->setDelegate(rec);
    generic->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    auto data = std::make_shared<Bytes>();
    generic->scheduleReadData(data, 0.3);
    // The close row expects three notices, with the error coming after a normal read end, so
    // stopping at the first end notice would miss it. Order is checked by comparing the whole
    // list.
    ASSERT_TRUE(pump([&] { return rec->heard().size() == c.want.size() && generic->state() == 0; }));
    EXPECT_EQ(rec->heard(), c.want);
    EXPECT_EQ(generic->lastError().get("DMErrorCode").toInt(), 4);
    generic->removeFromRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
    generic->close();
  }
}

// The scripted "IP" back-end announces the peer by its socket URI; the
// channels are made for the service the discovery answers.
class CoreSocketDiscovery : public CoreSocket {
 protected:
  void SetUp() override {
    CoreSocket::SetUp();
    std::string dir = std::string(ZK_BINARY_DIR) + "/core_test_plugins";
    symlink((dir + "/CoreTestDiscovery.bundle").c_str(), (world.plugIns + "/CoreTestDiscovery.bundle").c_str());
    coretest::book().reset();
  }
  void TearDown() override {
    CoreSocket::TearDown();
    coretest::book().reset();
  }
  // What the back-end announces for the peer: its socket URI, with the
  // connection parameters the URI gives.
  static Ref<ADMServiceInfo> announced(EchoPeer& peer) {
    std::string uri = "socket://127.0.0.1:" + std::to_string(peer.port());
    auto parser = ADMServiceURIParser::initWithURI(uri);
    // EXPECT, not ASSERT, because this function returns a value and gtest's fatal assertions need
    // a void one.
    EXPECT_TRUE(parser->parse());
    Value entries = Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}, {kURIProp.c_str(), uri.c_str()}});
    entries.set(kParamsProp, parser->components().get(kParamsProp));
    return ADMServiceInfoImp::initWithSpec(entries);
  }
  Ref<ADMServiceInfo> discover(EchoPeer& peer) {
    Ref<ADMServiceInfo> service = announced(peer);
    // The same service is announced twice, at 0.02 and 0.05, both within the 0.2 search. The list
    // must still hold exactly one entry, so repeated announcements have to be merged.
    coretest::book().steps["Echo"] = {{0.02, service}, {0.05, service}};
    auto list = ADMDataChannelFactory::init()->performDiscoveryForConnectionTypes(std::vector<std::string>{"IP"}, 0.2,
                                                                                  std::vector<std::string>{"Echo"});
    if (!list || list->size() != 1) return nullptr;
    return (*list)[0];
  }
};

TEST_F(CoreSocketDiscovery, ADiscoveredEchoServiceEchoesAMebibyteBlockingAsynchronouslyAndThroughTheGenericChannel) {
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  Ref<ADMServiceInfo> service = discover(peer);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->connectionParams(),
            Value::dict({{"IPAddress", "127.0.0.1"}, {"IPPort", std::to_string(peer.port()).c_str()}}));
  ASSERT_TRUE(make(service));
  EXPECT_EQ(std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(channel)->className(), "ZKSocketChannel");
  ASSERT_TRUE(channel->open());  // its device, found through the plug-in, is reachable
  echoBlocking(peer);
  echoAsynchronously();
  // The duplex channel is closed before the generic one opens its own connection to the same peer,
  // so the two do not overlap.
  channel->close();
  echoGeneric(service);
}

TEST_F(CoreSocketDiscovery, APeerThatStoppedListeningIsDiscoveredButNotOpened) {
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  Ref<ADMServiceInfo> service = discover(peer);
  ASSERT_TRUE(service);
  // Stopped only after discovery has answered: a service that was found says nothing about whether
  // its peer still listens, and open() must notice.
  peer.stop();
  ASSERT_TRUE(make(service));
  EXPECT_FALSE(channel->open());
}

TEST_F(CoreSocketDiscovery, ABackgroundDiscoveryFindsThePeerOnTheClientsRunLoopAndItsChannelEchoes) {
  EchoPeer peer;
  ASSERT_TRUE(peer.start());
  coretest::book().steps["Echo"] = {{0.02, announced(peer)}};
  auto f = ADMDataChannelFactory::init();
  auto heard = std::make_shared<coretest::RecordingDiscoveryDelegate>();
  f->setDelegate(heard);
  // Delegate and run loop are in place before the search starts, so the single announcement cannot
  // be missed.
  f->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string(kMode));
  f->scheduleDiscoveryForConnectionTypes(std::vector<std::string>{"IP"}, std::vector<std::string>{"Echo"});
  ASSERT_TRUE(pump([&] { return heard->count("find") == 1; }));
  f->stop();
  // A copy of the notices; the iterator below points into it, so it must stay in scope while the
  // iterator is used.
  auto found = heard->heard();
  auto it = std::find_if(found.begin(), found.end(), [](auto& n) { return n.what == "find"; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->thread, std::this_thread::get_id());
  EXPECT_EQ(it->discovery, f);
  ASSERT_TRUE(make(it->service));
  ASSERT_TRUE(channel->open());
  echoBlocking(peer);
}

}  // namespace
