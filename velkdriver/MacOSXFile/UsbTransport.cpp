// The chip layer's USB transport over the IOKit USB user client: finding and
// opening the scanner, vendor control requests with retries, the transport
// commands for registers, NVRAM and chip RAM, and the bulk pipes.
//
// Threads: the caller's thread and, during a scan, the scan-data task send
// requests on the same channel; the IOKit objects serialise each call and the
// error latch is atomic. Only the caller's thread opens and closes.
#include <cstring>

#include "ChipDriver.h"
#include "UsbChannel.h"
#include "ZKVendor.h"
#include "zkclock.h"

namespace velkdriver {

// Keeps one open channel record in gpRtUSB and sends every chip access through it, either as
// control requests (USBVendorRequest) or as bulk pieces (USBReadWriteData). USBExecCommand builds
// register, NVRAM and RAM commands from these two, and the button, DMA-reset and open-time checks
// rest on that. The record is filled by openUsbChannel, freed by closeChannel, and may be replaced
// in the middle of a USBVendorRequest when a one-byte read fails, so a pointer to it must not be
// kept across such a call. A failed transfer latches usbError, which the check in CdUSBOpenDriver
// clears.
RTUSB* gpRtUSB = nullptr;
std::atomic<u8> reopen{0};

namespace {

constexpr int kControlAttempts = 8;
// With the one-second sleep between tries, a device held by another client is waited for about 30
// seconds.
constexpr int kOpenAttempts = 30;
constexpr u32 kRegisterPiece = 64;

template <typename T>
void releaseObject(T**& object) {
  // The pointer is taken by reference and nulled, so a second release does nothing and later null
  // tests see the object as gone.
  if (object) (*object)->Release(object);
  object = nullptr;
}

// A device or interface object of a service, through its plug-in.
template <typename T>
T** queryObject(io_service_t service, CFUUIDRef clientType, REFIID interfaceId) {
  IOCFPlugInInterface** plugin = nullptr;
  int32_t score = 0;
  if (IOCreatePlugInInterfaceForService(service, clientType, kIOCFPlugInInterfaceID, &plugin, &score) !=
          kIOReturnSuccess ||
      !plugin)
    return nullptr;
  void* object = nullptr;
  IOReturn rc = (*plugin)->QueryInterface(plugin, interfaceId, &object);
  // The object obtained by QueryInterface carries its own reference, so the plug-in can go at
  // once, whether or not the query succeeded.
  IODestroyPlugInInterface(plugin);
  return rc == kIOReturnSuccess ? static_cast<T**>(object) : nullptr;
}

void openPipes(RTUSB* usb) {
  u8 count = 0;
  if ((*usb->intf)->GetNumEndpoints(usb->intf, &count) != kIOReturnSuccess) return;
  // Pipe references of an interface run from 1 to the endpoint count; pipe 0 is the default
  // control pipe and is not listed. That lets 0 stand for "no pipe" in the record.
  for (u8 pipe = 1; pipe <= count; ++pipe) {
    u8 direction = 0, number = 0, type = 0, interval = 0;
    u16 maxPacket = 0;
    if ((*usb->intf)->GetPipeProperties(usb->intf, pipe, &direction, &number, &type, &maxPacket, &interval) !=
        kIOReturnSuccess)
      continue;
    if (type == kUSBBulk && direction == kUSBIn && !usb->bulkInPipe) usb->bulkInPipe = pipe;
    if (type == kUSBBulk && direction == kUSBOut && !usb->bulkOutPipe) usb->bulkOutPipe = pipe;
    if (type == kUSBInterrupt) usb->interruptPipe = pipe;
  }
}

// Opens the interface; on success it becomes the channel's interface.
bool openInterface(RTUSB* usb, io_service_t service) {
  auto** intf = queryObject<IOUSBInterfaceInterface>(service, kIOUSBInterfaceUserClientTypeID,
                                                     kIOUSBInterfaceInterfaceID);
  if (!intf) return false;
  if ((*intf)->USBInterfaceOpen(intf) != kIOReturnSuccess) {
    // An interface that would not open is released here and leaves the record untouched, so
    // openDevice can go on to the next one.
    releaseObject(intf);
    return false;
  }
  usb->intf = intf;
  openPipes(usb);
  return true;
}

// Opens the device of a service and its interface; the IOKit result of the
// device open (kIOReturnExclusiveAccess while another client holds it).
IOReturn openDevice(RTUSB* usb, io_service_t service) {
  auto** dev = queryObject<IOUSBDeviceInterface>(service, kIOUSBDeviceUserClientTypeID, kIOUSBDeviceInterfaceID);
  if (!dev) return kIOReturnNoDevice;
  IOReturn rc = (*dev)->USBDeviceOpen(dev);
  if (rc != kIOReturnSuccess) {
    releaseObject(dev);
    return rc;
  }
  u8 configurations = 0;
  if ((*dev)->GetNumberOfConfigurations(dev, &configurations) != kIOReturnSuccess || configurations < 1) {
    (*dev)->USBDeviceClose(dev);
    releaseObject(dev);
    return kIOReturnError;
  }
  // The record owns the device from here on. If no interface opens, the device is closed and
  // released through usb->device, which leaves the record empty for the next attempt or the next
  // matching device.
  usb->device = dev;
  IOUSBFindInterfaceRequest any{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
  io_iterator_t it = IO_OBJECT_NULL;
  if ((*dev)->CreateInterfaceIterator(dev, &any, &it) == kIOReturnSuccess) {
    // The loop runs to the end even after an interface has opened, because each service the
    // iterator hands out must be released.
    while (io_service_t s = IOIteratorNext(it)) {
      // The channel keeps one interface: the first that opens.
      if (!usb->intf) openInterface(usb, s);
      IOObjectRelease(s);
    }
    IOObjectRelease(it);
  }
  if (!usb->intf) {
    (*dev)->USBDeviceClose(dev);
    releaseObject(usb->device);
    return kIOReturnError;
  }
  return kIOReturnSuccess;
}

// Returns an iterator that the caller must release, or IO_OBJECT_NULL on failure. Without byIds it
// lists all USB devices and ignores the two ids.
io_iterator_t matchDevices(bool byIds, u16 vendor, u16 product) {
  CFMutableDictionaryRef m = IOServiceMatching(kIOUSBDeviceClassName);
  if (!m) return IO_OBJECT_NULL;
  if (byIds) {
    IOMatchingSetNumber(m, kUSBVendorID, vendor);
    IOMatchingSetNumber(m, kUSBProductID, product);
  }
  io_iterator_t it = IO_OBJECT_NULL;
  // This call consumes the reference to the matching dictionary, even when it fails, so the
  // dictionary must not be released here.
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, m, &it) != KERN_SUCCESS) return IO_OBJECT_NULL;
  return it;
}

// Does nothing when no channel is open, so open and close paths may call it freely. The interface
// is closed before the device that carries it, after pending interrupt transfers are aborted. The
// record is deleted at the end, so no other thread may still be using it.
void closeChannel() {
  RTUSB* usb = gpRtUSB;
  if (!usb) return;
  if (usb->intf) {
    if (usb->interruptPipe) (*usb->intf)->AbortPipe(usb->intf, usb->interruptPipe);
    if ((*usb->intf)->USBInterfaceClose(usb->intf) == kIOReturnSuccess) {
      releaseObject(usb->intf);
      if (usb->device && (*usb->device)->USBDeviceClose(usb->device) == kIOReturnSuccess)
        releaseObject(usb->device);
    }
  } else if (usb->device && (*usb->device)->USBDeviceClose(usb->device) == kIOReturnSuccess) {
    releaseObject(usb->device);
  }
  delete usb;
  gpRtUSB = nullptr;
}

// Finds the scanner by its ids and opens it; the channel record or nullptr.
RTUSB* openUsbChannel(u16 vendor, u16 product) {
  io_iterator_t it = matchDevices(true, vendor, product);
  if (!it) return nullptr;
  auto* usb = new RTUSB{};
  bool found = false;
  while (io_service_t s = IOIteratorNext(it)) {
    // One device per channel: later matches are passed over once one opened.
    for (int attempt = 0; !found && attempt < kOpenAttempts; ++attempt) {
      IOReturn rc = openDevice(usb, s);
      if (rc == kIOReturnSuccess) found = true;
      // Only exclusive access is worth waiting for, since the other client may let go. Success and
      // all other errors leave the retry loop at once.
      if (rc != kIOReturnExclusiveAccess) break;
      zk::clock::sleepMicros(1'000'000);
    }
    IOObjectRelease(s);
  }
  IOObjectRelease(it);
  if (!found) {
    delete usb;
    return nullptr;
  }
  return usb;
}

// Resets the first device with these ids and sets its configuration again;
// any failure ends the reset silently.
void resetScannerDevice(u16 vendor, u16 product) {
  // Lists every USB device and compares the ids read from each device object. The channel must be
  // closed before this runs, because USBDeviceOpen is refused while the channel holds the device.
  io_iterator_t it = matchDevices(false, 0, 0);
  if (!it) return;
  bool done = false;
  while (io_service_t s = IOIteratorNext(it)) {
    if (!done) {
      if (auto** dev = queryObject<IOUSBDeviceInterface>(s, kIOUSBDeviceUserClientTypeID, kIOUSBDeviceInterfaceID)) {
        u16 v = 0, p = 0;
        if ((*dev)->GetDeviceVendor(dev, &v) == kIOReturnSuccess &&
            (*dev)->GetDeviceProduct(dev, &p) == kIOReturnSuccess && v == vendor && p == product) {
          // Set before the device is opened, so a second scanner with the same ids is left alone
          // even if this reset fails.
          done = true;
          if ((*dev)->USBDeviceOpen(dev) == kIOReturnSuccess) {
            // The configuration is read before the reset so that the same value can be set again
            // afterwards. The device is then closed, which lets openUsbChannel open it next.
            u8 config = 0;
            if ((*dev)->GetConfiguration(dev, &config) == kIOReturnSuccess &&
                (*dev)->ResetDevice(dev) == kIOReturnSuccess)
              (*dev)->SetConfiguration(dev, config);
            (*dev)->USBDeviceClose(dev);
          }
        }
        releaseObject(dev);
      }
    }
    IOObjectRelease(s);
  }
  IOObjectRelease(it);
}

}  // namespace

// Direction 1 is a vendor read, 0 a vendor write and 2 a standard request to the device; a higher
// value is ignored and reported as success. For the vendor forms the command goes into the high
// byte of wIndex: command 2 with index 1 gives 0x0201. The request is tried up to eight times, and
// done is written only on success.
u32 CChipDriver::USBVendorRequest(u8 direction, u8 command, u16 value, u16 index, u16 length, u32* done,
                                  u8* data) {
  if (direction > 2) return kStatusOk;
  const bool read = direction == 1;
  const u32 failure = read ? kStatusReadFailed : kStatusWriteFailed;
  const bool oneByte = read && length == 1;
  IOUSBDevRequest req{};
  switch (direction) {
    case 1: req.bmRequestType = 0xC0; req.bRequest = 0; req.wIndex = u16(command << 8 | index); break;
    case 0: req.bmRequestType = 0x40; req.bRequest = 0; req.wIndex = u16(command << 8 | index); break;
    default: req.bmRequestType = 0x00; req.bRequest = command; req.wIndex = index; break;
  }
  req.wValue = value;
  // A one-byte read asks the device for two bytes and hands back the first. The local buffer takes
  // both, so the caller's single byte is not overrun, and done reports 1.
  req.wLength = oneByte ? 2 : length;
  u8 two[2] = {};
  for (int attempt = 0; attempt < kControlAttempts; ++attempt) {
    // Fetched anew on each attempt, because the recovery below deletes the old record and may put
    // a new one in its place.
    RTUSB* usb = gpRtUSB;
    if (!usb || !usb->intf) break;
    req.pData = oneByte ? two : data;
    req.wLenDone = 0;
    IOReturn rc = (*usb->intf)->ControlRequest(usb->intf, 0, &req);
    if (rc == kIOReturnSuccess) {
      if (oneByte) {
        if (data) data[0] = two[0];
        reopen = 0;
        if (done) *done = 1;
      } else if (done) {
        *done = req.wLenDone;
      }
      return kStatusOk;
    }
    // A failing one-byte read resets and reopens the device once per run of
    // failures, but never under the scan-data task, which uses the channel.
    if (oneByte && !reopen && !ScanTaskHoldsChannel()) {
      // Set before the recovery so that further failures in this run only retry. The next one-byte
      // read that succeeds clears it and allows another recovery.
      reopen = 1;
      closeChannel();
      // Without stored ids the device can't be found again, so the request fails and the channel
      // stays closed.
      if (deviceName == 0) break;
      const u16 vendor = u16(deviceName >> 16), product = u16(deviceName);
      resetScannerDevice(vendor, product);
      gpRtUSB = openUsbChannel(vendor, product);
      if (!gpRtUSB) break;
    }
  }
  usbError = 1;
  return failure;
}

// Sends a six-byte block: the address in three bytes, high byte first, then the length in 16-bit
// words, low byte first. Address 0x012345 with 0x1000 bytes gives 01 23 45 00 08 00.
u32 CChipDriver::RamDmaSetup(u16 value, u16 index, u32 address, u32 bytes) {
  const u32 words = bytes / 2;
  u8 block[6] = {u8(address >> 16), u8(address >> 8), u8(address), u8(words), u8(words >> 8), u8(words >> 16)};
  return USBVendorRequest(0, 4, value, index, sizeof block, nullptr, block);
}

u32 CChipDriver::SendFifoSetup(u32 words) { return RamDmaSetup(8, 0, 0, words * 2); }

u32 CChipDriver::SendDmaAbort(u16 dataBytes) {
  u8 zero[2] = {0, 0};
  // The length is capped at two because that is the size of the zero buffer being sent.
  return USBVendorRequest(0, 6, 0, 0, dataBytes > 2 ? 2 : dataBytes, nullptr, zero);
}

u32 CChipDriver::SendSetConfiguration() { return USBVendorRequest(2, kUSBRqSetConfig, 1, 0, 0, nullptr, nullptr); }

u32 CChipDriver::USBExecCommand(u8 command, u32 address, u32 length, u8* data) {
  if (!gpRtUSB) return kStatusNotOpen;
  u32 st = kStatusOk;
  u8 zero = 0;
  switch (command) {
    case 0x20:
    case 0x40:
      st = USBVendorRequest(1, command == 0x20 ? 1 : 2, u16(address), 0, u16(length), nullptr, data);
      break;
    case 0x21:
    case 0x41:
      // Writes go out in pieces of at most 64 bytes, each with its own start address, and stop at
      // the first failure. A length of 150 is sent as 64, 64 and 22 bytes at offsets 0, 64 and
      // 128.
      for (u32 off = 0; off < length && st == kStatusOk; off += kRegisterPiece) {
        const u32 n = length - off < kRegisterPiece ? length - off : kRegisterPiece;
        st = USBVendorRequest(0, command == 0x21 ? 0 : 2, u16(address + off), 0, u16(n), nullptr, data + off);
      }
      break;
    case 0x80:
    case 0x81:
      st = USBVendorRequest(0, 8, 0, command & 1, 1, nullptr, &zero);
      break;
    case 0x08:
    case 0x09:
    case 0x10:
    case 0x11: {
      // The low bit of the command gives the direction: even commands read and odd ones write. The
      // order is fixed as DMA reset, address and length setup, then bulk transfer, and a failed
      // step skips the rest.
      const u16 index = command & 1;
      st = USBVendorRequest(0, 8, 0, 0, 1, nullptr, &zero);  // DMA reset
      if (st == kStatusOk) st = RamDmaSetup(command >= 0x10 ? 4 : 0, index, address, length);
      if (st == kStatusOk) {
        u32 done = 0;
        st = USBReadWriteData(index ? 0 : 1, length, &done, data);
      }
      break;
    }
    default:
      st = kStatusBadCommand;
      break;
  }
  // A latched error overrides the result of this command, so after one failed transfer later
  // commands report failure too, even if they went through, until the latch is cleared.
  return usbError ? u32(kStatusWriteFailed) : st;
}

u32 CChipDriver::CdExecCommand(u8 command, u32 address, u32 length, u8* data) {
  return USBExecCommand(command, address, length, data);
}

// Splits the transfer into pieces of at most maxBulkPiece bytes, which must not be 0. Direction 1
// reads and anything else writes. done starts at 0 and grows with each piece, so it holds the
// partial count after a failure; a zero length succeeds without touching a pipe.
u32 CChipDriver::USBReadWriteData(u8 direction, u32 length, u32* done, u8* data) {
  if (done) *done = 0;
  RTUSB* usb = gpRtUSB;
  if (!usb || !usb->intf) {
    usbError = 1;
    return direction == 1 ? kStatusReadFailed : kStatusWriteFailed;
  }
  u32 moved = 0;
  while (moved < length) {
    const u32 piece = length - moved < maxBulkPiece ? length - moved : maxBulkPiece;
    if (direction == 1) {
      // ReadPipe takes the buffer size in this variable and returns the number of bytes received
      // in it, so it is set again for each piece.
      u32 size = piece;
      IOReturn rc = (*usb->intf)->ReadPipe(usb->intf, usb->bulkInPipe, data + moved, &size);
      if (rc == kIOReturnNotResponding) {
        rc = (*usb->intf)->GetPipeStatus(usb->intf, usb->bulkInPipe);
        if (rc == kIOUSBPipeStalled) rc = (*usb->intf)->ClearPipeStall(usb->intf, usb->bulkInPipe);
      }
      if (rc != kIOReturnSuccess) {
        usbError = 1;
        return kStatusReadFailed;
      }
      // Only what really arrived counts; a piece cut short ends the read.
      moved += size < piece ? size : piece;
      if (done) *done = moved;
      if (size < piece) {
        usbError = 1;
        return kStatusReadFailed;
      }
    } else {
      IOReturn rc = (*usb->intf)->WritePipe(usb->intf, usb->bulkOutPipe, data + moved, piece);
      if (rc != kIOReturnSuccess && rc != kIOReturnNotResponding) {
        usbError = 1;
        return kStatusWriteFailed;
      }
      if ((*usb->intf)->GetPipeStatus(usb->intf, usb->bulkInPipe) == kIOUSBPipeStalled)
        (*usb->intf)->ClearPipeStall(usb->intf, usb->bulkInPipe);
      moved += piece;
      if (done) *done = moved;
    }
  }
  return kStatusOk;
}

u32 CChipDriver::CdSetDeviceName(void* name) {
  // The argument is not a text pointer but two ids packed into its low 32 bits, vendor above
  // product: 0x12345678 stands for vendor 0x1234 and product 0x5678. Zero makes CdUSBOpenDriver
  // use its id list instead.
  deviceName = static_cast<u32>(reinterpret_cast<uintptr_t>(name));
  return kStatusOk;
}

u32 CChipDriver::CdGetDeviceName(char*) { return kStatusOk; }
u32 CChipDriver::CdUSBGetDriverName(char*) { return kStatusOk; }

u32 CChipDriver::CdUSBGetDescription(u16* vendor, u16* product) {
  if (vendor) *vendor = kZKUsbVendorId;
  if (product) *product = kZKRts8822ProductId;
  return kStatusOk;
}

u32 CChipDriver::CdUSBOpenDriver(u8 count, const u32* ids) {
  deviceOpen = 0;
  closeChannel();  // never leak a channel opened before
  // Also proves that the channel answers. The read may close and reopen the channel on failure, so
  // gpRtUSB has to be read again afterwards.
  auto check = [&] {
    // The USB 2.0 check: one byte of 0xFE11.
    usbError = 0;
    u8 speed = 0;
    u32 done = 0;
    const u32 st = USBVendorRequest(1, 1, 0xFE11, 0, 1, &done, &speed);
    if (st != kStatusOk || done != 1) return false;
    usb2 = speed & 1;
    return true;
  };
  // With stored ids only that device is tried, and it is reset before it is opened. Otherwise the
  // listed ids are tried in order without a reset, and the first that opens and answers wins.
  if (deviceName) {
    reopen = 0;
    const u16 vendor = u16(deviceName >> 16), product = u16(deviceName);
    resetScannerDevice(vendor, product);
    gpRtUSB = openUsbChannel(vendor, product);
    if (gpRtUSB && check()) {
      gpRtUSB->buttonStatus = 0xFF;
      deviceOpen = 1;
      SendSetConfiguration();
      return kStatusOk;
    }
    closeChannel();
    return kStatusNotOpen;
  }
  for (u8 i = 0; ids && i < count; ++i) {
    gpRtUSB = openUsbChannel(u16(ids[i] >> 16), u16(ids[i]));
    if (gpRtUSB && check()) {
      gpRtUSB->buttonStatus = 0xFF;
      deviceOpen = 1;
      return kStatusOk;
    }
    closeChannel();
  }
  return kStatusNotOpen;
}

u32 CChipDriver::CdUSBCloseDriver() {
  // The scan-data task reads through the channel: it ends first.
  if (ScanTaskHoldsChannel()) StopGetScanData();
  closeChannel();
  deviceOpen = 0;
  return kStatusOk;
}

u32 CChipDriver::CdSetDeviceHandle(u32 handle) {
  // Zero and 0xFFFFFFFF both mean "no handle": they close the channel and return kStatusNotOpen,
  // even though the close itself went through.
  if (handle != 0 && handle != 0xFFFFFFFFu) {
    deviceHandle = handle;
    handleSet = 1;
    return kStatusOk;
  }
  deviceHandle = 0xFFFFFFFFu;
  handleSet = 0;
  CdUSBCloseDriver();
  return kStatusNotOpen;
}

u32 CChipDriver::CdMacGetButtonStatus() {
  if (!gpRtUSB) return 0;
  u8 b = 0;
  if (USBExecCommand(0x20, 0xE964, 1, &b) != kStatusOk) return 0;
  // Bit 7 of 0xE964 is written back as 0 when found set, before the buttons are read; the other
  // bits keep their values.
  if (b & 0x80) {
    b &= 0x7F;
    USBExecCommand(0x21, 0xE964, 1, &b);
  }
  u8 s = 0;
  if (USBExecCommand(0x20, 0xE96A, 1, &s) != kStatusOk || s == 0) return 0;
  // One button is reported per call, in this order of priority: 0x06 gives 1, because bit 2 is
  // tested before bit 1. The result 0 covers no button, a closed channel and a failed read.
  if (s & 0x04) return 1;
  if (s & 0x08) return 2;
  if (s & 0x02) return 3;
  if (s & 0x01) return 4;
  return 0;
}

u32 CChipDriver::USBWarmResetDMA() {
  u8 v = 0;
  u32 st = USBExecCommand(0x20, 0xE800, 1, &v);
  if (st != kStatusOk) return st;
  // Pulses bit 6 of 0xE800 while keeping the other bits: 0x05 is written as 0x45, then as 0x05. If
  // the first write fails, the second is not sent.
  v |= 0x40;
  st = USBExecCommand(0x21, 0xE800, 1, &v);
  if (st != kStatusOk) return st;
  v &= u8(~0x40);
  return USBExecCommand(0x21, 0xE800, 1, &v);
}

// Stops at the first character that isn't a hex digit: "1F" gives 31, but "0x1F" gives 0 because
// the x ends it. Null or empty text gives 0, and beyond eight significant digits only the last
// eight remain.
u32 CChipDriver::HexToInt(const char* text) {
  u32 v = 0;
  for (; text && *text; ++text) {
    const char c = *text;
    u32 d;
    if (c >= '0' && c <= '9') d = u32(c - '0');
    else if (c >= 'a' && c <= 'f') d = u32(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = u32(c - 'A' + 10);
    else break;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace velkdriver
