// A scanner core on the simulated RTS8822, its channel open, with the Sony
// USB 2.0 profile names. Each test runs in its own process.
#pragma once
#include <map>

#include "ChipFixture.h"
#include "FitApi.h"

namespace velktest {

// Forwards to the simulator. It fails the register writes that start at one
// address, as a chip that stalls on that register would, and serves itself
// the few registers outside the simulator's file that the set-up touches
// (0xF8FF, the NVRAM select 0xF902-0xF903, the clock bytes 0xFE39-0xFE3A
// as written), keeping what was written.
class ShimDevice : public zksim::Device {
 public:
  ShimDevice(std::shared_ptr<zksim::rts8822::Rts8822Device> inner, int blockedReg = -1)
      : inner_(inner), reg_(blockedReg) {}
  uint16_t vendorId() const override { return inner_->vendorId(); }
  uint16_t productId() const override { return inner_->productId(); }
  int control(const zksim::SetupPacket& s, uint8_t* data) override {
    const uint8_t command = uint8_t(s.index >> 8);
    const bool regWrite = s.requestType == 0x40 && s.request == 0 && command == 0;
    const bool regRead = s.requestType == 0xC0 && s.request == 0 && command == 1;
    if (blocking && regWrite && int(s.value) == reg_) return zksim::kErrPipe;
    if (regWrite && (s.value == 0xF8FF || s.value == 0xF902 || s.value == 0xFE39)) {
      if (failSelect && s.value == 0xF902) return zksim::kErrPipe;
      for (uint16_t i = 0; i < s.length; ++i) outside[uint16_t(s.value + i)] = data[i];
      if (s.value == 0xF902) nvramSelect.assign(data, data + 2);
      return zksim::kOk;
    }
    if (regRead && s.value == 0xF8FF) {
      std::memset(data, 0, s.length);
      data[0] = outside[0xF8FF];
      return zksim::kOk;
    }
    return inner_->control(s, data);
  }
  int bulkOut(const uint8_t* d, uint32_t* c) override { return inner_->bulkOut(d, c); }
  int bulkIn(uint8_t* d, uint32_t* c) override { return inner_->bulkIn(d, c); }
  void resetDevice() override { inner_->resetDevice(); }
  int openDevice() override { return inner_->openDevice(); }
  void closeDevice() override { inner_->closeDevice(); }
  bool stalled(uint8_t e) const override { return inner_->stalled(e); }
  int clearStall(uint8_t e) override { return inner_->clearStall(e); }
  void abortPipe(uint8_t e) override { inner_->abortPipe(e); }
  bool blocking = true;
  bool failSelect = false;
  std::vector<uint8_t> nvramSelect;
  std::map<uint16_t, uint8_t> outside;

 private:
  std::shared_ptr<zksim::rts8822::Rts8822Device> inner_;
  uint16_t reg_;
};

class FitFixture : public ChipFixture {
 protected:
  explicit FitFixture(bool manualClock = true) : ChipFixture(manualClock) {}
  void SetUp() override {
    ChipFixture::SetUp();
    zksim::detachAll();
    shim = std::make_shared<ShimDevice>(sim, blockedRegister());
    zksim::attach(shim);
    fit = std::make_unique<velkdriver::CFitApi>();
    fit->scanParam.IniFile = names.file;
    fit->usb2 = 1;
    fit->PwmLampLevel = 0;
  }
  void TearDown() override {
    // The fixture's names are its own; names the core chose it frees itself.
    if (fit && fit->scanParam.IniFile.MainProfileName == names.file.MainProfileName)
      fit->scanParam.IniFile = velkdriver::_INI_FILE{};
    fit.reset();
    if (sim)
      for (auto& e : sim->events(zksim::rts8822::EventKind::Violation)) ADD_FAILURE() << zksim::rts8822::describe(e);
    ChipFixture::TearDown();
  }
  velkdriver::u32 openFit() {
    fit->chip.CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(scannerId())));
    return fit->chip.CdUSBOpenDriver(0, nullptr);
  }
  virtual int blockedRegister() const { return -1; }
  std::vector<uint8_t> nv() const { return sim->nvram(); }

  ProfileNames names{"s_RtIniFile.ini"};
  std::unique_ptr<velkdriver::CFitApi> fit;
  std::shared_ptr<ShimDevice> shim;
};

}  // namespace velktest
