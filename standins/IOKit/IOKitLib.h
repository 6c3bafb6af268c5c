// The IOKit calls the chip driver makes to find its scanner: services,
// iterators, matching by class and USB ids, and the return codes.
//
// A second face of the simulated USB bus (zksim_usb.h): every attached
// zksim::Device is one "IOUSBDevice" service, and the transfers made through
// the device and interface objects (IOUSBLib.h) land in the bus transcript.
// When a match finds the bus empty and ZK_SIM_DEVICE names a simulator
// (e.g. "rts8822"), that simulator is attached first, as the access bundle
// does.
//
// Implemented in the zkiokit shared library (one registry per process).
#pragma once
#include <cstdint>

#if defined(__GNUC__)
#define ZKIOKIT_API __attribute__((visibility("default")))
#else
#define ZKIOKIT_API
#endif

typedef int32_t kern_return_t;
typedef kern_return_t IOReturn;
typedef uint32_t mach_port_t;
typedef uint32_t io_object_t;  // 0 is "no object"
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;

constexpr mach_port_t kIOMasterPortDefault = 0;
constexpr io_object_t IO_OBJECT_NULL = 0;
constexpr kern_return_t KERN_SUCCESS = 0;

// Return codes (system 0x38 in the top bits, the code in the low ones).
#define ZKIO_ERR(code) (IOReturn(0xE0000000u | uint32_t(code)))
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = ZKIO_ERR(0x2BC);
constexpr IOReturn kIOReturnNoMemory = ZKIO_ERR(0x2BD);
constexpr IOReturn kIOReturnNoResources = ZKIO_ERR(0x2BE);
constexpr IOReturn kIOReturnNoDevice = ZKIO_ERR(0x2C0);
constexpr IOReturn kIOReturnBadArgument = ZKIO_ERR(0x2C2);
constexpr IOReturn kIOReturnExclusiveAccess = ZKIO_ERR(0x2C5);
constexpr IOReturn kIOReturnUnsupported = ZKIO_ERR(0x2C7);
constexpr IOReturn kIOReturnNotOpen = ZKIO_ERR(0x2CD);
constexpr IOReturn kIOReturnTimeout = ZKIO_ERR(0x2D6);
constexpr IOReturn kIOReturnUnderrun = ZKIO_ERR(0x2E7);
constexpr IOReturn kIOReturnOverrun = ZKIO_ERR(0x2E8);
constexpr IOReturn kIOReturnAborted = ZKIO_ERR(0x2EB);
constexpr IOReturn kIOReturnNotResponding = ZKIO_ERR(0x2ED);
// USB family codes (sub-system 1 of the USB family).
constexpr IOReturn kIOUSBPipeStalled = ZKIO_ERR(0x404F);
constexpr IOReturn kIOUSBTransactionTimeout = ZKIO_ERR(0x4051);

constexpr const char* kIOUSBDeviceClassName = "IOUSBDevice";
constexpr const char* kUSBVendorID = "idVendor";
constexpr const char* kUSBProductID = "idProduct";

// A matching dictionary: a class name and numeric properties. Stands in for
// the mutable dictionary the platform uses; only what matching needs.
typedef struct ZKIOMatching* CFMutableDictionaryRef;

extern "C" {

// A new dictionary matching services of the class; nullptr for a null name.
ZKIOKIT_API CFMutableDictionaryRef IOServiceMatching(const char* name);
// Sets a numeric property ("idVendor", "idProduct"); the stand-in's
// replacement for CFDictionarySetValue with a CFNumber.
ZKIOKIT_API void IOMatchingSetNumber(CFMutableDictionaryRef matching, const char* key, int64_t value);
// Releases a dictionary that was not handed to IOServiceGetMatchingServices.
ZKIOKIT_API void IOMatchingRelease(CFMutableDictionaryRef matching);

// Consumes the dictionary. An iterator over the matching services (possibly
// none) and KERN_SUCCESS; kIOReturnBadArgument for a null dictionary or
// iterator pointer.
ZKIOKIT_API kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFMutableDictionaryRef matching,
                                                       io_iterator_t* existing);
// The next object (a new reference the caller releases), or IO_OBJECT_NULL at
// the end and for an object that is no iterator.
ZKIOKIT_API io_object_t IOIteratorNext(io_iterator_t iterator);
// KERN_SUCCESS, or kIOReturnBadArgument for an unknown object.
ZKIOKIT_API kern_return_t IOObjectRelease(io_object_t object);

}  // extern "C"
