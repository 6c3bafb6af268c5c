// Plug-ins, device objects and interface objects of the IOKit stand-in: the
// user-client calls forwarded to the zksim::Device behind the service.
#include <cstring>

#include "zkclock.h"
#include "zkiokit_impl.h"

extern "C" {
const ZKIOTypeId zkIOUSBDeviceUserClientType{"IOUSBDeviceUserClientType"};
const ZKIOTypeId zkIOUSBInterfaceUserClientType{"IOUSBInterfaceUserClientType"};
const ZKIOTypeId zkIOCFPlugInInterface{"IOCFPlugInInterface"};
const ZKIOTypeId zkIOUSBDeviceInterface{"IOUSBDeviceInterface"};
const ZKIOTypeId zkIOUSBInterfaceInterface{"IOUSBInterfaceInterface"};
}

namespace zkiokit {
namespace {

// Pipe numbers also index the four-slot arrays in DeviceState. Slot 0 is spare there, as pipe 0
// carries control requests and has no stall or abort handling.
constexpr uint8_t kPipeBulkIn = 1;
constexpr uint8_t kPipeBulkOut = 2;
constexpr uint8_t kPipeInterrupt = 3;
constexpr uint8_t kEndpointCount = 3;
constexpr uint64_t kPendingPollMicros = 1000;

std::atomic<int> g_openDevices{0};

// Every object starts with its table pointer, so the handle callers hold (a
// pointer to that member) is also a pointer to the object.
template <typename Table>
struct Client {
  Client(const Table* t, std::shared_ptr<zksim::Device> d, std::shared_ptr<DeviceState> s)
      : table(t), device(std::move(d)), state(std::move(s)) {}
  const Table* table;
  // Starts at 1 for the reference handed to whoever asked for the object.
  std::atomic<ULONG> refs{1};
  std::shared_ptr<zksim::Device> device;
  std::shared_ptr<DeviceState> state;
  bool forInterface = false;  // plug-ins: which object QueryInterface makes
  // Tells whether this object did the opening, while openedBy and interfaceOpenBy in the shared
  // state tell which object holds the device or interface.
  std::atomic<bool> open{false};
};

using PlugIn = Client<IOCFPlugInInterface>;
using DeviceObject = Client<IOUSBDeviceInterface>;
using InterfaceObject = Client<IOUSBInterfaceInterface>;

template <typename T>
T* self(void* p) {
  return reinterpret_cast<T*>(p);
}

template <typename T>
ULONG addRef(void* p) {
  return ++self<T>(p)->refs;
}

// Dropping the last reference also closes an object that is still open, so its claim in the shared
// state does not outlive it. Close runs before the delete because it still reads the device and
// state members.
template <typename T, typename Close>
ULONG release(void* p, Close close) {
  T* o = self<T>(p);
  ULONG left = --o->refs;
  if (left == 0) {
    if (o->open) close(o);
    delete o;
    countObject(-1);
  }
  return left;
}

// --- transfers shared by device and interface objects ---------------------

IOReturn controlRequest(const std::shared_ptr<zksim::Device>& device, DeviceState& st, IOUSBDevRequest* req) {
  // Shared by device requests, configuration changes and control requests on an interface; those
  // callers check that their object is open. A zero-length request may have a null buffer.
  if (!req) return kIOReturnBadArgument;
  if (req->wLength && !req->pData) return kIOReturnBadArgument;
  req->wLenDone = 0;
  if (!attachedNow(device)) return kIOReturnNoDevice;
  zksim::SetupPacket setup{req->bmRequestType, req->bRequest, req->wValue, req->wIndex, req->wLength};
  auto* data = static_cast<uint8_t*>(req->pData);
  // The top bit of the request type gives the direction: 0x80 reads from the device, while the
  // 0x00 used by devSetConfig writes to it.
  const bool in = (req->bmRequestType & 0x80) != 0;
  zksim::TranscriptEntry e;
  e.setup = setup;
  // Outgoing bytes are copied before the transfer, so the transcript shows them even when the
  // request fails. Incoming bytes are copied after success, when the buffer has been filled.
  if (!in && data) e.data.assign(data, data + req->wLength);
  int rc;
  {
    std::lock_guard<std::mutex> hold(st.io);
    rc = device->control(setup, data);
  }
  IOReturn result = fromDevice(rc);
  if (result == kIOReturnSuccess) {
    // The device call returns a code and no count, so success is reported as the full requested
    // length.
    req->wLenDone = req->wLength;
    if (in && data) e.data.assign(data, data + req->wLength);
  } else if (in) {
    e.data.clear();
  }
  record("control", device, result, std::move(e));
  return result;
}

// Imitates a blocking read by polling the device until it gives data or an error, the pipe is
// aborted, the device is detached or the deadline passes. On entry size is the buffer's capacity,
// on return the number of bytes read.
IOReturn readPipe(const std::shared_ptr<zksim::Device>& device, DeviceState& st, uint8_t pipe, void* buf,
                  uint32_t* size) {
  if (!size || (*size && !buf)) return kIOReturnBadArgument;
  // Kept aside because size is zeroed at once, which makes the early stall return report no data.
  const uint32_t asked = *size;
  *size = 0;
  if (st.stalled[pipe]) return kIOUSBPipeStalled;
  // A counter rather than a flag, so nobody has to reset it and several waiting reads can notice
  // one abort. If it is 4 here and intfAbort makes it 5, the next pass ends with kIOReturnAborted;
  // aborts made before this line have no effect on this read.
  const uint64_t generation = st.abortGeneration[pipe].load();
  const uint64_t deadline = zk::clock::nowMicros() + readTimeoutMicros();
  auto* bytes = static_cast<uint8_t*>(buf);
  IOReturn result;
  uint32_t count = 0;
  for (;;) {
    // Tested on each pass, so unplugging the device ends a read that is already waiting.
    if (!attachedNow(device)) {
      result = kIOReturnNoDevice;
      break;
    }
    if (st.abortGeneration[pipe].load() != generation) {
      result = kIOReturnAborted;
      count = 0;
      break;
    }
    int rc;
    // Set again on each pass because bulkIn takes the capacity and writes back its count through
    // the same variable.
    count = asked;
    {
      // Held for one device call and released before the sleep. Holding it through the wait would
      // block writes, control requests and aborts for up to the whole timeout.
      std::lock_guard<std::mutex> hold(st.io);
      if (pipe == kPipeInterrupt) {
        uint16_t id = 0;
        rc = device->checkButton(&id);
        count = 0;
        // Id 0 means no button was reported, so it is treated as would-block and the polling goes
        // on instead of returning an empty success.
        if (rc == zksim::kOk && id == 0) rc = zksim::kErrWouldBlock;
        if (rc == zksim::kOk && asked) {
          bytes[0] = uint8_t(id);
          count = 1;
        }
      } else {
        rc = device->bulkIn(bytes, &count);
      }
    }
    if (rc != zksim::kErrWouldBlock) {
      result = fromDevice(rc);
      break;
    }
    const uint64_t now = zk::clock::nowMicros();
    // Comes after the device call, so even a timeout of zero gives the device one chance to
    // answer.
    if (now >= deadline) {
      result = kIOUSBTransactionTimeout;
      count = 0;
      break;
    }
    // The last sleep is cut to the time left: with 300 microseconds to go it sleeps 300, not 1000.
    // The subtraction can't wrap because now is below the deadline here.
    zk::clock::sleepMicros(std::min(kPendingPollMicros, deadline - now));
  }
  // The stall sticks: later transfers on this pipe fail at once until clearStall or devReset
  // resets the flag.
  if (result == kIOUSBPipeStalled) st.stalled[pipe] = true;
  if (count > asked) count = asked;  // never report more than the buffer holds
  // A device that stops responding may have delivered part of the data, so that count is kept. For
  // other failures the caller sees zero bytes.
  if (result != kIOReturnSuccess && result != kIOReturnNotResponding) count = 0;
  *size = count;
  zksim::TranscriptEntry e;
  e.requested = asked;
  e.done = count;
  if (bytes) e.data.assign(bytes, bytes + count);
  e.setup.index = pipe;
  record("bulkIn", device, result, std::move(e));
  return result;
}

// Makes one attempt, with no polling or deadline. The caller gets back a code alone; the number of
// bytes the device accepted goes to the transcript.
IOReturn writePipe(const std::shared_ptr<zksim::Device>& device, DeviceState& st, uint8_t pipe, void* buf,
                   uint32_t size) {
  if (size && !buf) return kIOReturnBadArgument;
  if (st.stalled[pipe]) return kIOUSBPipeStalled;
  if (!attachedNow(device)) return kIOReturnNoDevice;
  uint32_t count = size;
  int rc;
  {
    std::lock_guard<std::mutex> hold(st.io);
    rc = device->bulkOut(static_cast<const uint8_t*>(buf), &count);
  }
  IOReturn result = fromDevice(rc);
  if (result == kIOUSBPipeStalled) st.stalled[pipe] = true;
  zksim::TranscriptEntry e;
  e.requested = size;
  // Bounds the copy below to the caller's buffer: if the device reported 600 for a 512-byte write,
  // 512 bytes would be recorded.
  e.done = std::min(count, size);
  if (buf) e.data.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + e.done);
  e.setup.index = pipe;
  record("bulkOut", device, result, std::move(e));
  return result;
}

// --- device objects --------------------------------------------------------

DeviceObject* dev(void* p) { return self<DeviceObject>(p); }

// Reached from devClose and from the last release of an open object. It also drops the interface
// claim, since an interface can be opened only while some device object holds the device.
void closeDevice(DeviceObject* o) {
  o->open = false;
  o->state->openedBy = nullptr;
  o->state->interfaceOpenBy = nullptr;
  g_openDevices--;
  {
    std::lock_guard<std::mutex> hold(o->state->io);
    o->device->closeDevice();
  }
  record("close", o->device, kIOReturnSuccess);
}

// Used in both the device and the interface table. New interfaces come from a plug-in's plugQuery,
// not from these objects.
IOReturn devQuery(void*, REFIID, LPVOID* ppv) {
  if (ppv) *ppv = nullptr;
  return kIOReturnUnsupported;
}

IOReturn devOpen(void* p) {
  DeviceObject* o = dev(p);
  if (!attachedNow(o->device)) return kIOReturnNoDevice;
  const void* none = nullptr;
  // The exchange tests and claims in one step, so of two threads opening the same device just one
  // replaces the null owner with itself. A second open through the same object is refused as well.
  if (o->open || !o->state->openedBy.compare_exchange_strong(none, o)) {
    record("open", o->device, kIOReturnExclusiveAccess);
    return kIOReturnExclusiveAccess;
  }
  int rc;
  {
    std::lock_guard<std::mutex> hold(o->state->io);
    rc = o->device->openDevice();
  }
  IOReturn result = rc == zksim::kOk ? kIOReturnSuccess : fromDevice(rc);
  if (result == kIOReturnSuccess) {
    o->open = true;
    g_openDevices++;
  } else {
    // Gives the claim back after a failed open; otherwise later opens would be refused as
    // exclusive with nobody holding the device.
    o->state->openedBy = nullptr;
  }
  record("open", o->device, result);
  return result;
}

IOReturn devClose(void* p) {
  DeviceObject* o = dev(p);
  if (!o->open) return kIOReturnNotOpen;
  closeDevice(o);
  return kIOReturnSuccess;
}

IOReturn devVendor(void* p, uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = dev(p)->device->vendorId();
  return kIOReturnSuccess;
}

IOReturn devProduct(void* p, uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = dev(p)->device->productId();
  return kIOReturnSuccess;
}

IOReturn devRelease(void* p, uint16_t* v) {
  if (!v) return kIOReturnBadArgument;
  *v = dev(p)->device->releaseNumber();
  return kIOReturnSuccess;
}

IOReturn devConfigCount(void* p, uint8_t* n) {
  if (!n) return kIOReturnBadArgument;
  *n = dev(p)->device->configurationCount();
  return kIOReturnSuccess;
}

// Answers from the shared state without asking the device: 1 at first, 0 after devReset, then
// whatever devSetConfig last set.
IOReturn devGetConfig(void* p, uint8_t* n) {
  if (!n) return kIOReturnBadArgument;
  if (!attachedNow(dev(p)->device)) return kIOReturnNoDevice;
  *n = dev(p)->state->configuration;
  return kIOReturnSuccess;
}

IOReturn devSetConfig(void* p, uint8_t n) {
  DeviceObject* o = dev(p);
  if (!o->open) return kIOReturnNotOpen;
  // The configuration number travels as wValue of an ordinary control request, so the change
  // appears in the transcript as "control". The shared value changes only if the device accepts
  // it.
  IOUSBDevRequest req{0x00, kUSBRqSetConfig, n, 0, 0, nullptr, 0};
  IOReturn result = controlRequest(o->device, *o->state, &req);
  if (result == kIOReturnSuccess) o->state->configuration = n;
  return result;
}

IOReturn devReset(void* p) {
  DeviceObject* o = dev(p);
  if (!o->open) return kIOReturnNotOpen;
  if (!attachedNow(o->device)) return kIOReturnNoDevice;
  {
    std::lock_guard<std::mutex> hold(o->state->io);
    o->device->resetDevice();
  }
  // A reset leaves the device open but unconfigured and with no pipe stalled; devGetConfig reports
  // 0 until a configuration is set again.
  o->state->configuration = 0;
  for (auto& s : o->state->stalled) s = false;
  record("reset", o->device, kIOReturnSuccess);
  return kIOReturnSuccess;
}

IOReturn devRequest(void* p, IOUSBDevRequest* req) {
  DeviceObject* o = dev(p);
  if (!o->open) return kIOReturnNotOpen;
  return controlRequest(o->device, *o->state, req);
}

// The search request is ignored, as there is a single interface to offer. The iterator owns that
// service until IOIteratorNext hands it out.
IOReturn devInterfaces(void* p, IOUSBFindInterfaceRequest*, io_iterator_t* iter) {
  DeviceObject* o = dev(p);
  if (!iter) return kIOReturnBadArgument;
  if (!attachedNow(o->device)) return kIOReturnNoDevice;
  Object it{Kind::Iterator, nullptr, {}, 0};
  it.items.push_back(addObject(Object{Kind::InterfaceService, o->device, {}, 0}));
  *iter = addObject(std::move(it));
  return kIOReturnSuccess;
}

ULONG devReleaseRef(void* p) { return release<DeviceObject>(p, closeDevice); }

// Entries are positional and must follow the field order of the struct. Several share a signature,
// so the compiler would not notice two of them swapped.
const IOUSBDeviceInterface kDeviceTable = {
    nullptr,       devQuery,       addRef<DeviceObject>, devReleaseRef, devOpen,      devClose,
    devVendor,     devProduct,     devRelease,           devConfigCount, devGetConfig, devSetConfig,
    devReset,      devRequest,     devInterfaces,
};

// --- interface objects -----------------------------------------------------

InterfaceObject* intf(void* p) { return self<InterfaceObject>(p); }

void closeInterface(InterfaceObject* o) {
  o->open = false;
  const void* me = o;
  // Clears the claim only if it is still this object's. After a device close has dropped it,
  // another interface object may have claimed the interface, and this late close must leave that
  // claim alone.
  o->state->interfaceOpenBy.compare_exchange_strong(me, nullptr);
}

bool validPipe(uint8_t pipe) { return pipe >= 1 && pipe <= kEndpointCount; }

IOReturn intfOpen(void* p) {
  InterfaceObject* o = intf(p);
  if (!attachedNow(o->device)) return kIOReturnNoDevice;
  // Some device object must hold the device, though it need not be one the caller owns.
  if (!o->state->openedBy.load()) return kIOReturnNotOpen;
  const void* none = nullptr;
  if (o->open || !o->state->interfaceOpenBy.compare_exchange_strong(none, o)) return kIOReturnExclusiveAccess;
  o->open = true;
  return kIOReturnSuccess;
}

IOReturn intfClose(void* p) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  closeInterface(o);
  return kIOReturnSuccess;
}

IOReturn intfNumber(void*, uint8_t* n) {
  if (!n) return kIOReturnBadArgument;
  *n = 0;
  return kIOReturnSuccess;
}

IOReturn intfEndpoints(void*, uint8_t* n) {
  if (!n) return kIOReturnBadArgument;
  *n = kEndpointCount;
  return kIOReturnSuccess;
}

IOReturn intfPipeProperties(void*, uint8_t pipe, uint8_t* direction, uint8_t* number, uint8_t* type,
                            uint16_t* maxPacket, uint8_t* interval) {
  if (!validPipe(pipe)) return kIOReturnBadArgument;
  // Indexed by pipe number, with slot 0 as filler. Pipe 2 gives an outgoing bulk pipe with
  // 512-byte packets and interval 0; pipe 3 gives an incoming interrupt pipe with 1-byte packets
  // and interval 8. Null outputs are skipped.
  static constexpr uint8_t kDirections[] = {0, kUSBIn, kUSBOut, kUSBIn};
  static constexpr uint8_t kTypes[] = {0, kUSBBulk, kUSBBulk, kUSBInterrupt};
  if (direction) *direction = kDirections[pipe];
  if (number) *number = pipe;
  if (type) *type = kTypes[pipe];
  if (maxPacket) *maxPacket = pipe == kPipeInterrupt ? 1 : 512;
  if (interval) *interval = pipe == kPipeInterrupt ? 8 : 0;
  return kIOReturnSuccess;
}

IOReturn intfPipeStatus(void* p, uint8_t pipe) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  if (!validPipe(pipe)) return kIOReturnBadArgument;
  // A stall counts whether it was noticed by an earlier transfer or is reported by the device
  // itself.
  return o->state->stalled[pipe] || o->device->stalled(pipe) ? kIOUSBPipeStalled : kIOReturnSuccess;
}

IOReturn intfAbort(void* p, uint8_t pipe) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  if (!validPipe(pipe)) return kIOReturnBadArgument;
  // Raised before the lock is requested, so a read sleeping between polls can end on its next pass
  // without waiting for abortPipe.
  o->state->abortGeneration[pipe]++;
  {
    std::lock_guard<std::mutex> hold(o->state->io);
    o->device->abortPipe(pipe);
  }
  zksim::TranscriptEntry e;
  e.setup.index = pipe;
  record("abort", o->device, kIOReturnSuccess, std::move(e));
  return kIOReturnSuccess;
}

IOReturn clearStall(InterfaceObject* o, uint8_t pipe) {
  if (!o->open) return kIOReturnNotOpen;
  if (!validPipe(pipe)) return kIOReturnBadArgument;
  o->state->stalled[pipe] = false;
  int rc;
  {
    std::lock_guard<std::mutex> hold(o->state->io);
    rc = o->device->clearStall(pipe);
  }
  IOReturn result = fromDevice(rc);
  zksim::TranscriptEntry e;
  e.setup.index = pipe;
  record("clearStall", o->device, result, std::move(e));
  return result;
}

IOReturn intfResetPipe(void* p, uint8_t pipe) { return clearStall(intf(p), pipe); }
IOReturn intfClearStall(void* p, uint8_t pipe) { return clearStall(intf(p), pipe); }

IOReturn intfRead(void* p, uint8_t pipe, void* buf, uint32_t* size) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  // Checks the direction as well as the range: pipe 2 exists but is for writing, so it is refused
  // here and accepted by intfWrite.
  if (pipe != kPipeBulkIn && pipe != kPipeInterrupt) return kIOReturnBadArgument;
  return readPipe(o->device, *o->state, pipe, buf, size);
}

IOReturn intfWrite(void* p, uint8_t pipe, void* buf, uint32_t size) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  if (pipe != kPipeBulkOut) return kIOReturnBadArgument;
  return writePipe(o->device, *o->state, pipe, buf, size);
}

IOReturn intfControl(void* p, uint8_t pipe, IOUSBDevRequest* req) {
  InterfaceObject* o = intf(p);
  if (!o->open) return kIOReturnNotOpen;
  if (pipe != 0) return kIOReturnBadArgument;
  return controlRequest(o->device, *o->state, req);
}

ULONG intfReleaseRef(void* p) { return release<InterfaceObject>(p, closeInterface); }

const IOUSBInterfaceInterface kInterfaceTable = {
    nullptr,         devQuery,       addRef<InterfaceObject>, intfReleaseRef, intfOpen,
    intfClose,       intfNumber,     intfEndpoints,           intfPipeProperties, intfPipeStatus,
    intfAbort,       intfResetPipe,  intfClearStall,          intfRead,       intfWrite,
    intfControl,
};

// --- plug-ins ----------------------------------------------------------------

IOReturn plugQuery(void* p, REFIID iid, LPVOID* ppv) {
  if (!ppv) return kIOReturnBadArgument;
  *ppv = nullptr;
  PlugIn* plug = self<PlugIn>(p);
  if (!plug->forInterface && iid == kIOUSBDeviceInterfaceID) {
    auto* o = new DeviceObject(&kDeviceTable, plug->device, plug->state);
    countObject(1);
    *ppv = &o->table;
    return kIOReturnSuccess;
  }
  if (plug->forInterface && iid == kIOUSBInterfaceInterfaceID) {
    auto* o = new InterfaceObject(&kInterfaceTable, plug->device, plug->state);
    countObject(1);
    *ppv = &o->table;
    return kIOReturnSuccess;
  }
  return kIOReturnUnsupported;
}

ULONG plugRelease(void* p) {
  // A plug-in is never opened, so there is nothing to close.
  return release<PlugIn>(p, [](PlugIn*) {});
}

const IOCFPlugInInterface kPlugInTable = {nullptr, plugQuery, addRef<PlugIn>, plugRelease};

}  // namespace
}  // namespace zkiokit

using namespace zkiokit;

extern "C" {

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, int32_t* theScore) {
  if (!theInterface) return kIOReturnBadArgument;
  *theInterface = nullptr;
  if (theScore) *theScore = 0;
  auto obj = findObject(service);
  if (!obj || interfaceType != kIOCFPlugInInterfaceID) return kIOReturnBadArgument;
  const bool forInterface = obj->kind == Kind::InterfaceService;
  // The plug-in type must agree with the kind of service. Iterators are refused here because they
  // carry no device to build a plug-in on.
  if ((obj->kind == Kind::DeviceService && pluginType != kIOUSBDeviceUserClientTypeID) ||
      (forInterface && pluginType != kIOUSBInterfaceUserClientTypeID) || obj->kind == Kind::Iterator)
    return kIOReturnBadArgument;
  if (!attachedNow(obj->device)) return kIOReturnNoDevice;
  auto* plug = new PlugIn(&kPlugInTable, obj->device, stateOf(obj->device));
  plug->forInterface = forInterface;
  countObject(1);
  *theInterface = const_cast<IOCFPlugInInterface**>(&plug->table);
  return kIOReturnSuccess;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface) {
  // Drops one reference through the table; the plug-in is deleted when that was the last one.
  if (!interface) return kIOReturnBadArgument;
  (*interface)->Release(interface);
  return kIOReturnSuccess;
}

// Counts device objects that are open; open interfaces are not included.
int zkIOOpenDevices() { return g_openDevices.load(); }

}  // extern "C"
