// The IOKit USB user-client objects: plug-ins, the device interface and the
// interface interface, reached as tables of functions through a pointer to
// the table pointer, so callers write (*dev)->USBDeviceOpen(dev).
//
// Model of a device on the simulated bus:
// - one configuration (or as many as zksim::Device::configurationCount()),
//   current configuration 1 after attach, 0 after ResetDevice;
// - one interface with endpoints 1 bulk IN, 2 bulk OUT, 3 interrupt IN (pipe
//   references 1, 2 and 3 in that order);
// - exclusive open: a device holds at most one open device object; another
//   open answers kIOReturnExclusiveAccess, as does a device whose
//   openDevice() refuses (another client holds it);
// - transfers need the object opened (kIOReturnNotOpen otherwise) and go to
//   the zksim::Device one at a time (each object serialises its calls);
// - bulk IN: device kErrNotResponding gives kIOReturnNotResponding; kErrPipe
//   stalls the pipe (kIOUSBPipeStalled until ClearPipeStall); kErrWouldBlock
//   keeps the read pending, polled on zk::clock, until data comes, the pipe
//   is aborted (kIOReturnAborted) or the read time-out passes
//   (kIOUSBTransactionTimeout);
// - a detached device answers kIOReturnNoDevice.
//
// Every call that reaches the device is recorded in the bus transcript:
// "find" (a match; result 1 when it found a device), "open", "close",
// "control" (SetConfiguration included), "bulkIn", "bulkOut" (setup.index:
// the pipe), "reset", "clearStall", "abort". Results are IOReturn codes.
// Whole scans put every image byte there too: hosts that measure their heap
// lower the limits (zksim::setTranscriptLimits).
#pragma once
#include "IOKitLib.h"

typedef uint32_t ULONG;
typedef void* LPVOID;

// Type and interface ids (compared by address).
struct ZKIOTypeId {
  const char* name;
};
typedef const ZKIOTypeId* CFUUIDRef;
typedef const ZKIOTypeId* REFIID;
extern "C" {
ZKIOKIT_API extern const ZKIOTypeId zkIOUSBDeviceUserClientType;
ZKIOKIT_API extern const ZKIOTypeId zkIOUSBInterfaceUserClientType;
ZKIOKIT_API extern const ZKIOTypeId zkIOCFPlugInInterface;
ZKIOKIT_API extern const ZKIOTypeId zkIOUSBDeviceInterface;
ZKIOKIT_API extern const ZKIOTypeId zkIOUSBInterfaceInterface;
}
#define kIOUSBDeviceUserClientTypeID (&zkIOUSBDeviceUserClientType)
#define kIOUSBInterfaceUserClientTypeID (&zkIOUSBInterfaceUserClientType)
#define kIOCFPlugInInterfaceID (&zkIOCFPlugInInterface)
#define kIOUSBDeviceInterfaceID (&zkIOUSBDeviceInterface)
#define kIOUSBInterfaceInterfaceID (&zkIOUSBInterfaceInterface)
// The platform passes ids through CFUUIDGetUUIDBytes; here they are passed as is.
#define CFUUIDGetUUIDBytes(id) (id)

constexpr uint16_t kIOUSBFindInterfaceDontCare = 0xFFFF;

// Endpoint directions and transfer types (GetPipeProperties).
enum { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
enum { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };

// bmRequestType helpers.
enum { kUSBStandard = 0, kUSBClass = 1, kUSBVendor = 2 };
enum { kUSBDevice = 0, kUSBInterface = 1, kUSBEndpoint = 2 };
#define USBmakebmRequestType(direction, type, recipient) \
  uint8_t((((direction) & 1) << 7) | (((type) & 3) << 5) | ((recipient) & 0x1F))
enum { kUSBRqSetConfig = 9, kUSBRqGetConfig = 8 };

struct IOUSBDevRequest {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  void* pData;
  uint32_t wLenDone;  // out: bytes moved in the data phase
};

struct IOUSBFindInterfaceRequest {
  uint16_t bInterfaceClass;
  uint16_t bInterfaceSubClass;
  uint16_t bInterfaceProtocol;
  uint16_t bAlternateSetting;
};

struct IOCFPlugInInterface {
  void* _reserved;
  // kIOReturnSuccess and a new device or interface object (as asked) in *ppv;
  // kIOReturnUnsupported for an id this plug-in does not serve.
  IOReturn (*QueryInterface)(void* self, REFIID iid, LPVOID* ppv);
  ULONG (*AddRef)(void* self);
  ULONG (*Release)(void* self);
};

struct IOUSBDeviceInterface {
  void* _reserved;
  IOReturn (*QueryInterface)(void* self, REFIID iid, LPVOID* ppv);
  ULONG (*AddRef)(void* self);
  // Drops a reference; the last one closes the device if this object opened it.
  ULONG (*Release)(void* self);
  IOReturn (*USBDeviceOpen)(void* self);
  IOReturn (*USBDeviceClose)(void* self);
  IOReturn (*GetDeviceVendor)(void* self, uint16_t* vendor);
  IOReturn (*GetDeviceProduct)(void* self, uint16_t* product);
  IOReturn (*GetDeviceReleaseNumber)(void* self, uint16_t* release);
  IOReturn (*GetNumberOfConfigurations)(void* self, uint8_t* count);
  IOReturn (*GetConfiguration)(void* self, uint8_t* configNum);
  // Sends SET_CONFIGURATION (0x00, 9, configNum) to the device.
  IOReturn (*SetConfiguration)(void* self, uint8_t configNum);
  // zksim::Device::resetDevice(); the configuration becomes 0.
  IOReturn (*ResetDevice)(void* self);
  // A control request on the default pipe (needs the device open).
  IOReturn (*DeviceRequest)(void* self, IOUSBDevRequest* req);
  // Iterator over the device's interface services (needs the device open).
  IOReturn (*CreateInterfaceIterator)(void* self, IOUSBFindInterfaceRequest* req, io_iterator_t* iter);
};

struct IOUSBInterfaceInterface {
  void* _reserved;
  IOReturn (*QueryInterface)(void* self, REFIID iid, LPVOID* ppv);
  ULONG (*AddRef)(void* self);
  ULONG (*Release)(void* self);
  // Needs the device opened by a device object.
  IOReturn (*USBInterfaceOpen)(void* self);
  IOReturn (*USBInterfaceClose)(void* self);
  IOReturn (*GetInterfaceNumber)(void* self, uint8_t* intfNumber);
  IOReturn (*GetNumEndpoints)(void* self, uint8_t* intfNumEndpoints);
  IOReturn (*GetPipeProperties)(void* self, uint8_t pipeRef, uint8_t* direction, uint8_t* number,
                                uint8_t* transferType, uint16_t* maxPacketSize, uint8_t* interval);
  // kIOReturnSuccess, or kIOUSBPipeStalled while the pipe is stalled.
  IOReturn (*GetPipeStatus)(void* self, uint8_t pipeRef);
  // Ends a pending read on the pipe with kIOReturnAborted (from any thread).
  IOReturn (*AbortPipe)(void* self, uint8_t pipeRef);
  IOReturn (*ResetPipe)(void* self, uint8_t pipeRef);
  IOReturn (*ClearPipeStall)(void* self, uint8_t pipeRef);
  // *size: in the bytes asked, out the bytes read.
  IOReturn (*ReadPipe)(void* self, uint8_t pipeRef, void* buf, uint32_t* size);
  IOReturn (*WritePipe)(void* self, uint8_t pipeRef, void* buf, uint32_t size);
  // pipeRef 0: the default control pipe.
  IOReturn (*ControlRequest)(void* self, uint8_t pipeRef, IOUSBDevRequest* req);
};

extern "C" {

// A plug-in for a device service (kIOUSBDeviceUserClientTypeID) or an
// interface service (kIOUSBInterfaceUserClientTypeID); *score receives 0.
// kIOReturnBadArgument for a wrong type, kIOReturnNoDevice when the device
// is gone.
ZKIOKIT_API kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                            CFUUIDRef interfaceType,
                                                            IOCFPlugInInterface*** theInterface, int32_t* theScore);
ZKIOKIT_API kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface);

// --- Test control (not part of the platform's calls) ---

// Time a pending bulk read waits for data before kIOUSBTransactionTimeout,
// in microseconds of zk::clock (default 5,000,000).
ZKIOKIT_API void zkIOSetReadTimeout(uint64_t micros);
// Objects (services, iterators, plug-ins, device and interface objects) not
// yet released, for leak checks.
ZKIOKIT_API int zkIOLiveObjects();
// Device objects holding their device open.
ZKIOKIT_API int zkIOOpenDevices();

}  // extern "C"
