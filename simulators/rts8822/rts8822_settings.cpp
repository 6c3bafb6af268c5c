// The settings text of the simulated RTS8822 and the one device per process.
#include <cstdlib>
#include <functional>
#include <limits>

#include "rts8822_impl.h"

namespace zksim::rts8822 {

namespace {

// Base 0 lets strtoll read the prefix: "32" and "0x20" both give 32, while "010" is octal and
// gives 8. The whole text must be a number, so "5x" and "" fail. An overflowing number comes back
// clamped to the end of long long, which the callers' narrower ranges then refuse. *out is written
// only on success.
bool parseInt(const std::string& text, long long lo, long long hi, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (!end || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

using Setter = std::function<bool(Config&, Faults&, const std::string&)>;

// The member's own type sets the accepted range: a bool takes 0 or 1, so "usb2=2" is refused, and
// a uint8_t takes 0 to 255. Checking before the cast to T keeps a large value from wrapping into a
// valid-looking one.
template <typename T>
Setter number(T Config::*member) {
  return [member](Config& c, Faults&, const std::string& v) {
    long long n;
    if (!parseInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &n)) return false;
    c.*member = T(n);
    return true;
  };
}

// The counterpart of number() for Faults. Signed counts accept -1, but an unsigned member such as
// notRespondingBytes refuses it.
template <typename T>
Setter fault(T Faults::*member) {
  return [member](Config&, Faults& f, const std::string& v) {
    long long n;
    if (!parseInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &n)) return false;
    f.*member = T(n);
    return true;
  };
}

// Built on the first call and kept for the life of the process. applySettings compares these names
// exactly, case included, so a new Config or Faults member can be set from text only once it has
// an entry here.
const std::vector<std::pair<std::string, Setter>>& setters() {
  static const auto* table = new std::vector<std::pair<std::string, Setter>>{
      {"vendorId", number(&Config::vendorId)},
      {"productId", number(&Config::productId)},
      {"usb2", number(&Config::usb2)},
      {"ccdType", number(&Config::ccdType)},
      {"adapterAttached", number(&Config::adapterAttached)},
      {"modelId", number(&Config::modelId)},
      {"revision", number(&Config::revision)},
      {"lineDistance", number(&Config::lineDistance)},
      {"staggerLines", number(&Config::staggerLines)},
      {"rgbOrder",
       [](Config& c, Faults&, const std::string& v) {
         if (v.size() != 3) return false;
         for (int i = 0; i < 3; ++i) {
           if (v[i] < '1' || v[i] > '3') return false;
           // Digits count from 1, stored channels from 0: "312" becomes {2, 0, 1}. A bad later
           // digit leaves earlier ones written, which is harmless because applySettings passes its
           // working copy.
           c.rgbOrder[i] = uint8_t(v[i] - '1');
         }
         return true;
       }},
      {"motorResolution", number(&Config::motorResolution)},
      {"carriageTravel", number(&Config::carriageTravel)},
      {"lineMicros", number(&Config::lineMicros)},
      {"stepMicros", number(&Config::stepMicros)},
      {"minRunMicros", number(&Config::minRunMicros)},
      {"controlCostMicros", number(&Config::controlCostMicros)},
      {"nvramFormatted", number(&Config::nvramFormatted)},
      {"optical", number(&Config::optical)},
      {"noiseSeed", number(&Config::noiseSeed)},
      {"fault.failControl", fault(&Faults::failControl)},
      {"fault.failOneByteReads", fault(&Faults::failOneByteReads)},
      {"fault.absent", fault(&Faults::absent)},
      {"fault.heldOpens", fault(&Faults::heldOpens)},
      {"fault.bulkNotResponding", fault(&Faults::bulkNotResponding)},
      {"fault.bulkStall", fault(&Faults::bulkStall)},
      {"fault.bulkError", fault(&Faults::bulkError)},
      {"fault.notRespondingBytes", fault(&Faults::notRespondingBytes)},
      {"fault.fifoNeverFills", fault(&Faults::fifoNeverFills)},
      {"fault.ramNeverReady", fault(&Faults::ramNeverReady)},
      {"fault.shadingReadBackDiffers", fault(&Faults::shadingReadBackDiffers)},
      {"fault.homeNeverSet", fault(&Faults::homeNeverSet)},
      {"fault.darkLamp", fault(&Faults::darkLamp)},
      {"fault.neverReady", fault(&Faults::neverReady)},
      {"fault.nvramFailAddress", fault(&Faults::nvramFailAddress)},
      {"fault.buttonHeld", fault(&Faults::buttonHeld)},
      {"fault.nvramFailAddresses",
       [](Config&, Faults& f, const std::string& v) {
         // Addresses separated by ':' ("33:40"); empty clears the list.
         std::vector<int> list;
         size_t pos = 0;
         // For "33:40" the first pass reads 33 and moves pos to 3, the second reads 40 and moves
         // it to 6, past the end. An empty part, as in "33::40", fails in parseInt, but one
         // trailing ':' is accepted.
         while (pos < v.size()) {
           size_t end = v.find(':', pos);
           if (end == std::string::npos) end = v.size();
           long long n;
           if (!parseInt(v.substr(pos, end - pos), 0, kNvramSize - 1, &n)) return false;
           list.push_back(int(n));
           pos = end + 1;
         }
         f.nvramFailAddresses = std::move(list);
         return true;
       }},
      {"fault.offsetIgnored", fault(&Faults::offsetIgnored)},
      {"fault.flatPlaten", fault(&Faults::flatPlaten)},
      {"fault.lampNeverSettles", fault(&Faults::lampNeverSettles)},
      {"fault.weakLamp", fault(&Faults::weakLamp)},
      {"fault.adapterAbsent", fault(&Faults::adapterAbsent)},
  };
  return *table;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  const size_t b = s.find_last_not_of(" \t");
  // With no character other than blanks, a is npos and substr would throw, hence the test.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

struct Shared {
  std::mutex lock;
  std::shared_ptr<Rts8822Device> device;
};

Shared& sharedState() {
  static auto* s = new Shared();  // never destroyed: the bus may hold the device at exit
  return *s;
}

// applySettings changes nothing when it refuses a text, so one bad entry leaves the device with
// all defaults.
std::shared_ptr<Rts8822Device> fromEnvironment() {
  Config config;
  Faults faults;
  if (const char* text = std::getenv("ZK_SIM_RTS8822")) applySettings(config, faults, text);
  auto device = std::make_shared<Rts8822Device>(config);
  device->setFaults(faults);
  return device;
}

std::shared_ptr<zksim::Device> factory() { return shared(); }

}  // namespace

// Entries apply in order to copies, so a later duplicate wins: "usb2=0,usb2=1" ends with 1.
bool applySettings(Config& config, Faults& faults, const std::string& text) {
  Config c = config;
  Faults f = faults;
  size_t pos = 0;
  // pos may equal the size, after a trailing separator or for empty text; that pass sees an empty
  // entry and skips it.
  while (pos <= text.size()) {
    size_t end = text.find_first_of(",;", pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = trim(entry.substr(0, eq));
    const std::string value = trim(entry.substr(eq + 1));
    bool known = false;
    for (const auto& [key, set] : setters()) {
      if (key != name) continue;
      if (!set(c, f, value)) return false;
      known = true;
    }
    if (!known) return false;
  }
  // Reached only when every entry was accepted.
  config = c;
  faults = f;
  return true;
}

std::shared_ptr<Rts8822Device> shared() {
  Shared& s = sharedState();
  // Held while the device is made, so concurrent first callers get the same one. The mutex is not
  // recursive: nothing under fromEnvironment may call shared().
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.device) s.device = fromEnvironment();
  return s.device;
}

// Does not read ZK_SIM_RTS8822. Holders of the previous device keep it alive; only later shared()
// calls see the new one.
std::shared_ptr<Rts8822Device> replaceShared(Config config) {
  Shared& s = sharedState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.device = std::make_shared<Rts8822Device>(std::move(config));
  return s.device;
}

// Registers the function only; the device is made when the factory is first called.
void registerRts8822Factory() { zksim::registerFactory(kFactoryName, factory); }

namespace {
// The bus learns the name as soon as the library is loaded.
const bool kRegistered = (registerRts8822Factory(), true);
}  // namespace

}  // namespace zksim::rts8822
