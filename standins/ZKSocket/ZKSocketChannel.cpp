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
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "ADMDiscoveringFactory.h"
#include "ADMDuplexDataChannel.h"
#include "zkclass.h"

namespace {

// Packets stay below 65536: the channels keep packet sizes in 16 bits.
constexpr uint64_t kPacketSize = 65535;
// No connect waits longer than this, whatever the caller asks.
constexpr int kConnectMillis = 5000;
// The worker's poll slice: how soon it sees a new ticket or a stop.
constexpr int kSliceMillis = 5;

int64_t elapsedMicros(const DMTimeValue& start) {
  DMTimeValue now = DMTimeOfDay();
  return (now.seconds - start.seconds) * 1000000 + (now.microseconds - start.microseconds);
}

std::optional<uint16_t> portOf(const Value& v) {
  uint64_t port = 0;
  if (v.isNumber()) {
    port = v.toUInt();
  } else if (v.isString() && !v.str().empty() && v.str().size() <= 5 &&
             std::all_of(v.str().begin(), v.str().end(), [](char c) { return c >= '0' && c <= '9'; })) {
    port = std::stoul(v.str());
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

class ZKSocketProvider : public ADMConnectionProvider {
 public:
  static Ref<ZKSocketProvider> make(ADMConnectionProviderParent* parent, const Ref<ADMServiceInfo>& service) {
    auto p = std::make_shared<ZKSocketProvider>();
    if (!service || !p->initWithParent(parent, service.get(), service.get())) return nullptr;
    p->params_ = service->connectionParams();
    return p;
  }
  ~ZKSocketProvider() override { close(); }

  bool isOpen() override { return fd_.load() >= 0; }

  int16_t performOpen() override {
    Value host = params_.get(kIPAddressParam);
    bool numeric = host.isString();
    if (!numeric) host = params_.get(kHostNameParam);
    std::optional<uint16_t> port = portOf(params_.get(kIPPortParam));
    if (!host.isString() || !port) return -12;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (getaddrinfo(host.str().c_str(), std::to_string(*port).c_str(), &hints, &found) != 0 || !found) return -12;
    int16_t status = -12;
    for (addrinfo* a = found; a && status != 0; a = a->ai_next) status = connectTo(a);
    freeaddrinfo(found);
    if (status == 0) _maxReadPacketSize = _maxWritePacketSize = kPacketSize;
    return status;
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
      pollfd p{events ? fd_.load() : -1, events, 0};
      ::poll(&p, 1, kSliceMillis);
      serveOnWorker(_readTicket, true);
      serveOnWorker(_writeTicket, false);
    }
    return nullptr;
  }

  std::string className() const override { return "ZKSocketProvider"; }

 private:
  struct Outcome {
    bool progressed = false;
    std::optional<int16_t> end;
  };

  int16_t connectTo(const addrinfo* a) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -12;
    int16_t status = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      status = -12;
      if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, kConnectMillis);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready == 0)
          status = -14;
        else if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
          status = 0;
      }
    }
    if (status != 0) {
      ::close(fd);
      return status;
    }
    fd_ = fd;
    return 0;
  }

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
