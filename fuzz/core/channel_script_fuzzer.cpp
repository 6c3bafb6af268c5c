// A scripted provider under a duplex channel and the generic channel, driven
// by the input: pieces (sizes and final statuses), requests of both kinds,
// opens and closes. Every asynchronous request ends with exactly one finish
// or failure notice, and the bytes delivered equal the bytes served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "provider_doubles.h"

namespace {

using coretest::Piece;
using coretest::ScriptedChannel;

class Counter : public ADMDuplexDataChannelDelegate {
 public:
  void dataChannelDidReadDataBlock(const Ref<ADMDuplexDataChannel>&, const Bytes& d) override { read += d.size(); }
  void dataChannelDidFinishReadData(const Ref<ADMDuplexDataChannel>&) override { ++ends; }
  void dataChannelDidFinishWriteData(const Ref<ADMDuplexDataChannel>&) override { ++ends; }
  void dataChannelDidWriteDataBlockOfLength(const Ref<ADMDuplexDataChannel>&, uint64_t n) override { written += n; }
  void dataChannelDidFailWithError(const Ref<ADMDuplexDataChannel>&, const Value&) override { ++ends; }
  std::atomic<uint64_t> read{0}, written{0};
  std::atomic<int> ends{0};
};

constexpr int16_t kStatuses[] = {0, -14, -25, -12, -21, -53, -200};

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  auto service = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "IP"}, {"serviceName", "Echo"}}));
  service->setDevice(std::make_shared<coretest::NullDevice>());
  auto channel = ScriptedChannel::make(service, std::string("Echo"), 1 + (size ? data[0] % 200 : 0));
  auto counter = std::make_shared<Counter>();
  channel->setDelegate(counter);
  int requests = 0;
  for (size_t i = 1; i + 2 < size; i += 3) {
    uint8_t op = data[i] % 6;
    uint64_t n = data[i + 1];
    int16_t status = kStatuses[data[i + 2] % 7];
    if (!channel->isOpened() && op != 5) {
      channel->open();
      continue;
    }
    coretest::ScriptedProvider* p = channel->scripted;
    switch (op) {
      case 0: {  // a synchronous read of at most n bytes
        p->script({{n / 2, 0}, {n - n / 2, status}});
        Bytes got;
        Value e;
        channel->readDataUpToLength(&got, n ? n : 1, 1.0, &e);
        if (got.size() > (n ? n : 1)) abort();
        break;
      }
      case 1: {  // a synchronous write
        p->script({}, {{n, status}});
        Value e;
        channel->writeData(Bytes(n ? n : 1, 1), 1.0, &e);
        break;
      }
      case 2: case 3: {  // an asynchronous read or write, served in two pieces
        int before = counter->ends;
        uint64_t read0 = counter->read, written0 = counter->written;
        bool isRead = op == 2;
        uint64_t len = n ? n : 1;
        if (isRead)
          p->script({{len / 2, 0}, {len - len / 2, status}});
        else
          p->script({}, {{len / 2, 0}, {len - len / 2, status}});
        bool issued = isRead ? channel->scheduleReadDataOfLength(len, 1.0) : channel->scheduleWriteData(Bytes(len, 2), 1.0);
        ++requests;
        if (!waitFor([&] { return counter->ends == before + 1; })) abort();  // one notice, issued or refused
        if (issued && status == 0) {
          uint64_t moved = isRead ? counter->read - read0 : counter->written - written0;
          if (moved != len) abort();
        }
        break;
      }
      case 4:
        channel->close();
        break;
      default:
        channel->open();
        break;
    }
  }
  channel->close();
  (void)requests;
  return 0;
}
