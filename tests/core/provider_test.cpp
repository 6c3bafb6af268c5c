/*
 * Drives a scripted provider through direct transfers, worker transfers, closing and failed
 * starts, and checks the statuses and the notices its parent hears. A test opens the provider,
 * queues pieces of {bytes, status} with script(), starts a transfer, then blocks in
 * parent.waitFor() until the expected number of notices has come. Asynchronous calls report
 * through the parent, while synchronous ones answer through their return value and len. The
 * parent's list keeps growing within a test, so later checks skip what was heard before.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "ADMConnectionProvider.h"
#include "provider_doubles.h"

using coretest::ParentDouble;
using coretest::ScriptedProvider;

namespace {

class CoreProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = ScriptedProvider::make(&parent);
    ASSERT_TRUE(provider);
  }
  void TearDown() override {
    if (provider) provider->close();
  }
  // Declared before provider, so it is destroyed after it: the provider was given this object's
  // address.
  ParentDouble parent;
  Ref<ScriptedProvider> provider;
};

}  // namespace

TEST_F(CoreProvider, ANullArgumentMakesNoProvider) {
  EXPECT_EQ(ScriptedProvider::make(nullptr), nullptr);
}

TEST_F(CoreProvider, AClosedProviderRefusesEveryTransfer) {
  uint8_t buf[16];
  // len goes in as the buffer's capacity and comes back as the bytes moved, so a refused call must
  // set it to 0.
  uint64_t len = sizeof buf;
  EXPECT_EQ(provider->readData(buf, &len, 1, -1), -25);
  EXPECT_EQ(len, 0u);
  len = 4;
  EXPECT_EQ(provider->writeData(buf, &len, -1), -25);
  EXPECT_EQ(provider->readAsyncDataOfLength(10, -1), -25);
  EXPECT_EQ(provider->writeAsyncData(buf, 4, -1), -25);
  EXPECT_EQ(provider->close(), 0);
  EXPECT_EQ(provider->closes.load(), 0);  // performClose is not called
  EXPECT_EQ(provider->maxReadPacketSize(), 0u);
}

TEST_F(CoreProvider, ADirectSynchronousReadClosesOnlyOnHardFailures) {
  struct Case {
    int16_t status;
    bool staysOpen;
  } cases[] = {{0, true}, {-14, true}, {-25, true}, {-53, true}, {-200, true}, {-12, false}, {-21, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(provider->open(), 0);
    EXPECT_EQ(provider->maxReadPacketSize(), 4096u);
    // Both pieces count even when the second carries a failure: 300 + 200 gives the 500 expected
    // in len. Only -12 and -21 in the table close the provider; it stays open after the others.
    provider->script({{300, 0}, {200, c.status}});
    uint8_t buf[1000];
    uint64_t len = sizeof buf;
    EXPECT_EQ(provider->readData(buf, &len, 1, -1), c.status) << c.status;
    EXPECT_EQ(len, 500u) << c.status;
    EXPECT_EQ(provider->isOpen(), c.staysOpen) << c.status;
    provider->close();
  }
}

TEST_F(CoreProvider, AnAsynchronousReadReportsEachPieceThenItsEnd) {
  ASSERT_EQ(provider->open(), 0);
  EXPECT_EQ(provider->readAsyncDataOfLength(1000, -1), 0);
  EXPECT_EQ(provider->readAsyncDataOfLength(5, -1), -52);  // the first stays
  provider->script({{300, 0}, {300, 0}, {400, 0}});
  // Three pieces and the closing readEnd make four notices. The pieces add up to the 1000 bytes
  // asked for, which ends the read with 0.
  ASSERT_TRUE(parent.waitFor(4));
  EXPECT_EQ(parent.heard(), (std::vector<std::string>{"read 300", "read 300", "read 400", "readEnd 0"}));
  // Length 0 streams packet-sized chunks until a status ends it.
  provider->script({{4096, 0}, {4096, 0}, {10, -14}});
  EXPECT_EQ(provider->readAsyncDataOfLength(0, -1), 0);
  ASSERT_TRUE(parent.waitFor(8));
  auto h = parent.heard();
  EXPECT_EQ(std::vector<std::string>(h.begin() + 4, h.end()),
            (std::vector<std::string>{"read 4096", "read 4096", "read 10", "readEnd -14"}));
  // A write in two pieces.
  uint8_t bytes[700] = {};
  // The second list scripts writes. Two pieces and writeEnd bring the total from 8 notices to 11.
  provider->script({}, {{500, 0}, {200, 0}});
  EXPECT_EQ(provider->writeAsyncData(bytes, 700, -1), 0);
  ASSERT_TRUE(parent.waitFor(11));
  h = parent.heard();
  EXPECT_EQ(std::vector<std::string>(h.begin() + 8, h.end()),
            (std::vector<std::string>{"write 500", "write 200", "writeEnd 0"}));
}

TEST_F(CoreProvider, ASynchronousReadThroughTheWorkerHoldsTheLockAsTheCallerDid) {
  ASSERT_EQ(provider->open(), 0);
  provider->script({{1, 0}});
  ASSERT_EQ(provider->readAsyncDataOfLength(1, -1), 0);  // starts the worker
  ASSERT_TRUE(parent.waitFor(2));
  // The caller may hold the parent's lock zero, one or two levels deep. The wait must let the
  // worker deliver its notice and still return with the same depth, or the unlock loop below would
  // not balance.
  for (int depth : {0, 1, 2}) {
    for (int i = 0; i < depth; ++i) parent.lock->lock();
    provider->script({{100, 0}, {100, 0}});
    uint8_t buf[200];
    uint64_t len = sizeof buf;
    EXPECT_EQ(provider->readData(buf, &len, 1, -1), 0) << depth;
    EXPECT_EQ(len, 100u) << depth;  // the first notice wakes the caller
    EXPECT_EQ(parent.lock->depthHeldByMe(), depth);
    for (int i = 0; i < depth; ++i) parent.lock->unlock();
  }
}

TEST_F(CoreProvider, CloseWakesAWaitingSynchronousCallerWithNotOpen) {
  ASSERT_EQ(provider->open(), 0);
  provider->script({{1, 0}});
  ASSERT_EQ(provider->readAsyncDataOfLength(1, -1), 0);
  ASSERT_TRUE(parent.waitFor(2));
  // Starts at a value the test does not expect, so the -25 below has to come from the woken call.
  int16_t status = 1;
  uint64_t len = 64;
  std::thread caller([&] {
    uint8_t buf[64];
    status = provider->readData(buf, &len, 1, -1);  // no pieces: it waits
  });
  // Gives the caller time to enter its wait before close() is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(provider->close(), 0);
  caller.join();
  EXPECT_EQ(status, -25);
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(provider->isRunning());
}

TEST_F(CoreProvider, AFailedWorkerStartClosesTheProvider) {
  ASSERT_EQ(provider->open(), 0);
  // Makes the next thread creation fail with EAGAIN. It is reset right after the call so that
  // later tests can start their workers.
  DMSetThreadCreationFailure(EAGAIN);
  EXPECT_EQ(provider->readAsyncDataOfLength(10, -1), -21);
  DMSetThreadCreationFailure(0);
  EXPECT_FALSE(provider->isOpen());
  EXPECT_EQ(provider->closes.load(), 1);
}

TEST_F(CoreProvider, AsynchronousReadBuffersAreCappedBySetting) {
  ASSERT_EQ(provider->open(), 0);
  ADMConnectionProvider::setMaxReadBufferSize(1 << 20);
  // One byte over the cap of 1 << 20 is refused. The refusal is -21 as in a failed start, yet here
  // the provider stays open.
  EXPECT_EQ(provider->readAsyncDataOfLength((1 << 20) + 1, -1), -21);
  ADMConnectionProvider::setMaxReadBufferSize(64u << 20);
  EXPECT_EQ(provider->readAsyncDataOfLength(uint64_t(1) << 62, -1), -21);
  EXPECT_TRUE(provider->isOpen());
}
