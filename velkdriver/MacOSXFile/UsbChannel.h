// The open USB channel to the scanner, shared by the transport and the
// scan-data task. At most one per process.
#pragma once
#include <atomic>

#include "IOUSBLib.h"
#include "VelkTypes.h"

namespace velkdriver {

struct RTUSB {
  IOUSBDeviceInterface** device = nullptr;
  IOUSBInterfaceInterface** intf = nullptr;
  u8 bulkInPipe = 0;      // first bulk IN pipe (0 = none)
  u8 bulkOutPipe = 0;     // first bulk OUT pipe
  u8 interruptPipe = 0;   // the last interrupt pipe
  u8 buttonStatus = 0;    // 0xFF once open; the button reader is never started
};

// The channel, or nullptr while closed.
extern RTUSB* gpRtUSB;
// 1 after a failing one-byte register read closed and reopened the channel.
extern std::atomic<u8> reopen;

// True while the scan-data task may be using the channel: a failing one-byte
// read must not close it then.
bool ScanTaskHoldsChannel();

}  // namespace velkdriver
