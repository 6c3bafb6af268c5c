#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "ADMConnectionProvider.h"

namespace {

// The channel above: its recursive lock and what it was told.
class ParentDouble : public ADMConnectionProviderParent {
 public:
  Ref<ADMPOSIXMutex> lockObject() override { return lock; }
  void readData(const uint8_t*, uint64_t size) override { note("read " + std::to_string(size)); }
  void readDataFinsihed(int16_t status) override { note("readEnd " + std::to_string(status)); }
  void writeDataOfSize(uint64_t size) override { note("write " + std::to_string(size)); }
  void writeDataFinsihed(int16_t status) override { note("writeEnd " + std::to_string(status)); }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  bool waitFor(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (heard().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  Ref<ADMPOSIXMutex> lock = ADMPOSIXMutex::newRecursiveMutex();

 private:
  void note(std::string s) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(std::move(s));
  }
  std::mutex m;
  std::vector<std::string> log;
};

struct Piece {
  uint64_t bytes;
  int16_t status;  // notified with the piece
};

// Serves its tickets in scripted pieces, directly or on the worker thread.
class ScriptedProvider : public ADMConnectionProvider {
 public:
  static Ref<ScriptedProvider> make(ParentDouble* parent, uint64_t packet = 4096) {
    auto p = std::make_shared<ScriptedProvider>();
    static const int info = 0, device = 0;
    if (!p->initWithParent(parent, &info, &device)) return nullptr;
    p->packet_ = packet;
    return p;
  }
  bool isOpen() override { return open_; }
  int16_t performOpen() override {
    open_ = true;
    _maxReadPacketSize = _maxWritePacketSize = packet_;
    return 0;
  }
  int16_t performClose() override {
    ++closes;
    open_ = false;
    return 0;
  }
  int16_t performRead() override { return serveDirect(_readTicket, reads); }
  int16_t performWrite() override { return serveDirect(_writeTicket, writes); }
  void* run() override {
    giveInitSignal();
    while (!shouldStop()) {
      bool served = serveOne(_readTicket, reads) | serveOne(_writeTicket, writes);
      if (!served) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return nullptr;
  }
  void script(std::deque<Piece> r, std::deque<Piece> w = {}) {
    std::lock_guard<IDMLock> g(*_lock);
    reads = std::move(r);
    writes = std::move(w);
  }
  std::atomic<int> closes{0};
  std::deque<Piece> reads, writes;

 private:
  static void advance(ADMConnectionProviderAsyncTicket& t, uint64_t n) {
    uint64_t room = t.size - std::min(t.offset, t.size);
    n = std::min(n, room);
    if (t.data && !t.synchronous) memset(t.data + t.offset, 0x5A, n);
    t.offset += n;
  }
  int16_t serveDirect(ADMConnectionProviderAsyncTicket& t, std::deque<Piece>& pieces) {
    std::lock_guard<IDMLock> g(*_lock);
    while (!pieces.empty()) {
      Piece p = pieces.front();
      pieces.pop_front();
      advance(t, p.bytes);
      if (p.status != 0 || t.offset >= t.size || pieces.empty()) return p.status;
    }
    return -14;
  }
  bool serveOne(ADMConnectionProviderAsyncTicket& t, std::deque<Piece>& pieces) {
    int16_t status;
    {
      std::lock_guard<IDMLock> g(*_lock);
      if (!t.data || pieces.empty()) return false;
      if (t.synchronous && !t.signal) return false;
      Piece p = pieces.front();
      pieces.pop_front();
      advance(t, p.bytes);
      status = p.status;
    }
    notifyParentOnTicket(t, status);
    return true;
  }
  bool open_ = false;
  uint64_t packet_ = 4096;
};

class CoreProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = ScriptedProvider::make(&parent);
    ASSERT_TRUE(provider);
  }
  void TearDown() override {
    if (provider) provider->close();
  }
  ParentDouble parent;
  Ref<ScriptedProvider> provider;
};

}  // namespace

TEST_F(CoreProvider, ANullArgumentMakesNoProvider) {
  EXPECT_EQ(ScriptedProvider::make(nullptr), nullptr);
}

TEST_F(CoreProvider, AClosedProviderRefusesEveryTransfer) {
  uint8_t buf[16];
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
  int16_t status = 1;
  uint64_t len = 64;
  std::thread caller([&] {
    uint8_t buf[64];
    status = provider->readData(buf, &len, 1, -1);  // no pieces: it waits
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(provider->close(), 0);
  caller.join();
  EXPECT_EQ(status, -25);
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(provider->isRunning());
}

TEST_F(CoreProvider, AFailedWorkerStartClosesTheProvider) {
  ASSERT_EQ(provider->open(), 0);
  DMSetThreadCreationFailure(EAGAIN);
  EXPECT_EQ(provider->readAsyncDataOfLength(10, -1), -21);
  DMSetThreadCreationFailure(0);
  EXPECT_FALSE(provider->isOpen());
  EXPECT_EQ(provider->closes.load(), 1);
}

TEST_F(CoreProvider, AsynchronousReadBuffersAreCappedBySetting) {
  ASSERT_EQ(provider->open(), 0);
  ADMConnectionProvider::setMaxReadBufferSize(1 << 20);
  EXPECT_EQ(provider->readAsyncDataOfLength((1 << 20) + 1, -1), -21);
  ADMConnectionProvider::setMaxReadBufferSize(64u << 20);
  EXPECT_EQ(provider->readAsyncDataOfLength(uint64_t(1) << 62, -1), -21);
  EXPECT_TRUE(provider->isOpen());
}
