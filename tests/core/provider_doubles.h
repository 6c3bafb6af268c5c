// Doubles of the connection-provider and channel tests: a parent channel
// that records what it is told, and a provider serving its tickets in
// scripted pieces, directly or on the worker thread.
#pragma once
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ADMConnectionProvider.h"
#include "ADMDuplexDataChannel.h"

namespace coretest {

// What a double was told, in order, from any thread.
class NoteLog {
 public:
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }

 protected:
  void note(std::string s) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(std::move(s));
  }

 private:
  std::mutex m;
  std::vector<std::string> log;
};

// The channel above: its recursive lock and what it was told.
class ParentDouble : public ADMConnectionProviderParent, public NoteLog {
 public:
  Ref<ADMPOSIXMutex> lockObject() override { return lock; }
  void readData(const uint8_t*, uint64_t size) override { note("read " + std::to_string(size)); }
  void readDataFinsihed(int16_t status) override { note("readEnd " + std::to_string(status)); }
  void writeDataOfSize(uint64_t size) override { note("write " + std::to_string(size)); }
  void writeDataFinsihed(int16_t status) override { note("writeEnd " + std::to_string(status)); }
  bool waitFor(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (heard().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  Ref<ADMPOSIXMutex> lock = ADMPOSIXMutex::newRecursiveMutex();
};

struct Piece {
  uint64_t bytes;
  int16_t status;  // notified with the piece
};

// Serves its tickets in scripted pieces, directly or on the worker thread.
class ScriptedProvider : public ADMConnectionProvider {
 public:
  static Ref<ScriptedProvider> make(ADMConnectionProviderParent* parent, uint64_t packet = 4096) {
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
  int16_t performRead() override {
    lastTimeout = _readTicket.timeout;
    return serveDirect(_readTicket, reads);
  }
  int16_t performWrite() override {
    int16_t status = serveDirect(_writeTicket, writes);
    if (afterWrite) afterWrite();
    return status;
  }
  void* run() override {
    giveInitSignal();
    while (!shouldStop()) {
      bool servedRead = serveOne(_readTicket, reads);
      bool served = serveOne(_writeTicket, writes) || servedRead;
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
  std::atomic<int32_t> lastTimeout{0};
  std::function<void()> afterWrite;  // called after each direct write, on its thread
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

// A device that is there and says nothing: a channel's service needs one.
class NullDevice : public IDMDevice {
 public:
  Value retrieveParameters(const Value&, const Ref<IDMDeviceHandler>&) override { return Value(); }
  OptString newRetrievedDeviceIDWithTimeout(double) override { return std::nullopt; }
  bool isReachable() override { return true; }
};

// A duplex channel over the scripted provider, made at its first open.
class ScriptedChannel : public ADMDuplexDataChannelBase {
 public:
  static Ref<ScriptedChannel> make(const Ref<ADMServiceInfo>& s, const OptString& name, uint64_t packet = 4096) {
    auto c = std::make_shared<ScriptedChannel>();
    if (!c->initWithServiceInfo(s, name)) return nullptr;
    c->packet = packet;
    return c;
  }
  int32_t createAndOpenProviderWithTimeout(double) override {
    auto p = ScriptedProvider::make(this, packet);
    _provider = p;
    scripted = p.get();
    return p->open();
  }
  ScriptedProvider* scripted = nullptr;
  uint64_t packet = 4096;
};

}  // namespace coretest
