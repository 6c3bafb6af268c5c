// A simulated device with its handlers timed: the CPU it spends answering
// requests and producing the stream, summed over every thread that calls it
// (a driver's transfer task included). A benchmark takes a snapshot before
// and after the part it measures and splits the device's share out of it;
// each timed handler costs about two timer reads (TimerReadSeconds), one
// inside its interval and one outside, which the benchmark takes off.
#pragma once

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
    return Timed([&] { return Device::bulkIn(data, count); });
  }

  HandlerTime time;

 private:
  template <typename F>
  int Timed(F handler) {
    const double start = ThreadCpuSeconds();
    const int rc = handler();
    time.nanos += uint64_t((ThreadCpuSeconds() - start) * 1e9);
    ++time.calls;
    return rc;
  }
};

}  // namespace zkbench
