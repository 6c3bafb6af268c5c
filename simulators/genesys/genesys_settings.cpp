// The settings text (ZK_SIM_GENESYS) and the one device of the process, which
// the "genesys" factory of the simulated bus hands out.
#include <cstdlib>

#include "genesys_impl.h"
#include "zksim_process_device.h"

namespace zksim::genesys {

// --- Settings text ---------------------------------------------------------------------------

namespace {

// Succeeds only if the whole text is a number: "12" passes, "12x" and the empty string are
// refused, and *out is left untouched on failure. The decimal reading is tried first, so "010"
// gives 10, not octal 8.
bool parseNumber(const std::string& v, double* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (!end || *end) {
    // Hexadecimal integers as well.
    long long x = std::strtoll(v.c_str(), &end, 0);
    if (!end || *end) return false;
    d = double(x);
  }
  *out = d;
  return true;
}

// Applies one name=value entry and returns false for an unknown name, a malformed value or one out
// of range. Numeric fields are stored before their range is tested, so after false the caller must
// not count on c and f being unchanged.
bool applyOne(Config& c, Faults& f, const std::string& name, const std::string& value) {
  if (name == "fault.micro") {
    if (value == "normal") f.micro = MicroMode::Normal;
    else if (value == "silent") f.micro = MicroMode::Silent;
    else if (value == "never-ready") f.micro = MicroMode::NeverReady;
    else if (value == "slow") f.micro = MicroMode::Slow;
    else return false;
    return true;
  }
  // Handled before the numeric parse because the value is a path. The document loaded here serves
  // only as a test and is dropped; just the path is kept. An empty value skips the test and
  // selects the built-in chart.
  if (name == "document") {
    // A file that cannot be read is refused here, where the host sees it.
    std::string error;
    if (!value.empty() && !document::Document::load(value, &error)) return false;
    c.document = value;
    return true;
  }
  // All remaining settings are numeric, so text that is no number fails here before its name is
  // even looked at.
  double v = 0;
  if (!parseNumber(value, &v)) return false;
  // Any nonzero number counts as true, so 2 or 0.5 switches a flag on just as 1 does.
  auto b = [&](bool& field) { field = v != 0; return true; };
  // The range is tested on the double, not on the narrowed field: 255 passes, 256 is refused, and
  // 45.9 is stored as 45.
  auto u8 = [&](uint8_t& field) { field = uint8_t(v); return v >= 0 && v <= 255; };
  auto u16 = [&](uint16_t& field) { field = uint16_t(v); return v >= 0 && v <= 65535; };
  // Negative values are accepted here; a setting that must not be negative adds its own test, as
  // shadingOffsetPixels does.
  auto i32 = [&](int32_t& field) { field = int32_t(v); return true; };
  auto u32 = [&](uint32_t& field) { field = uint32_t(v); return v >= 0; };
  if (name == "vendorId") return u16(c.vendorId);
  if (name == "productId") return u16(c.productId);
  if (name == "releaseNumber") return u16(c.releaseNumber);
  if (name == "highSpeed") return b(c.highSpeed);
  if (name == "ccdType") return u8(c.ccdType);
  if (name == "firmwareVersion") return u8(c.firmwareVersion);
  if (name == "copyCount") return u8(c.copyCount);
  if (name == "adapterPresent") return b(c.adapterPresent);
  if (name == "feederPresent") return b(c.feederPresent);
  if (name == "feederPages") { c.feederPages = int(v); return true; }
  if (name == "feederHatchOpen") return b(c.feederHatchOpen);
  if (name == "feederStatus") return u8(c.feederStatus);
  if (name == "feedError") return u8(c.feedError);
  if (name == "ejectError") return u8(c.ejectError);
  if (name == "feederClearWorks") return b(c.feederClearWorks);
  if (name == "pageLengthTenths") return u16(c.pageLengthTenths);
  if (name == "carriageTravel") return i32(c.carriageTravel);
  if (name == "seed") return u32(c.seed);
  if (name == "colourRowSteps") return i32(c.colourRowSteps);
  if (name == "staggerSteps") return i32(c.staggerSteps);
  if (name == "documentLeft") return i32(c.documentLeft);
  if (name == "documentTop") return i32(c.documentTop);
  if (name == "shadingOffsetPixels") return i32(c.shadingOffsetPixels) && v >= 0;
  if (name == "exposureReferenceMicros") { c.exposureReferenceMicros = v; return v >= 0; }
  if (name == "controlCostMicros") return u32(c.controlCostMicros);
  // The floor of 20 keeps the one-twentieth rate of full speed at 1 or more; 19 / 20 in integers
  // would be 0.
  if (name == "bulkBytesPerMilli") return u32(c.bulkBytesPerMilli) && v >= 20;
  if (name == "fault.failRequestAt") { f.failRequestAt = uint64_t(v); return v >= 0; }
  if (name == "fault.failAllFrom") return b(f.failAllFrom);
  if (name == "fault.deadAfterImageBytes") { f.deadAfterImageBytes = uint64_t(v); return v >= 0; }
  if (name == "fault.shortBulkIn") return u32(f.shortBulkIn);
  if (name == "fault.zeroLengthBulkIn") return b(f.zeroLengthBulkIn);
  if (name == "fault.oversizeBulkIn") return u32(f.oversizeBulkIn);
  if (name == "fault.failBulkIn") return b(f.failBulkIn);
  if (name == "fault.failBulkOut") return b(f.failBulkOut);
  if (name == "fault.microSlowPolls") { f.microSlowPolls = int(v); return v >= 0; }
  if (name == "fault.eepromAbsent") return b(f.eepromAbsent);
  if (name == "fault.eepromDoStuckHigh") return b(f.eepromDoStuckHigh);
  if (name == "fault.dmaBusyPolls") { f.dmaBusyPolls = int(v); return v >= 0; }
  if (name == "fault.motorNeverStops") return b(f.motorNeverStops);
  if (name == "fault.homeNeverFound") return b(f.homeNeverFound);
  if (name == "fault.handshakeStuck") return b(f.handshakeStuck);
  if (name == "fault.memoryDropsWrites") return b(f.memoryDropsWrites);
  if (name == "fault.noReadLead") return b(f.noReadLead);
  if (name == "fault.lampDead") return b(f.lampDead);
  if (name == "fault.lampStrength") { f.lampStrength = v; return v >= 0; }
  if (name == "fault.lampNeverSettles") return b(f.lampNeverSettles);
  if (name == "fault.lightBoxDark") return b(f.lightBoxDark);
  if (name == "fault.flatDarkResponse") return b(f.flatDarkResponse);
  if (name == "fault.markAbsent") return b(f.markAbsent);
  if (name == "fault.markRise") { f.markRise = v; return v >= 0; }
  // No sign test, because the default of -1 stands for no cancel and must stay settable.
  if (name == "fault.cancelAtLine") { f.cancelAtLine = int64_t(v); return true; }
  if (name == "fault.buttonHeld") return b(f.buttonHeld);
  return false;
}

}  // namespace

bool applySettings(Config& config, Faults& faults, const std::string& text) {
  return zksim::applyAllSettings(config, faults, text, &applyOne);
}

// --- The process's device ------------------------------------------------------------------

namespace {

using Process = zksim::ProcessDevice<GenesysDevice, Config, Faults>;

// Built on the first call, with thread-safe initialization, and never deleted, so it can be used
// during static initialization and still exists while other statics are destroyed at exit.
Process& process() {
  static auto* p = new Process("ZK_SIM_GENESYS", "zksim_genesys", &applySettings);
  return *p;
}

// The factory needs a function returning the base pointer type; a pointer to shared() would not
// convert, though its result does.
std::shared_ptr<zksim::Device> makeShared() { return shared(); }

const zksim::FactoryAtLoad autoRegister{&registerGenesysFactory};

}  // namespace

// Callers share ownership, so a device obtained here stays alive while they hold it, even after a
// replacement.
std::shared_ptr<GenesysDevice> shared() { return process().get(); }

std::shared_ptr<GenesysDevice> replaceSharedFromEnvironment() { return process().replaceFromEnvironment(); }

std::shared_ptr<GenesysDevice> replaceShared(Config config) { return process().replace(std::move(config)); }

// Registers a function rather than a device, so process() is consulted when the factory is called
// and registering by itself needs no device.
void registerGenesysFactory() { zksim::registerFactory(kFactoryName, &makeShared); }

}  // namespace zksim::genesys
