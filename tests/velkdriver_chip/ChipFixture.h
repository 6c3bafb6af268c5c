// A chip layer on the simulated RTS8822, reached through the IOKit stand-in.
// Each test runs in its own process (one simulator and one channel each).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChipDriver.h"
#include "ScanParameter.h"
#include "zkclock.h"
#include "zksim_rts8822.h"
#include "zksim_usb.h"

namespace velktest {

inline uint32_t scannerId() { return (uint32_t(kZKUsbVendorId) << 16) | kZKRts8822ProductId; }

class ChipFixture : public ::testing::Test {
 protected:
  // Clock mode: manual for single-thread tests, scaled whenever the task runs.
  explicit ChipFixture(bool manualClock = true) : manual_(manualClock) {}

  void SetUp() override {
    if (manual_) zk::clock::setMode(zk::clock::Mode::Manual);
    else zk::clock::setMode(zk::clock::Mode::Scaled, 20.0);
    zksim::detachAll();
    sim = zksim::rts8822::replaceShared(config());
    sim->setFaults(faults());
    zksim::attach(sim);
    zksim::clearTranscript();
  }
  void TearDown() override {
    chip.reset();
    if (sim) {
      EXPECT_EQ(sim->violations(), 0u) << sim->eventText(40);
    }
    zksim::detachAll();
  }
  virtual zksim::rts8822::Config config() const { return {}; }
  virtual zksim::rts8822::Faults faults() const { return {}; }

  // Opens by the device name, as the driver core does.
  velkdriver::u32 open() {
    chip->CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(scannerId())));
    return chip->CdUSBOpenDriver(0, nullptr);
  }

  std::vector<zksim::TranscriptEntry> calls(const std::string& name) const {
    std::vector<zksim::TranscriptEntry> out;
    for (auto& e : zksim::transcript())
      if (e.call == name) out.push_back(e);
    return out;
  }

  // A register image of zeros, as the tests' own host copy.
  static std::unique_ptr<velkdriver::_RTS8822REGISTER> zeroImage() {
    auto r = std::make_unique<velkdriver::_RTS8822REGISTER>();
    std::memset(r.get(), 0, sizeof *r);
    return r;
  }

  std::shared_ptr<zksim::rts8822::Rts8822Device> sim;
  std::unique_ptr<velkdriver::CChipDriver> chip = std::make_unique<velkdriver::CChipDriver>();

 private:
  bool manual_;
};

// The names the profile choice hands to the chip layer for a main profile.
struct ProfileNames {
  std::string main, timings, curves;
  velkdriver::_INI_FILE file{};
  explicit ProfileNames(const char* mainName) : main(mainName) {
    for (int i = 1; i <= 12; ++i) timings += std::string(1, mainName[0]) + "_Timing" + std::to_string(i) + ".ini" + '\0';
    for (int i = 1; i <= 8; ++i) curves += "MotorCurve" + std::to_string(i) + ".ini" + '\0';
    file.MainProfileName = main.data();
    file.TimingFileNames = timings.data();
    file.MotorCurveFileNames = curves.data();
  }
};

}  // namespace velktest
