/*
 * Drives a generic data channel from the factory down to a scripted provider and compares what its
 * delegate hears. The registered maker supplies a ScriptedChannel as the duplex channel, and its
 * provider plays back pieces, each a byte count with a result code. Blocking calls are checked by
 * their return value; scheduled ones need a run loop turned by pump(), or polling of state() where
 * none is attached. A script is loaded after open() and before the operation that uses it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ADMGenericDataChannel.h"
#include "discovery_doubles.h"
#include "generic_doubles.h"
#include "provider_doubles.h"

using namespace coretest;

namespace {

// Read whenever a duplex channel is made, so a test sets it before asking the factory for a
// channel.
std::atomic<uint64_t> g_packet{4096};
// Points to the newest duplex channel without owning it, so it is valid only while that channel
// lives. It starts null and provider() dereferences it unchecked, so a channel must have been made
// first.
std::atomic<ScriptedChannel*> g_last{nullptr};

// The duplex channel the factory finds for "IP".
Ref<ADMDuplexDataChannel> makeEcho(const Ref<ADMServiceInfo>& s, const OptString& n) {
  auto c = ScriptedChannel::make(s, n, g_packet);
  g_last = c.get();
  return c;
}
ScriptedProvider* provider() { return g_last.load()->scripted; }

class CoreGenericChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test but the class registry lasts for the whole process; the static
    // initializer registers the class just once.
    static const bool once = [] {
      zk::ns::ClassInfo c{"CoreTestDuplexChannel", "ADMDuplexDataChannelBase", nullptr, {}, {}, {},
                          {"ADMDuplexDataChannel"}, ""};
      c.initializers[kDMDuplexChannelInitSelector] = DMDuplexChannelInitializer(&makeEcho);
      zk::ns::ClassRegistry::registerClass(c);
      return true;
    }();
    (void)once;
    g_packet = 4096;
    service = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}}));
    service->setDevice(std::make_shared<NullDevice>());
  }
  Ref<ADMGenericDataChannel> channel() {
    Ref<Object> made = ADMDataChannelFactory::init()->dataChannelWithServiceInfo(service, std::string("Echo"));
    // The cast gives null when the factory answers with some other class, which the callers check.
    return std::dynamic_pointer_cast<ADMGenericDataChannel>(made);
  }
  // An open channel telling a new recorder, with its notices on this
  // thread's run loop when `scheduled`.
  Ref<ADMGenericDataChannel> opened(std::shared_ptr<Recorder>& rec, bool scheduled = true) {
    // The recorder is attached and the run loop scheduled before open(). The result is null if
    // making or opening the channel fails, so callers assert on it.
    auto ch = channel();
    rec = std::make_shared<Recorder>();
    if (!ch) return nullptr;
    ch->setDelegate(rec);
    if (scheduled) ch->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string("GenericMode"));
    return ch->open() ? ch : nullptr;
  }
  // Turns the run loop on the test's own thread, since scheduled notices are delivered there. The
  // mode must be the one the channel was scheduled in. It gives up after 5000 turns of at least 1
  // ms each, about five seconds, with one last look at the condition.
  bool pump(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      zk::ns::RunLoop::current()->runMode("GenericMode", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  DiscoveryWorld world;
  Ref<ADMServiceInfoImp> service;
};

}  // namespace

TEST_F(CoreGenericChannel, TheFactoryMakesItAndPacketSizesFitSixteenBits) {
  // Sizes are kept in 16 bits and must be clamped, not cut: plain truncation would turn 65536 into
  // 0 and 70000 into 4464.
  struct Case {
    uint64_t provider;
    uint16_t kept;
  } cases[] = {{4096, 4096}, {65536, 65535}, {70000, 65535}};
  for (const Case& c : cases) {
    g_packet = c.provider;
    auto ch = channel();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->name(), "Echo");
    ASSERT_TRUE(ch->open()) << c.provider;
    EXPECT_EQ(ch->maxReadPacketSize(), c.kept) << c.provider;
    EXPECT_EQ(ch->maxWritePacketSize(), c.kept) << c.provider;
    ch->close();
    EXPECT_FALSE(ch->isOpened());
  }
}

TEST_F(CoreGenericChannel, ABlockingReadTakesA70000ByteBurstIn65536AndThe4464Left) {
  auto ch = channel();
  auto rec = std::make_shared<Recorder>();
  ch->setDelegate(rec);
  ASSERT_TRUE(ch->open());
  provider()->script({{65536, 0}, {4464, -14}});
  Bytes got;
  // The return value is the size of the last piece, 4464, while the buffer and the delegate get
  // the total of 70000. A time-out code that comes with data is not an error.
  EXPECT_EQ(ch->readData(&got, 5.0), 4464);
  EXPECT_EQ(got.size(), 70000u);
  EXPECT_EQ(rec->heard(), std::vector<std::string>{"readEnd 70000"});
  EXPECT_TRUE(ch->lastError().isNone());
  // Nothing at all: the duplex channel's code 1 becomes -14.
  provider()->script({{0, -14}});
  EXPECT_EQ(ch->readData(&got, 5.0), -14);
  EXPECT_EQ(ch->lastError(), Value::dict({{"DMErrorCode", -14}}));
  EXPECT_EQ(ch->readData(nullptr, 5.0), -1);
}

TEST_F(CoreGenericChannel, AnOperationUnderWayRefusesAnother) {
  auto ch = channel();
  auto rec = std::make_shared<Recorder>();
  rec->nested = true;
  ch->setDelegate(rec);
  ASSERT_TRUE(ch->open());
  provider()->script({}, {{10, 0}});
  EXPECT_EQ(ch->writeData(Bytes(10, 7)), 10);
  // The second request is refused as error 1, while the write already under way keeps its result
  // of 10 and the channel returns to state 0.
  EXPECT_EQ(rec->heard(), (std::vector<std::string>{"writeEnd 10", "error 1"}));
  EXPECT_EQ(ch->state(), 0);
}

TEST_F(CoreGenericChannel, AsynchronousReadsReportChunksOnTheRunLoopAndEndQuietlyOnATimeOut) {
  auto ch = channel();
  auto rec = std::make_shared<Recorder>();
  ch->setDelegate(rec);
  ch->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string("GenericMode"));
  ASSERT_TRUE(ch->open());
  // The -14 that arrives with 100 bytes does not end the read; the empty one after it does. Since
  // 4096 + 100 bytes had come by then, the read finishes without an error.
  provider()->script({{4096, 0}, {100, -14}, {0, -14}});
  auto data = std::make_shared<Bytes>();
  ch->scheduleReadData(data, 10.0);
  // Both conditions are needed, because the last notice and the return to state 0 need not come at
  // the same moment.
  ASSERT_TRUE(pump([&] { return rec->heard().size() == 3 && ch->state() == 0; }));
  EXPECT_EQ(rec->heard(), (std::vector<std::string>{"read 4096", "read 100", "readEnd 4196"}));
  EXPECT_EQ(data->size(), 4196u);
  // A counted read that fails reports a read failure.
  provider()->script({{50, -12}});
  auto counted = std::make_shared<Bytes>();
  // Only 50 of the 500 bytes asked for arrive before the failure. They are still delivered and
  // finished, and the error comes last. The recorder keeps its earlier three notices, so the new
  // ones start at index 3.
  ch->scheduleReadData(counted, 500, 10.0);
  ASSERT_TRUE(pump([&] { return rec->heard().size() == 6 && ch->state() == 0; }));
  auto h = rec->heard();
  EXPECT_EQ(std::vector<std::string>(h.begin() + 3, h.end()),
            (std::vector<std::string>{"read 50", "readEnd 50", "error 4"}));
}

TEST_F(CoreGenericChannel, AsynchronousWritesGoInPacketSizedChunks) {
  auto ch = channel();
  auto rec = std::make_shared<Recorder>();
  ch->setDelegate(rec);
  ch->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string("GenericMode"));
  ASSERT_TRUE(ch->open());
  // 10000 bytes at a packet size of 4096 make two full chunks and a rest of 1808.
  provider()->script({}, {{4096, 0}, {4096, 0}, {1808, 0}});
  ch->scheduleWriteData(Bytes(10000, 3), 10.0);
  ASSERT_TRUE(pump([&] { return rec->heard().size() == 4 && ch->state() == 0; }));
  auto h = rec->heard();
  std::sort(h.begin(), h.end());  // the direct finish call and the timed notices race
  EXPECT_EQ(h, (std::vector<std::string>{"write 1808", "write 4096", "write 4096", "writeEnd 10000"}));
}

TEST_F(CoreGenericChannel, ClearingTheContinueFlagStopsAnAsynchronousWriteAfterItsChunkAndStillFinishesIt) {
  std::shared_ptr<Recorder> rec;
  auto ch = opened(rec);
  ASSERT_TRUE(ch);
  provider()->script({}, {{4096, 0}, {4096, 0}, {1808, 0}});
  // The hook is stored in the provider, so it captures a plain pointer; a shared one would let the
  // hook keep the channel alive.
  ADMGenericDataChannel* raw = ch.get();
  provider()->afterWrite = [raw] { raw->setContinueAsynchronOperation(false); };
  ch->scheduleWriteData(Bytes(10000, 3), 10.0);
  ASSERT_TRUE(pump([&] { return rec->heard().size() == 2 && ch->state() == 0; }));
  auto h = rec->heard();
  std::sort(h.begin(), h.end());
  // One chunk goes out and the other 5904 bytes do not, yet the finish notice carries 10000, the
  // size of the request and not of what was sent.
  EXPECT_EQ(h, (std::vector<std::string>{"write 4096", "writeEnd 10000"}));
  EXPECT_TRUE(ch->lastError().isNone());
  EXPECT_TRUE(ch->continueAsynchronOperation());  // set again when the operation ended
}

TEST_F(CoreGenericChannel, AsynchronousReadsThatTimeOutFailOnlyWhenCountedOrEmpty) {
  // With data in hand a time-out is a normal end for an uncounted read, but a counted read has
  // missed its target and fails. With no data both fail, and no finish notice comes before the
  // error.
  struct Case {
    const char* name;
    std::deque<Piece> pieces;
    int32_t counted;  // 0: not counted
    std::vector<std::string> want;
  } cases[] = {
      {"uncounted, data then a time-out", {{100, 0}, {0, -14}}, 0, {"read 100", "readEnd 100"}},
      {"uncounted, a time-out before any data", {{0, -14}}, 0, {"error 4"}},
      {"counted, data then a time-out", {{100, 0}, {0, -14}}, 500, {"read 100", "readEnd 100", "error 4"}},
      {"counted, a time-out before any data", {{0, -14}}, 500, {"error 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Recorder> rec;
    auto ch = opened(rec);
    ASSERT_TRUE(ch);
    provider()->script(c.pieces);
    auto data = std::make_shared<Bytes>();
    if (c.counted)
      ch->scheduleReadData(data, c.counted, 0.5);
    else
      ch->scheduleReadData(data, 0.5);
    ASSERT_TRUE(pump([&] { return rec->heard().size() == c.want.size() && ch->state() == 0; }));
    EXPECT_EQ(rec->heard(), c.want);
    // The expected lastError() follows from the last notice: code 4 after a failure, empty after a
    // quiet end.
    bool failed = c.want.back() == "error 4";
    EXPECT_EQ(ch->lastError(), failed ? Value::dict({{"DMErrorCode", 4}}) : Value());
    ch->close();
  }
}

TEST_F(CoreGenericChannel, WithoutARunLoopOnlyTheDirectFinishOfAWriteIsHeard) {
  std::shared_ptr<Recorder> rec;
  auto ch = opened(rec, false);
  ASSERT_TRUE(ch);
  // Without a run loop there are no notices to count, so the test polls the state instead, with
  // the same limit of 5000 waits as pump().
  auto idle = [&] {
    for (int i = 0; i < 5000 && ch->state() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ch->state() == 0;
  };
  // Code -12 is no time-out, so even this uncounted read fails although 100 bytes had arrived.
  provider()->script({{100, 0}, {0, -12}});
  auto data = std::make_shared<Bytes>();
  ch->scheduleReadData(data, 1.0);
  ASSERT_TRUE(idle());
  EXPECT_EQ(data->size(), 100u);  // the bytes arrive all the same
  EXPECT_EQ(ch->lastError(), Value::dict({{"DMErrorCode", 4}}));
  EXPECT_TRUE(rec->heard().empty());  // block, finish and error notices dropped
  provider()->script({}, {{4096, 0}, {904, 0}});
  ch->scheduleWriteData(Bytes(5000, 1), 1.0);
  ASSERT_TRUE(idle());
  // The finish of a write is called directly and needs no run loop; the notices for its chunks of
  // 4096 and 904 do, and are lost.
  EXPECT_EQ(rec->heard(), std::vector<std::string>{"writeEnd 5000"});
  EXPECT_TRUE(ch->lastError().isNone());
}

TEST_F(CoreGenericChannel, ARequestWhileAnAsynchronousWriteRunsIsRefusedAsBusy) {
  std::shared_ptr<Recorder> rec;
  auto ch = opened(rec);
  ASSERT_TRUE(ch);
  provider()->script({{10, 0}}, {{10, 0}});
  ADMGenericDataChannel* raw = ch.get();
  // The hook runs while the write is still in progress, so the read request meets a busy channel.
  provider()->afterWrite = [raw] { raw->scheduleReadData(std::make_shared<Bytes>(), 1.0); };
  ch->scheduleWriteData(Bytes(10, 9), 1.0);
  ASSERT_TRUE(pump([&] { return rec->heard().size() == 3 && ch->state() == 0; }));
  auto h = rec->heard();
  std::sort(h.begin(), h.end());
  EXPECT_EQ(h, (std::vector<std::string>{"error 1", "write 10", "writeEnd 10"}));
  // The refusal stays in lastError() even though the write itself succeeds, so this value does not
  // describe the write.
  EXPECT_EQ(ch->lastError(), Value::dict({{"DMErrorCode", 1}}));
  EXPECT_EQ(provider()->reads.size(), 1u);  // the refused read never ran
}
