// Bytes moved over TCP to the loopback echo peer: through the "IP" duplex
// channel plug-in and through the generic channel over it, blocking and
// asynchronously (notices on this thread's run loop), each next to
// a plain send/recv loop over the same peer in the same iteration.
//
// Every path moves the amount in 1 MiB rounds (write a round, read it back),
// the plain loop too, so that what a path holds at once should depend on the
// round and never on the amount: "MiB" is the amount, and "peak_heap_MiB"
// (the most the process's operator new held above what was live before,
// the peer's own buffer included) should be the same for 16 and for 64.
// "vs_plain" is the path's time over the plain loop's in the same
// iterations, "plain_MiB_per_s" the plain loop's rate there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "ADMDiscoveringFactory.h"
#include "ADMDuplexDataChannel.h"
#include "ADMGenericDataChannel.h"
#include "BenchSupport.h"
#include "CoreBenchBundle.h"
#include "EchoPeer.h"
#include "zkrunloop.h"

using zktest::EchoPeer;

namespace {

constexpr size_t kRound = 1u << 20;
constexpr double kSeconds = 60;  // no round may take longer
const std::string kMode = "BenchEchoMode";

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

Bytes pattern(size_t n, size_t seed) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i + seed) * 13 + (i + seed) / 251);
  return d;
}

// Core with the socket plug-ins, under the real clock; set up once.
bool setUpCore() {
  static const bool ready = [] {
    char tmpl[] = "/tmp/zk-bench-core-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    ::setenv("ZK_ROOT", tmpl, 1);
    ::setenv("ZK_CLOCK", "real", 1);
    const std::string built = std::string(ZK_BINARY_DIR) + "/REZCore.bundle/Resources/PlugIns/";
    return corebench::makeCoreBundle(tmpl, {built + "ZKSocketChannel.bundle", built + "ZKSocketDevice.bundle"});
  }();
  return ready;
}

// The channel asks only that its service has a device.
class PresentDevice : public IDMDevice {
 public:
  Value retrieveParameters(const Value&, const Ref<IDMDeviceHandler>&) override { return Value(); }
  OptString newRetrievedDeviceIDWithTimeout(double) override { return std::nullopt; }
  bool isReachable() override { return true; }
};

Ref<ADMServiceInfo> echoService(uint16_t port) {
  auto service = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}}));
  service->setConnectionParams(Value::dict({{"IPAddress", "127.0.0.1"}, {"IPPort", std::to_string(port)}}));
  service->setDevice(std::make_shared<PresentDevice>());
  return service;
}

// The plain loop: a blocking socket, each round sent whole, then read back.
class PlainClient {
 public:
  explicit PlainClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool round(const Bytes& out, Bytes& back) {
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    back.resize(out.size());
    for (size_t off = 0; off < back.size();) {
      ssize_t n = ::recv(fd_, back.data() + off, back.size() - off, 0);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Collects the asynchronous notices of one round.
class RoundDelegate : public ADMDuplexDataChannelDelegate {
 public:
  void dataChannelDidReadDataBlock(const Ref<ADMDuplexDataChannel>&, const Bytes& d) override {
    back.insert(back.end(), d.begin(), d.end());
  }
  void dataChannelDidFinishReadData(const Ref<ADMDuplexDataChannel>&) override { ++ends; }
  void dataChannelDidFinishWriteData(const Ref<ADMDuplexDataChannel>&) override { ++ends; }
  void dataChannelDidFailWithError(const Ref<ADMDuplexDataChannel>&, const Value&) override { failed = true; }
  Bytes back;
  int ends = 0;
  bool failed = false;
};

// One way of moving a round, opened before the timing starts: true when the
// round came back whole.
struct Path {
  std::function<bool(uint16_t port)> open;
  std::function<bool(const Bytes& out, Bytes& back)> round;
  std::function<void()> close;
};

Path duplexBlocking() {
  auto channel = std::make_shared<Ref<ADMDuplexDataChannel>>();
  return {[channel](uint16_t port) {
            *channel = ADMChannelFactoryImp::init()->newDuplexDataChannelWithServiceInfo(echoService(port),
                                                                                          std::string("Echo"));
            return *channel && (*channel)->open();
          },
          [channel](const Bytes& out, Bytes& back) {
            Value error;
            back.clear();
            return (*channel)->writeData(out, kSeconds, &error) &&
                   (*channel)->readDataOfLength(&back, out.size(), kSeconds, &error);
          },
          [channel] {
            (*channel)->close();
            channel->reset();
          }};
}

Path duplexAsynchronous() {
  auto channel = std::make_shared<Ref<ADMDuplexDataChannel>>();
  auto heard = std::make_shared<RoundDelegate>();
  return {[channel, heard](uint16_t port) {
            *channel = ADMChannelFactoryImp::init()->newDuplexDataChannelWithServiceInfo(echoService(port),
                                                                                          std::string("Echo"));
            if (!*channel || !(*channel)->open()) return false;
            (*channel)->setDelegate(heard);
            (*channel)->scheduleInRunLoop(zk::ns::RunLoop::current(), kMode);
            return true;
          },
          [channel, heard](const Bytes& out, Bytes& back) {
            heard->back.swap(back);
            heard->back.clear();
            heard->back.reserve(out.size());
            heard->ends = 0;
            if (!(*channel)->scheduleReadDataOfLength(out.size(), kSeconds) ||
                !(*channel)->scheduleWriteData(out, kSeconds))
              return false;
            const double end = now() + kSeconds;
            while (heard->ends < 2 && !heard->failed && now() < end)
              zk::ns::RunLoop::current()->runMode(kMode, 0.01);
            back.swap(heard->back);
            return heard->ends == 2 && !heard->failed;
          },
          [channel] {
            (*channel)->removeFromRunLoop(zk::ns::RunLoop::current(), kMode);
            (*channel)->close();
            channel->reset();
          }};
}

Path generic() {
  auto channel = std::make_shared<Ref<ADMGenericDataChannel>>();
  return {[channel](uint16_t port) {
            *channel = ADMGenericDataChannel::initWithServiceInfo(echoService(port), std::string("Echo"));
            return *channel && (*channel)->open();
          },
          [channel](const Bytes& out, Bytes& back) {
            back.clear();
            return (*channel)->writeData(out) == static_cast<int32_t>(out.size()) &&
                   (*channel)->readData(&back, static_cast<int32_t>(out.size()), kSeconds) ==
                       static_cast<int32_t>(out.size());
          },
          [channel] {
            (*channel)->close();
            channel->reset();
          }};
}

// Hears only the ends of the generic channel's asynchronous operations: the
// write's end comes on the transfer's thread, the read's on the run loop.
class GenericEnds : public ADMDataChannelDelegate {
 public:
  bool answersDataChannelOperation(std::string_view selector) const override {
    return selector != "dataChannel:didReadDataBlock:" && selector != "dataChannel:didWriteDataBlock:";
  }
  bool dataChannelDidFinishWriteData(const Ref<ADMGenericDataChannel>&, const Bytes&) override {
    ++writeEnds;
    return true;
  }
  bool dataChannelDidFinishReadData(const Ref<ADMGenericDataChannel>&, const Bytes&) override {
    ++readEnds;
    return true;
  }
  void dataChannelDidReceiveError(const Ref<ADMGenericDataChannel>&, const Value&) override { failed = true; }
  std::atomic<int> writeEnds{0}, readEnds{0};
  std::atomic<bool> failed{false};
};

// One operation at a time: each round writes, waits for the channel to be
// free again, then reads into a buffer shared with the transfer's thread.
Path genericAsynchronous() {
  auto channel = std::make_shared<Ref<ADMGenericDataChannel>>();
  auto heard = std::make_shared<GenericEnds>();
  auto buffer = std::make_shared<Bytes>();
  return {[channel, heard](uint16_t port) {
            *channel = ADMGenericDataChannel::initWithServiceInfo(echoService(port), std::string("Echo"));
            if (!*channel || !(*channel)->open()) return false;
            (*channel)->setDelegate(heard);
            (*channel)->scheduleInRunLoop(zk::ns::RunLoop::current(), kMode);
            return true;
          },
          [channel, heard, buffer](const Bytes& out, Bytes& back) {
            const double end = now() + kSeconds;
            auto wait = [&](const std::atomic<int>& ends) {
              while ((ends == 0 || (*channel)->state() != 0) && !heard->failed && now() < end)
                zk::ns::RunLoop::current()->runMode(kMode, 0.0002);  // the write ends off the loop
              return ends > 0 && !heard->failed;
            };
            heard->writeEnds = heard->readEnds = 0;
            (*channel)->scheduleWriteData(out, kSeconds);
            if (!wait(heard->writeEnds)) return false;
            buffer->swap(back);
            buffer->clear();
            (*channel)->scheduleReadData(buffer, static_cast<int32_t>(out.size()), kSeconds);
            bool ok = wait(heard->readEnds);
            back.swap(*buffer);
            return ok;
          },
          [channel] {
            (*channel)->removeFromRunLoop(zk::ns::RunLoop::current(), kMode);
            (*channel)->close();
            channel->reset();
          }};
}

// Moves `total` bytes in rounds; the seconds taken, or a negative number
// when a round failed or came back wrong.
double move(const std::function<bool(const Bytes&, Bytes&)>& round, size_t total, const Bytes& out) {
  Bytes back;
  back.reserve(out.size());
  const double start = now();
  for (size_t moved = 0; moved < total; moved += out.size()) {
    if (!round(out, back)) return -1;
    if (back != out) return -2;
  }
  return now() - start;
}

// The peer is talking to the connection just made once one byte came back.
bool settle(const std::function<bool(const Bytes&, Bytes&)>& round) {
  Bytes one{0x5A}, back;
  return round(one, back) && back == one;
}

// One plain-loop connection moving `total` bytes in rounds of `out`: its
// seconds (negative on a failure), and the most heap it held above what was
// live before.
double plainRun(uint16_t port, size_t total, const Bytes& out, int64_t* peak) {
  PlainClient client(port);
  auto round = [&](const Bytes& o, Bytes& b) { return client.round(o, b); };
  if (!client.ok() || !settle(round)) return -1;
  const int64_t before = zkbench::LiveHeapBytes();
  zkbench::ResetHeapPeak();
  double s = move(round, total, out);
  *peak = std::max(*peak, zkbench::PeakHeapBytes() - before);
  return s;
}

// The plain loop alone, in rounds (argument 1) or in one round of the whole
// amount (argument 0). In one round the peer holds most of the amount while
// the client still sends, so that one's memory grows with the amount by
// design; its time should grow in proportion ("ms_per_MiB" the same for 16
// and 64): a peer that copied what it holds on every send would not.
void BM_EchoPlain(benchmark::State& state) {
  if (!setUpCore()) return state.SkipWithError("no scratch Core bundle");
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  EchoPeer peer;
  if (!peer.start()) return state.SkipWithError("no echo peer");
  const Bytes out = pattern(state.range(1) ? kRound : total, 0);
  double seconds = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    double s = plainRun(peer.port(), total, out, &peak);
    if (s < 0) return state.SkipWithError("plain loop failed");
    state.SetIterationTime(s);
    seconds += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["ms_per_MiB"] = seconds * 1000 / double(state.iterations() * state.range(0));
  if (zkbench::HeapCounted()) state.counters["peak_heap_MiB"] = double(peak) / double(1 << 20);
}

// The path's own time is the iteration's; the plain loop runs right before
// it in each iteration, over the same peer.
void measurePath(benchmark::State& state, Path path) {
  if (!setUpCore()) return state.SkipWithError("no scratch Core bundle");
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  EchoPeer peer;
  if (!peer.start()) return state.SkipWithError("no echo peer");
  const Bytes out = pattern(kRound, 7);
  double plainSeconds = 0, pathSeconds = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t plainPeak = 0;
    const double plain = plainRun(peer.port(), total, out, &plainPeak);
    if (plain < 0) return state.SkipWithError("plain loop failed");
    plainSeconds += plain;
    if (!path.open(peer.port()) || !settle(path.round)) return state.SkipWithError("the channel did not open");
    const int64_t before = zkbench::LiveHeapBytes();
    zkbench::ResetHeapPeak();
    double s = move(path.round, total, out);
    peak = std::max(peak, zkbench::PeakHeapBytes() - before);
    path.close();
    if (s < 0) return state.SkipWithError(s == -1 ? "a round failed" : "a round came back wrong");
    state.SetIterationTime(s);
    pathSeconds += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["vs_plain"] = plainSeconds > 0 ? pathSeconds / plainSeconds : 0;
  state.counters["plain_MiB_per_s"] = plainSeconds > 0 ? double(state.iterations() * state.range(0)) / plainSeconds : 0;
  if (zkbench::HeapCounted()) state.counters["peak_heap_MiB"] = double(peak) / double(1 << 20);
}

void BM_EchoDuplexBlocking(benchmark::State& state) { measurePath(state, duplexBlocking()); }
void BM_EchoDuplexAsynchronous(benchmark::State& state) { measurePath(state, duplexAsynchronous()); }
void BM_EchoGeneric(benchmark::State& state) { measurePath(state, generic()); }
void BM_EchoGenericAsynchronous(benchmark::State& state) { measurePath(state, genericAsynchronous()); }

}  // namespace

BENCHMARK(BM_EchoPlain)
    ->ArgNames({"MiB", "rounds"})
    ->ArgsProduct({{16, 64}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_EchoDuplexBlocking)->ArgName("MiB")->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoDuplexAsynchronous)->ArgName("MiB")->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoGeneric)->ArgName("MiB")->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoGenericAsynchronous)
    ->ArgName("MiB")
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_MAIN();
