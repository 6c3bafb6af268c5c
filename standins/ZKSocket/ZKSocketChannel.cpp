// The duplex data channel for the connection type "IP": a TCP connection to
// the service's "IPAddress" (or "HostName") and "IPPort". Its provider keeps
// the socket non-blocking; direct transfers wait with poll on the calling
// thread, asynchronous ones are served by the worker thread with poll.
//
// Socket outcomes as provider statuses:
//   0     every byte moved (a read of at most a length: some bytes moved)
//   -14   the time-out passed first; the bytes moved so far are counted
//   -53   the peer ended its stream (an orderly close) before the length
//   -12   the connection failed: reset, broken pipe or another socket error
//         (closes the provider after a direct transfer); a refused or
//         unreachable connect, or an address that does not resolve
//   -25   no socket (the provider is not open)
// Sends use MSG_NOSIGNAL, so a vanished peer is an error, never a signal.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "ADMDiscoveringFactory.h"
#include "ADMDuplexDataChannel.h"
#include "ZKSocketConnect.h"
#include "zkclass.h"

namespace {

// Packets stay below 65536: the channels keep packet sizes in 16 bits.
constexpr uint64_t kPacketSize = 65535;
// No connect waits longer than this, whatever the caller asks.
constexpr int kConnectMillis = 5000;
// The worker's poll slice: how soon it sees a stop or a ticket's time-out
// (a new ticket wakes it at once).
constexpr int kSliceMillis = 5;

int64_t elapsedMicros(const DMTimeValue& start) {
  DMTimeValue now = DMTimeOfDay();
  return (now.seconds - start.seconds) * 1000000 + (now.microseconds - start.microseconds);
}

class ZKSocketProvider : public ADMConnectionProvider {
 public:
  static Ref<ZKSocketProvider> make(ADMConnectionProviderParent* parent, const Ref<ADMServiceInfo>& service) {
    auto p = std::make_shared<ZKSocketProvider>();
    if (!service || !p->initWithParent(parent, service.get(), service.get())) return nullptr;
    p->params_ = service->connectionParams();
    return p;
  }
  ~ZKSocketProvider() override {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  bool isOpen() override { return fd_.load() >= 0; }

  int16_t performOpen() override {
    int fd = -1;
    int16_t status = zksocket::connect(params_, kConnectMillis, &fd);
    if (status != 0) return status;
    fd_ = fd;
    _maxReadPacketSize = _maxWritePacketSize = kPacketSize;
    return 0;
  }

  int16_t performClose() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    return 0;
  }

  int16_t performRead() override { return serveDirect(_readTicket, true); }
  int16_t performWrite() override { return serveDirect(_writeTicket, false); }

  void* run() override {
    giveInitSignal();
    while (!shouldStop()) {
      short events = 0;
      {
        std::lock_guard<IDMLock> g(*_lock);
        if (active(_readTicket)) events |= POLLIN;
        if (active(_writeTicket)) events |= POLLOUT;
      }
      pollfd p[2] = {{events ? fd_.load() : -1, events, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, kSliceMillis);
      if (p[1].revents & POLLIN) {
        uint64_t posted;
        [[maybe_unused]] ssize_t n = ::read(wake_, &posted, sizeof posted);
      }
      serveOnWorker(_readTicket, true);
      serveOnWorker(_writeTicket, false);
    }
    return nullptr;
  }

  std::string className() const override { return "ZKSocketProvider"; }

 protected:
  void ticketPosted() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  struct Outcome {
    bool progressed = false;
    std::optional<int16_t> end;
  };

  static bool active(const ADMConnectionProviderAsyncTicket& t) { return t.data && (!t.synchronous || t.signal); }

  // One non-blocking attempt on a ticket; the caller holds _lock.
  Outcome attempt(ADMConnectionProviderAsyncTicket& t, bool read) {
    Outcome o;
    int fd = fd_.load();
    if (fd < 0) {
      o.end = -25;
      return o;
    }
    if (t.offset < t.size) {
      size_t chunk = static_cast<size_t>(std::min(t.size - t.offset, kPacketSize));
      ssize_t n = read ? ::recv(fd, t.data + t.offset, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::send(fd, t.data + t.offset, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        t.offset += static_cast<uint64_t>(n);
        o.progressed = true;
      } else if (n == 0 && read) {
        o.end = -53;
        return o;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        o.end = -12;
        return o;
      }
    }
    if (t.offset >= t.size || (read && t.arg.flag == 0 && t.offset > 0))
      o.end = 0;
    else if (t.timeout >= 0 && elapsedMicros(t.start) >= t.timeout)
      o.end = -14;
    return o;
  }

  // A transfer on the calling thread, waiting in poll slices.
  int16_t serveDirect(ADMConnectionProviderAsyncTicket& t, bool read) {
    for (;;) {
      Outcome o;
      int fd;
      {
        std::lock_guard<IDMLock> g(*_lock);
        o = attempt(t, read);
        fd = fd_.load();
      }
      if (o.end) return *o.end;
      if (!o.progressed) {
        pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, kSliceMillis);
      }
    }
  }

  // The worker's step: synchronous tickets hear only their end; asynchronous
  // ones hear every block moved.
  void serveOnWorker(ADMConnectionProviderAsyncTicket& t, bool read) {
    Outcome o;
    bool sync;
    {
      std::lock_guard<IDMLock> g(*_lock);
      if (!active(t)) return;
      sync = t.synchronous;
      o = attempt(t, read);
    }
    if (o.end)
      notifyParentOnTicket(t, *o.end);
    else if (o.progressed && !sync)
      notifyParentOnTicket(t, 0);
  }

  Value params_;
  std::atomic<int> fd_{-1};
  // Wakes the worker when a ticket is posted (-1 if no eventfd: it then
  // finds the ticket at its next slice).
  int wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

class ZKSocketChannel : public ADMDuplexDataChannelBase {
 public:
  static Ref<ADMDuplexDataChannel> make(const Ref<ADMServiceInfo>& service, const OptString& name) {
    auto c = std::make_shared<ZKSocketChannel>();
    if (!c->initWithServiceInfo(service, name)) return nullptr;
    return c;
  }
  int32_t createAndOpenProviderWithTimeout(double) override {
    auto p = ZKSocketProvider::make(this, _serviceInfo);
    if (!p) return -21;
    _provider = p;
    return p->open();
  }
  std::string className() const override { return "ZKSocketChannel"; }
};

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"ZKSocketChannel", "ADMDuplexDataChannelBase", nullptr, {}, {}, {}, {"ADMDuplexDataChannel"},
                      ""};
  c.initializers[kDMDuplexChannelInitSelector] = DMDuplexChannelInitializer(&ZKSocketChannel::make);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKSocketPlugInVersion() { return 1; }
