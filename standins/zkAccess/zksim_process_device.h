// What every simulator library keeps the same way: the one device of the
// process, made on first use from the settings text in the simulator's
// environment variable, replaced by tests, and handed out by the factory the
// library registers with the bus when it loads (so the device's state
// survives detach and re-attach); and a settings text applied all or nothing.
//
// Header only: each simulator is a shared library with hidden symbols, so
// every library has a device of its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "zksim_usb.h"

namespace zksim {

// Applies a settings text (forEachSetting) to a configuration and its fault
// switches, each entry through applyOne(config, faults, name, value). False,
// with both left as they were, when an entry has no '=' or is refused.
template <class Config, class Faults, class ApplyOne>
bool applyAllSettings(Config& config, Faults& faults, const std::string& text, ApplyOne applyOne) {
  Config c = config;
  Faults f = faults;
  if (!forEachSetting(text, [&](const std::string& name, const std::string& value) {
        return applyOne(c, f, name, value);
      }))
    return false;
  config = c;
  faults = f;
  return true;
}

// The process's device of one simulator: Device is made from a Config and
// takes its Faults by setFaults. Thread-safe; a library keeps one, made on
// first use and never destroyed, so that it outlives every static object that
// might still reach the bus at exit.
template <class Device, class Config, class Faults>
class ProcessDevice {
 public:
  using ApplySettings = bool (*)(Config& config, Faults& faults, const std::string& text);

  // variable: the environment variable holding the settings text
  // ("ZK_SIM_KELVO"); library: the name that starts the warning about a
  // text that does not parse.
  ProcessDevice(const char* variable, const char* library, ApplySettings apply)
      : variable_(variable), library_(library), apply_(apply) {}
  ProcessDevice(const ProcessDevice&) = delete;
  ProcessDevice& operator=(const ProcessDevice&) = delete;

  // The device, made from the environment on first use.
  std::shared_ptr<Device> get() {
    std::lock_guard<std::mutex> g(lock_);
    if (!device_) device_ = fromEnvironment();
    return device_;
  }
  // A fresh device (a different scanner), set up from the environment.
  std::shared_ptr<Device> replaceFromEnvironment() {
    std::lock_guard<std::mutex> g(lock_);
    device_ = fromEnvironment();
    return device_;
  }
  // A fresh device with the given configuration and no fault switched on.
  std::shared_ptr<Device> replace(Config config) {
    std::lock_guard<std::mutex> g(lock_);
    device_ = std::make_shared<Device>(std::move(config));
    return device_;
  }

 private:
  // An unreadable text is reported and ignored: the device is then the
  // default one.
  std::shared_ptr<Device> fromEnvironment() const {
    Config c;
    Faults f;
    const char* text = std::getenv(variable_);
    if (text && *text && !apply_(c, f, text)) {
      std::fprintf(stderr, "%s: ignoring unreadable %s \"%s\"\n", library_, variable_, text);
      c = Config{};
      f = Faults{};
    }
    auto d = std::make_shared<Device>(c);
    d->setFaults(f);
    return d;
  }

  const char* variable_;
  const char* library_;
  ApplySettings apply_;
  std::mutex lock_;
  std::shared_ptr<Device> device_;
};

// Registers a simulator's factory with the bus when its library loads: one
// object at namespace scope in the library, made with the library's register
// function.
struct FactoryAtLoad {
  explicit FactoryAtLoad(void (*registerFactory)()) { registerFactory(); }
};

}  // namespace zksim
