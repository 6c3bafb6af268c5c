// The simulated USB bus: one per process (a shared library), behind the
// access-bundle stand-in. Simulated scanners implement zksim::Device and are
// attached to the bus by tests, or by the access bundle when the host names
// one in ZK_SIM_DEVICE (zkAccess.h).
//
// Every transfer that passes the bus is appended to the transcript, so tests
// can assert exact traffic whatever device model is attached.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define ZKSIM_API __attribute__((visibility("default")))
#else
#define ZKSIM_API
#endif

namespace zksim {

// The 8-byte USB setup packet, as the access bundle receives it.
struct SetupPacket {
  uint8_t requestType;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};
static_assert(sizeof(SetupPacket) == 8);

// Result codes a device (or the bus) answers; 0 is success, anything else is
// the error code the access bundle hands back to its caller.
enum : int {
  kOk = 0,
  kErrNoDevice = 0x2C0,    // nothing attached / not initialised
  kErrPipe = 0x2C1,        // stall / failed request
  kErrTimeout = 0x2C2,
  kErrOverrun = 0x2C3,
  kErrBadArgument = 0x2C4,
  // Used by the IOKit face (IOUSBLib.h):
  kErrExclusive = 0x2C5,       // another client holds the device
  kErrNotResponding = 0x2ED,   // bulk: the device did not answer this time
  kErrWouldBlock = 0x2EE,      // bulk IN: no data yet, the read stays pending
};

class ZKSIM_API Device {
 public:
  virtual ~Device();
  virtual uint16_t vendorId() const = 0;
  virtual uint16_t productId() const = 0;
  // zkUSBInit: 0 when ready; fills the two values the bundle reports.
  virtual int init(uint16_t* first, uint16_t* second);
  // A control transfer. The data phase (setup.length bytes) comes from or
  // goes to `data` as bit 7 of the request type says.
  virtual int control(const SetupPacket& setup, uint8_t* data) = 0;
  // Bulk transfers; *count is in: requested, out: transferred.
  virtual int bulkOut(const uint8_t* data, uint32_t* count);
  virtual int bulkIn(uint8_t* data, uint32_t* count);
  // Button reporting: arm once, then poll (id 0: nothing pressed).
  virtual int armButtons();
  virtual int checkButton(uint16_t* id);
  virtual void resetDevice();
  virtual int finalize();

  // Optional members for the IOKit face; the defaults suit a device that
  // has nothing to say about them.
  // An open by a client: kOk, or kErrExclusive when someone else holds it.
  virtual int openDevice();
  virtual void closeDevice();
  // Number of configurations the device descriptor announces.
  virtual uint8_t configurationCount() const;
  virtual uint16_t releaseNumber() const;
  // Endpoint (1 bulk IN, 2 bulk OUT, 3 interrupt IN) stalled by the device
  // itself; cleared by clearStall (kOk, or an error code of its own).
  virtual bool stalled(uint8_t endpoint) const;
  virtual int clearStall(uint8_t endpoint);
  // The host aborted transfers on the endpoint.
  virtual void abortPipe(uint8_t endpoint);
};

struct TranscriptEntry {
  std::string call;          // "init", "control", "bulkOut", "bulkIn", "arm", "button", "reset", "finalize", "find"
  SetupPacket setup{};       // control only
  std::vector<uint8_t> data; // bytes moved (out: sent; in: received)
  uint32_t requested = 0;    // bulk: requested count
  uint32_t done = 0;         // bulk: transferred count
  uint32_t value = 0;        // find/init/reset: product id; button: id (init data: the two values)
  int result = 0;            // the call's result; find: 1 present, 0 absent
  bool truncated = false;    // data cut to the transcript's byte limit
};

// Bus control.
ZKSIM_API void attach(std::shared_ptr<Device> device);
ZKSIM_API void detachAll();
ZKSIM_API std::shared_ptr<Device> find(uint16_t productId);  // 0: the first attached
ZKSIM_API std::vector<TranscriptEntry> transcript();
ZKSIM_API void clearTranscript();
ZKSIM_API void record(TranscriptEntry entry);
// Devices a host can pick by name (ZK_SIM_DEVICE setting of the stand-in);
// simulator libraries register factories when they load.
using Factory = std::shared_ptr<Device> (*)();
ZKSIM_API void registerFactory(const std::string& name, Factory factory);
ZKSIM_API bool attachByName(const std::string& name);

// --- Additions to the contract above -------------------------------------
//
// Device calls are not serialised by the bus: the bus lock guards only the
// device list, the factories and the transcript. A device reached from two
// threads (velkdriver's scan-data task) locks itself.

// Detaches one device (unplug); false when it was not attached.
ZKSIM_API bool detach(const std::shared_ptr<Device>& device);
ZKSIM_API std::vector<std::shared_ptr<Device>> attached();
// The device the access bundle talks to for a product id: the attached
// device with that id, else the first attached one (the bundle serves any
// scanner of the family; matching is its own business). nullptr when the bus
// is empty.
ZKSIM_API std::shared_ptr<Device> match(uint16_t productId);
ZKSIM_API std::vector<std::string> factoryNames();

// Transcript bounds, so that whole scans do not hold every image byte: at most
// maxEntries entries are kept (the oldest are dropped) and at most
// maxDataBytes of each entry's data (TranscriptEntry::truncated is then set).
// Defaults: 1,000,000 entries, 65,536 bytes. Beyond 32 MiB of data in all,
// the oldest entries keep their header but lose their data (truncated).
ZKSIM_API void setTranscriptLimits(size_t maxEntries, size_t maxDataBytes);
ZKSIM_API size_t transcriptSize();
// Entries recorded since the process started, dropped ones included.
ZKSIM_API uint64_t transcriptTotal();
// Number of kept entries whose call matches.
ZKSIM_API size_t transcriptCount(const std::string& call);

// Simulator settings texts (ZK_SIM_<DEVICE>): entries separated by ',' or
// ';', each name=value, blanks around both trimmed, empty entries skipped.
// Calls apply for each entry in order; false when an entry has no '=' or
// apply refused it.
ZKSIM_API bool forEachSetting(const std::string& text,
                              const std::function<bool(const std::string& name, const std::string& value)>& apply);

// Attach and detach events. A listener runs on the thread that attached or
// detached the device, after the bus has changed and without the bus lock
// held, so it may look at the bus. Attaching gives the device a location id
// (the bus's own numbering, nonzero) that it keeps until it is detached;
// detach listeners still see it. Tokens are nonzero.
using BusListener = std::function<void(const std::shared_ptr<Device>& device, bool attached)>;
ZKSIM_API int addBusListener(BusListener listener);
ZKSIM_API void removeBusListener(int token);
ZKSIM_API uint32_t locationId(const Device* device);  // 0: not attached

}  // namespace zksim
