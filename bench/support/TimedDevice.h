// A simulated device with its handlers timed: the CPU it spends answering
// requests and producing the stream, summed over every thread that calls it
// (a driver's transfer task included). A benchmark takes a snapshot before
// and after the part it measures and splits the device's share out of it;
// each timed handler costs about two timer reads (TimerReadSeconds), one
// inside its interval and one outside, which the benchmark takes off.
// Handlers are timed while `counting` is on (from the start); count(true)
// starts the figures afresh, count(false) stops them.
#pragma once

#include <atomic>

#include "BenchSupport.h"
#include "zksim_usb.h"

namespace zkbench {

template <class Device>
class TimedDevice : public Device {
 public:
  using Device::Device;
  int control(const zksim::SetupPacket& setup, uint8_t* data) override {
    return Timed([&] { return Device::control(setup, data); });
  }
  int bulkOut(const uint8_t* data, uint32_t* count) override {
    return Timed([&] { return Device::bulkOut(data, count); });
  }
  int bulkIn(uint8_t* data, uint32_t* count) override {
    const int rc = Timed([&] { return Device::bulkIn(data, count); });
    if (counting && rc == zksim::kOk) bytesIn += *count;
    return rc;
  }
  void count(bool on) {
    if (on) time.nanos = time.calls = bytesIn = 0;
    counting = on;
  }

  HandlerTime time;
  std::atomic<bool> counting{true};
  std::atomic<uint64_t> bytesIn{0};  // bulk IN bytes moved while counting

 private:
  template <typename F>
  int Timed(F handler) {
    if (!counting) return handler();
    const double start = ThreadCpuSeconds();
    const int rc = handler();
    time.nanos += uint64_t((ThreadCpuSeconds() - start) * 1e9);
    ++time.calls;
    return rc;
  }
};

}  // namespace zkbench
