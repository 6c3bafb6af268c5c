// The settings text (ZK_SIM_KELVO) and the one device of the process, which
// the "kelvo" factory of the simulated bus hands out.
#include <cstdlib>

#include "zksim_kelvo.h"
#include "zksim_process_device.h"

namespace zksim::kelvo {

namespace {

// Base 0 lets the text choose the notation: "0x80" is 128 and "010" is 8. Text after the number is
// refused, and *out is written only on success.
bool parseInt(const std::string& v, long long* out) {
  // strtoll would stop at the terminator of an empty text and look successful with 0, so emptiness
  // needs its own test.
  if (v.empty()) return false;
  char* end = nullptr;
  long long x = std::strtoll(v.c_str(), &end, 0);
  if (!end || *end) return false;
  *out = x;
  return true;
}

// "3300+3300/2900": sheets separated by '+', a back length after '/'.
bool parseStack(const std::string& v, std::vector<Sheet>* out) {
  // Collected apart from *out, so a bad item leaves the caller's stack as it was. "3300+3300/2900"
  // becomes {3300, 0} and {3300, 2900}.
  std::vector<Sheet> sheets;
  size_t at = 0;
  // An empty text gives an empty stack and succeeds. A trailing '+' is accepted because the loop
  // ends there, but "3300++2900" fails on its empty middle item.
  while (at < v.size()) {
    size_t end = v.find('+', at);
    if (end == std::string::npos) end = v.size();
    std::string item = v.substr(at, end - at);
    size_t slash = item.find('/');
    long long front = 0, back = 0;
    // Without a slash, find gives npos and substr takes the whole item as the front length.
    if (!parseInt(item.substr(0, slash), &front) || front <= 0 || front > 65535) return false;
    if (slash != std::string::npos && (!parseInt(item.substr(slash + 1), &back) || back <= 0 || back > 65535))
      return false;
    // A back of 0 can only mean that none was given, as a written 0 is refused; feederLines then
    // uses the front's length.
    sheets.push_back(Sheet{uint32_t(front), uint32_t(back)});
    at = end + 1;
  }
  *out = std::move(sheets);
  return true;
}

// "3/0x80/2"
bool parseSense(const std::string& v, SenseInjection* s) {
  long long k = 0, a = 0, q = 0;
  // A missing first slash passes npos on to p2, so the single test below catches either missing
  // slash. A third slash ends up in the last number and fails there.
  size_t p1 = v.find('/'), p2 = p1 == std::string::npos ? p1 : v.find('/', p1 + 1);
  if (p2 == std::string::npos) return false;
  if (!parseInt(v.substr(0, p1), &k) || !parseInt(v.substr(p1 + 1, p2 - p1 - 1), &a) || !parseInt(v.substr(p2 + 1), &q))
    return false;
  if (k < 0 || k > 255 || a < 0 || a > 255 || q < 0 || q > 255) return false;
  // Only the three code bytes are written. Opcode, position and repeat count have settings of
  // their own, so these may come in any order. "3/0x80/2" gives the same code as kFeederEmpty.
  s->key = uint8_t(k);
  s->asc = uint8_t(a);
  s->ascq = uint8_t(q);
  return true;
}

// Applies one setting and returns false for an unknown name or an unacceptable value. The
// text-valued names have to come before the number parse, which would refuse them.
bool applyOne(Config& c, Faults& f, const std::string& name, const std::string& value) {
  if (name == "model") {
    if (value == "Quist") c.model = Model::Quist;
    else if (value == "Ulbrin") c.model = Model::Ulbrin;
    else if (value == "Vessum") c.model = Model::Vessum;
    else if (value == "Dovrel") c.model = Model::Dovrel;
    else return false;
    return true;
  }
  if (name == "product") { c.product = value; return value.size() <= 16; }
  if (name == "revision") { c.revision = value; return value.size() <= 4; }
  if (name == "stack") return parseStack(value, &c.stack);
  if (name == "fault.sense") return parseSense(value, &f.sense);
  long long v = 0;
  if (!parseInt(value, &v)) return false;
  auto b = [&](bool& field) { field = v != 0; return true; };
  // These helpers store first and check afterwards, so a false result does not mean the field is
  // unchanged: 300 for a byte leaves 44 in it.
  auto u8 = [&](uint8_t& field) { field = uint8_t(v); return v >= 0 && v <= 255; };
  auto u32 = [&](uint32_t& field) { field = uint32_t(v); return v >= 0 && v <= 0xFFFFFFFFll; };
  // Accepts -1 as well as counts from 0 up; settings that have no use for -1 add their own test at
  // the call.
  auto i32 = [&](int& field) { field = int(v); return v >= -1 && v <= 0x7FFFFFFF; };
  // A negative line turns the fault off, as startStream and statusOf skip negative values.
  auto line = [&](int64_t& field) { field = v; return v >= -1; };
  if (name == "adapterPresent") return b(c.adapterPresent);
  if (name == "feederPresent") return b(c.feederPresent);
  if (name == "ccdToshiba") return b(c.ccdToshiba);
  if (name == "bulkHeaderZero") return b(c.bulkHeaderZero);
  if (name == "hatchOpen") return b(c.hatchOpen);
  if (name == "lampWarmupMillis") return u32(c.lampWarmupMillis);
  if (name == "deviceBytesPerLine") return u32(c.deviceBytesPerLine);
  if (name == "lineStatus") return u8(c.lineStatus);
  if (name == "jamStatus") return u8(c.jamStatus);
  if (name == "hatchStatus") return u8(c.hatchStatus);
  if (name == "flatbedEndMark") return b(c.flatbedEndMark);
  if (name == "calibrationByte") return u8(c.calibrationByte);
  if (name == "controlCostMicros") return u32(c.controlCostMicros);
  if (name == "bulkBytesPerMilli") return u32(c.bulkBytesPerMilli);
  if (name == "fault.failRequestAt") { f.failRequestAt = uint64_t(v); return v >= 0; }
  if (name == "fault.failAllFrom") return b(f.failAllFrom);
  if (name == "fault.failBulkIn") return b(f.failBulkIn);
  if (name == "fault.failBulkOut") return b(f.failBulkOut);
  if (name == "fault.shortBulkIn") return u32(f.shortBulkIn);
  if (name == "fault.emptyBulkIn") return b(f.emptyBulkIn);
  if (name == "fault.loseAckAt") { f.loseAckAt = uint64_t(v); return v >= 0; }
  if (name == "fault.loseResponseAt") { f.loseResponseAt = uint64_t(v); return v >= 0; }
  if (name == "fault.neverReady") return b(f.neverReady);
  if (name == "fault.notReadyPolls") return i32(f.notReadyPolls) && v >= 0;
  if (name == "fault.notReadyMillis") return u32(f.notReadyMillis);
  if (name == "fault.lampNeverWarm") return b(f.lampNeverWarm);
  if (name == "fault.lampFailed") return b(f.lampFailed);
  if (name == "fault.startRefused") return b(f.startRefused);
  if (name == "fault.startRefusedTries") return i32(f.startRefusedTries) && v >= 0;
  if (name == "fault.startRefusedMillis") return u32(f.startRefusedMillis);
  if (name == "fault.nvramReadBackWrong") return i32(f.nvramReadBackWrong);
  // Signed, because geometryNow adds it to the line width and it may narrow the line as well as
  // widen it.
  if (name == "fault.dOffset") { f.dOffset = int32_t(v); return v >= -0x7FFFFFFFll && v <= 0x7FFFFFFFll; }
  if (name == "fault.cancelAtLine") return line(f.cancelAtLine);
  if (name == "fault.cancelChannel3Only") return b(f.cancelChannel3Only);
  if (name == "fault.jamAtLine") return line(f.jamAtLine);
  if (name == "fault.hatchAtLine") return line(f.hatchAtLine);
  if (name == "fault.pickFailure") return b(f.pickFailure);
  if (name == "fault.buttonNeverDrains") return b(f.buttonNeverDrains);
  if (name == "fault.absent") return b(f.absent);
  if (name == "fault.senseOpcode") { f.sense.opcode = int(v); return v >= -1 && v <= 255; }
  if (name == "fault.senseAt") { f.sense.nth = uint64_t(v); return v >= 0; }
  if (name == "fault.senseTimes") return i32(f.sense.times);
  return false;
}

}  // namespace

bool applySettings(Config& config, Faults& faults, const std::string& text) {
  return zksim::applyAllSettings(config, faults, text, &applyOne);
}

// --- The process's device ---------------------------------------------------------------

namespace {

using Process = zksim::ProcessDevice<KelvoDevice, Config, Faults>;

// Built on first use, so it works whatever the order of static initialisation. The object is never
// deleted, so no destructor runs at exit while other code may still reach it.
Process& process() {
  static auto* p = new Process("ZK_SIM_KELVO", "zksim_kelvo", &applySettings);
  return *p;
}

// An absent scanner is never attached, so the bundle finds nothing.
std::shared_ptr<zksim::Device> makeShared() {
  // Absence is read anew on each call, so a change made through setFaults counts from the next
  // hand-out.
  auto d = shared();
  if (d->faults().absent) return nullptr;
  return d;
}

// A namespace-scope object, so the factory is registered at load without any call from the
// program.
const zksim::FactoryAtLoad autoRegister{&registerKelvoFactory};

}  // namespace

std::shared_ptr<KelvoDevice> shared() { return process().get(); }

std::shared_ptr<KelvoDevice> replaceSharedFromEnvironment() { return process().replaceFromEnvironment(); }

// Whoever still holds the earlier shared_ptr keeps that device alive and keeps talking to it; only
// a new call to shared() reaches the replacement.
std::shared_ptr<KelvoDevice> replaceShared(Config config) { return process().replace(std::move(config)); }

void registerKelvoFactory() { zksim::registerFactory(kFactoryName, &makeShared); }

}  // namespace zksim::kelvo
