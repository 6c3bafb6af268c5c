/*
 * Drives a duplex data channel against a scripted provider and checks what callers and delegates
 * get back. A test queues steps of a byte count and a provider status, asks for a transfer, then
 * compares the returned flag, the data, the error dictionary or the logged notices. Blocking calls
 * answer through their out-parameters. Scheduled ones answer through the delegate, whose log is
 * shared between the provider's thread and the test's thread, so it is guarded by a mutex and
 * polled.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ADMDuplexDataChannel.h"
#include "provider_doubles.h"

using coretest::ScriptedProvider;

namespace {

using coretest::NullDevice;
using TestChannel = coretest::ScriptedChannel;

struct Notice {
  std::string what;
  Value error;
  std::thread::id thread;
};

class ChannelDelegate : public ADMDuplexDataChannelDelegate {
 public:
  // An empty set answers to everything; otherwise just the listed names count, which lets a test
  // turn the failure notice off.
  bool answersChannelOperation(std::string_view s) const override { return answers.empty() || answers.count(std::string(s)); }
  void dataChannelDidReadDataBlock(const Ref<ADMDuplexDataChannel>&, const Bytes& d) override {
    note({"read " + std::to_string(d.size()), {}, {}});
  }
  void dataChannelDidWriteDataBlockOfLength(const Ref<ADMDuplexDataChannel>&, uint64_t n) override {
    note({"write " + std::to_string(n), {}, {}});
  }
  void dataChannelDidFinishReadData(const Ref<ADMDuplexDataChannel>&) override { note({"readEnd", {}, {}}); }
  void dataChannelDidFinishWriteData(const Ref<ADMDuplexDataChannel>&) override { note({"writeEnd", {}, {}}); }
  void dataChannelDidFailWithError(const Ref<ADMDuplexDataChannel>&, const Value& e) override { note({"fail", e, {}}); }
  std::vector<Notice> heard() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  std::set<std::string> answers;

 private:
  // Stamps the notice with the thread that delivered it, so the callers above leave that field
  // blank. The stamp must be taken here, because heard() runs on the test's thread.
  void note(Notice n) {
    n.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m);
    log.push_back(std::move(n));
  }
  std::mutex m;
  std::vector<Notice> log;
};

// In the expectations below State is 1 for a read and 2 for a write.
Value err(int code, int state) { return Value::dict({{"DMErrorCode", code}, {"State", state}}); }
// Transfers that got under way in a blocking call are expected to carry the byte count, even when
// it is 0; refused ones use the shorter form.
Value err(int code, int state, uint64_t processed) {
  Value e = err(code, state);
  e.set("ProcessedDataLength", Value::unsignedInteger(processed));
  return e;
}

class CoreChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    service = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}}));
    service->setDevice(std::make_shared<NullDevice>());
    channel = TestChannel::make(service, std::string("Echo"));
    ASSERT_TRUE(channel);
  }
  // The synchronous test closes its channel itself, so there this is a second close.
  void TearDown() override { channel->close(); }
  // Gives up after 5000 rounds of at least 1 ms each. Running the loop in ChannelMode is what lets
  // notices scheduled on this thread arrive, so sleeping alone would not do.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      zk::ns::RunLoop::current()->runMode("ChannelMode", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  Ref<ADMServiceInfoImp> service;
  Ref<TestChannel> channel;
};

}  // namespace

TEST(CoreChannelRules, ProviderStatusesAndTimeOutsTranslate) {
  struct Status {
    int16_t status;
    // The last three rows share code 6, which catches statuses without a code of their own,
    // positive ones included.
    int code;
  } statuses[] = {{0, 0}, {-14, 1}, {-12, 2}, {-25, 3}, {-52, 4}, {-53, 5}, {-200, 7}, {-1, 6}, {-21, 6}, {5, 6}};
  for (const Status& s : statuses) EXPECT_EQ(ADMDuplexDataChannelBase::translateError(s.status), s.code) << s.status;
  struct Timeout {
    double seconds;
    // Microseconds: 1799.9 s becomes 1799900000, which still fits an int32_t. From 1800 s up, and
    // for NaN, the result is -1, while a negative time has no value at all.
    std::optional<int32_t> micros;
  } timeouts[] = {{1.5, 1500000}, {1799.9, 1799900000}, {1800, -1}, {1e12, -1}, {NAN, -1}, {-0.5, std::nullopt}, {0, 0}};
  for (const Timeout& t : timeouts) EXPECT_EQ(ADMDuplexDataChannelBase::providerTimeout(t.seconds), t.micros) << t.seconds;
}

TEST_F(CoreChannel, SynchronousTransfersReportWhatMovedAndWhy) {
  Bytes got;
  Value e;
  EXPECT_FALSE(channel->readDataOfLength(&got, 10, 1.0, &e));
  EXPECT_EQ(e, err(3, 1));  // not opened
  ASSERT_TRUE(channel->open());
  EXPECT_TRUE(channel->isOpened());
  // Zero length, negative timeout and empty data each give code 2, even though the channel is
  // open.
  EXPECT_FALSE(channel->readDataOfLength(&got, 0, 1.0, &e));
  EXPECT_EQ(e, err(2, 1));
  EXPECT_FALSE(channel->readDataOfLength(&got, 10, -1.0, &e));
  EXPECT_EQ(e, err(2, 1));
  EXPECT_FALSE(channel->writeData(Bytes{}, 1.0, &e));
  EXPECT_EQ(e, err(2, 2));
  // Up to a length: some bytes then -14 is a success.
  channel->scripted->script({{6, -14}});
  // Cleared because it still holds the error of the refused write, which would spoil the isNone()
  // check.
  e = Value();
  EXPECT_TRUE(channel->readDataUpToLength(&got, 10, 1.5, &e));
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(e.isNone());
  EXPECT_EQ(channel->scripted->lastTimeout.load(), 1500000);
  // The same status with no bytes before it is a failure: code 1 with 0 processed.
  channel->scripted->script({{0, -14}});
  EXPECT_FALSE(channel->readDataUpToLength(&got, 10, 1800, &e));
  EXPECT_EQ(e, err(1, 1, 0));
  EXPECT_EQ(channel->scripted->lastTimeout.load(), -1);
  // Exactly a length: a failure after some bytes keeps them.
  got.clear();
  // The first step brings 4 of 10 bytes, so the read goes on; the second brings 3 more with status
  // -53. That leaves 4 + 3 = 7 bytes and code 5.
  channel->scripted->script({{4, 0}, {3, -53}});
  EXPECT_FALSE(channel->readDataOfLength(&got, 10, 1.0, &e));
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(e, err(5, 1, 7));
  channel->close();
  EXPECT_FALSE(channel->isOpened());
}

TEST_F(CoreChannel, NoticesArriveOnTheRunLoopOrElseOnTheServingThread) {
  auto d = std::make_shared<ChannelDelegate>();
  channel->setDelegate(d);
  ASSERT_TRUE(channel->open());
  // No run loop: the provider's thread.
  ASSERT_TRUE(channel->scheduleReadDataOfLength(10, 1.0));
  // 4 + 6 completes the 10 bytes asked for, hence three notices: two reads and the end.
  channel->scripted->script({{4, 0}, {6, 0}});
  ASSERT_TRUE(waitFor([&] { return d->heard().size() == 3; }));
  auto h = d->heard();
  EXPECT_EQ(h[0].what, "read 4");
  EXPECT_EQ(h[2].what, "readEnd");
  EXPECT_NE(h[2].thread, std::this_thread::get_id());
  // With a run loop: this thread, when it runs in the mode.
  channel->scheduleInRunLoop(zk::ns::RunLoop::current(), std::string("ChannelMode"));
  // The second list scripts the writes. The 12 bytes that come with status -200 are still
  // announced before the failure.
  channel->scripted->script({}, {{500, 0}, {12, -200}});
  ASSERT_TRUE(channel->scheduleWriteData(Bytes(700, 1), 1.0));
  ASSERT_TRUE(waitFor([&] { return d->heard().size() == 6; }));
  h = d->heard();
  EXPECT_EQ(h[3].what, "write 500");
  EXPECT_EQ(h[4].what, "write 12");
  EXPECT_EQ(h[5].what, "fail");
  EXPECT_EQ(h[5].error, err(7, 2));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(h[i].thread, std::this_thread::get_id());
  // A refusal reaches the delegate at once, here.
  EXPECT_FALSE(channel->scheduleWriteData(Bytes{}, 1.0));
  // There is no waitFor() here: the refusal must already be logged when the call returns, although
  // a run loop is set.
  ASSERT_EQ(d->heard().size(), 7u);
  EXPECT_EQ(d->heard()[6].error, err(2, 2));
  EXPECT_FALSE(channel->scheduleReadDataWithTimeout(-1));
  EXPECT_EQ(d->heard().back().error, err(2, 1));
  // Only when the delegate answers the failure notice.
  auto quiet = std::make_shared<ChannelDelegate>();
  // A name other than the failure notice, so the refusal shows in the return value alone.
  quiet->answers = {"dataChannelDidFinishReadData:"};
  channel->setDelegate(quiet);
  EXPECT_FALSE(channel->scheduleWriteData(std::nullopt, 1.0));
  EXPECT_TRUE(quiet->heard().empty());
}

TEST_F(CoreChannel, AChannelNeedsAServiceWithADeviceAndANameToOpen) {
  EXPECT_EQ(TestChannel::make(nullptr, std::string("Echo")), nullptr);
  EXPECT_EQ(TestChannel::make(service, std::nullopt), nullptr);
  // No device and no service name: the channel can still be made, but it cannot be opened.
  auto bare = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}}));
  auto c = TestChannel::make(bare, std::string("Echo"));
  EXPECT_FALSE(c->open());
  EXPECT_FALSE(c->isOpened());
}
