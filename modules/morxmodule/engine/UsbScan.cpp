#include "UsbScan.h"

#include "PollWait.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace morx {

UsbScan::UsbScan() {
  // A missing device shows up as failed requests later.
  OpenScanner();
}

UsbScan::~UsbScan() { CloseScanner(); }

BOOL UsbScan::WriteRegister(BYTE r, BYTE v) {
  char text[48];
  std::snprintf(text, sizeof text, "Mode%2x : Reg%02X = 0x%02X\n", static_cast<unsigned>(m_iIOMode), r, v);
  OutputDebugString(text);
  return WriteRegisterEx(r, v, 0);
}

BOOL UsbScan::WriteRegisterEx(BYTE r, BYTE v, INT mode) {
  if (mode != 0) {
    char text[48];
    std::snprintf(text, sizeof text, "Ex Mode%2x : Reg%02X = 0x%02X\n", static_cast<unsigned>(mode), r, v);
    OutputDebugString(text);
  } else {
    mode = m_iIOMode;
  }
  m_RegImage[r].value = v;
  switch (mode) {
    case kIoImmediate: {
      BYTE pair[2] = {r, v};
      return WriteCommand(kReqRegSelect, 2, pair);
    }
    case kIoBuffered:
      m_Pending[r][0] = v;
      m_Pending[r][1] |= 1;
      return 1;
    case kIoQueued:
      // The queue holds 256 writes. A full queue whose flush failed takes no
      // further entry: the write is refused instead of landing past the end.
      if (m_iQueueCount >= 256 && !FlashRegisterIO()) return 0;
      // A queued write asked for outside queued mode has no flush to empty
      // the queue: once it is full, further writes are refused.
      if (m_iQueueCount >= 256) return 0;
      m_Pending[m_iQueueCount][0] = v;
      m_Pending[m_iQueueCount][1] = r;
      ++m_iQueueCount;
      if (m_iQueueCount >= 256) return FlashRegisterIO();
      return 1;
    default:
      return 1;
  }
}

BOOL UsbScan::WriteTwiRegister(BYTE r, WORD v) {
  if (!WriteRegister(r, static_cast<BYTE>(v >> 8))) return 0;
  return WriteRegister(static_cast<BYTE>(r + 1), static_cast<BYTE>(v));
}

BOOL UsbScan::WriteTriRegister(BYTE r, DWORD v) {
  if (!WriteRegister(r, static_cast<BYTE>(v >> 16))) return 0;
  if (!WriteRegister(static_cast<BYTE>(r + 1), static_cast<BYTE>(v >> 8))) return 0;
  return WriteRegister(static_cast<BYTE>(r + 2), static_cast<BYTE>(v));
}

BOOL UsbScan::WriteMultiRegister(const BYTE* pairs, DWORD n) {
  if (!pairs && n) return 0;
  BOOL result = 1;
  DWORD sent = 0;
  while (sent < n) {
    DWORD piece = n - sent < 64 ? n - sent : 64;
    std::memcpy(m_Staging, pairs + sent, piece);
    result = WriteCommand(kReqRegSelect, static_cast<BYTE>(piece), m_Staging);
    if (!result) return result;
    sent += piece;
  }
  return result;
}

BOOL UsbScan::FlashRegisterIO() {
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[512]);
  if (!work) return 0;
  DWORD n = 0;
  if (m_iIOMode == kIoBuffered) {
    for (int r = 0; r < 256; ++r) {
      if (m_Pending[r][1] & 1) {
        work[n++] = static_cast<BYTE>(r);
        work[n++] = m_Pending[r][0];
      }
    }
    if (n == 0) return 1;
    BOOL ok = WriteMultiRegister(work.get(), n);
    if (ok)
      for (auto& e : m_Pending) e[1] &= static_cast<BYTE>(~1u);
    return ok;
  }
  if (m_iIOMode == kIoQueued) {
    int count = m_iQueueCount > 256 ? 256 : m_iQueueCount;
    for (int i = 0; i < count; ++i) {
      work[n++] = m_Pending[i][1];
      work[n++] = m_Pending[i][0];
    }
    if (n == 0) return 1;
    BOOL ok = WriteMultiRegister(work.get(), n);
    if (ok) m_iQueueCount = 0;
    return ok;
  }
  return 1;
}

BOOL UsbScan::SetIOMode(INT mode) {
  if (m_iIOMode == kIoImmediate) {
    if (mode == kIoBuffered || mode == kIoQueued) {
      std::memset(m_Pending, 0, sizeof m_Pending);
      m_iQueueCount = 0;
      m_iIOMode = mode;
    }
    return 1;
  }
  // Deferred mode: send what is held. A change between the two deferred modes
  // (no caller makes one) flushes first, then starts the new store empty.
  BOOL ok = FlashRegisterIO();
  if (mode == kIoImmediate) {
    m_iIOMode = kIoImmediate;
  } else if (mode != m_iIOMode && (mode == kIoBuffered || mode == kIoQueued)) {
    std::memset(m_Pending, 0, sizeof m_Pending);
    m_iQueueCount = 0;
    m_iIOMode = mode;
  }
  return ok;
}

BOOL UsbScan::ReadRegister(BYTE r, BYTE* out) {
  BYTE sel = r;
  if (!WriteCommand(kReqRegSelect, 1, &sel)) return 0;
  BYTE v = 0;
  if (!ReadCommand(kReqRegRead, 1, &v)) return 0;
  if (out) *out = v;
  return 1;
}

BOOL UsbScan::ReadTwiRegister(BYTE r, WORD* out) {
  BYTE hi = 0, lo = 0;
  if (!ReadRegister(r, &hi) || !ReadRegister(static_cast<BYTE>(r + 1), &lo)) {
    if (out) *out = 0;
    return 0;
  }
  if (out) *out = static_cast<WORD>((hi << 8) | lo);
  return 1;
}

BOOL UsbScan::ReadTriRegister(BYTE r, DWORD* out) {
  BYTE b0 = 0, b1 = 0, b2 = 0;
  if (!ReadRegister(static_cast<BYTE>(r + 2), &b2) || !ReadRegister(static_cast<BYTE>(r + 1), &b1) ||
      !ReadRegister(r, &b0)) {
    if (out) *out = 0;
    return 0;
  }
  if (out) *out = (static_cast<DWORD>(b0) << 16) | (static_cast<DWORD>(b1) << 8) | b2;
  return 1;
}

BOOL UsbScan::ReadTwiBufferedRegister(BYTE r, WORD* out) {
  // Only the buffered store keeps one slot per register; the queue does not.
  if (m_iIOMode != kIoBuffered) return 0;
  BYTE r1 = static_cast<BYTE>(r + 1);
  if (!(m_Pending[r][1] & 1) || !(m_Pending[r1][1] & 1)) return 0;
  if (out) *out = static_cast<WORD>((m_Pending[r][0] << 8) | m_Pending[r1][0]);
  return 1;
}

// Buffer addresses go out as the callers give them: the unit of the address
// registers (bytes or words) is not known, and no single unit places every
// region the engine uses inside the memory without overlap, so nothing here
// scales or checks them.
BOOL UsbScan::SetBufferAddress(WORD a) {
  if (!WriteRegisterEx(0x2A, static_cast<BYTE>(a >> 8), kIoImmediate)) return 0;
  return WriteRegisterEx(0x2B, static_cast<BYTE>(a), kIoImmediate);
}

BOOL UsbScan::SetSRAMAddress(WORD a) {
  if (!WriteRegisterEx(0x5B, static_cast<BYTE>(a >> 8), kIoImmediate)) return 0;
  return WriteRegisterEx(0x5C, static_cast<BYTE>(a), kIoImmediate);
}

BOOL UsbScan::SelectPort(BYTE port) { return WriteCommand(kReqRegSelect, 1, &port); }

// Port 0x45 serves two readers: behind an address write it reads buffer
// memory (ReadBuffer), without one, while scanning, the image stream
// (ReadRawData). The address write is what tells them apart.
BOOL UsbScan::ReadBuffer(WORD a, BYTE* data, DWORD n) {
  if (!SetBufferAddress(a) || !SelectPort(0x45) || !SetupBulkRead(n)) return 0;
  return BulkRead(data, n);
}

BOOL UsbScan::ReadSRAM(WORD a, BYTE* data, DWORD n) {
  if (!SetSRAMAddress(a) || !SelectPort(0x4E) || !SetupBulkRead(n)) return 0;
  return BulkRead(data, n);
}

// The DMA-busy bits are device state: the poll ends at a tick deadline with a
// failure instead of spinning for as long as the device says busy.
BOOL UsbScan::WaitDmaIdle() {
  PollWait wait(kDmaWaitMs);
  bool sawBusy = false;
  for (;;) {
    INT status = 0;
    GetDMAStatus(&status);
    if ((status & 0x0C) == 0) break;
    sawBusy = true;
    if (!wait.Again()) {
      OutputDebugString("WriteBuffer: DMA busy, giving up\n");
      return 0;
    }
  }
  if (sawBusy) Sleep(30);
  return 1;
}

BOOL UsbScan::WriteBuffer(WORD a, const BYTE* data, DWORD n) {
  if (!WaitDmaIdle()) return 0;
  if (!SetBufferAddress(a) || !SelectPort(0x3C)) return 0;
  m_dwBulkPad = PadFor(n, m_dwPacketSize);
  BYTE header[8] = {1, 0, 0x82, 0, 0, 0, 0, 0};
  return BulkWrite(data, n, header);
}

BOOL UsbScan::WriteSRAM(WORD a, const BYTE* data, DWORD n) {
  if (!SetSRAMAddress(a) || !SelectPort(0x28)) return 0;
  m_dwBulkPad = PadFor(n, m_dwPacketSize);
  BYTE header[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  return BulkWrite(data, n, header);
}

BOOL UsbScan::ReadRawData(BYTE* data, DWORD n) {
  if (n == 0) return 0;
  if (!SelectPort(0x45) || !SetupBulkRead(n)) return 0;
  return BulkRead(data, n);
}

BOOL UsbScan::SetExtGPIODir(BYTE b) {
  m_GpioBytes[0] = b;
  return WriteCommand(kReqGpioDir, 1, &b);
}

BOOL UsbScan::WriteExtGPIO(BYTE b) {
  m_GpioBytes[1] = b;
  return WriteCommand(kReqGpioWrite, 1, &b);
}

BOOL UsbScan::ReadExtGPIO(BYTE* out) {
  BYTE* word = reinterpret_cast<BYTE*>(&m_dwGpioRead);
  word[0] = 0;
  BOOL ok = ReadCommand(kReqGpioRead, 1, word);
  if (!ok) word[0] = 0;
  if (out) *out = word[0];
  return ok;
}

BOOL UsbScan::WriteUsbRegister(BYTE r, BYTE v) { return WriteCommand(kReqUsbRegWrite, r, 1, &v); }

BOOL UsbScan::ResetIntPipe() {
  BYTE g = 0;
  ReadExtGPIO(&g);
  BYTE inv = static_cast<BYTE>(~g);
  WriteCommand(kReqGpioWrite, 1, &inv);
  WriteCommand(kReqGpioWrite, 1, &g);
  BYTE arm = 0x10;
  WriteRawCommand(kReqUsbRegWrite, 0x19, 1, &arm);
  BYTE state = 0;
  DevIntrIoCtl(&state, 1);
  return 1;
}

BOOL UsbScan::GetConnectionType(BYTE* out) {
  if (out) *out = static_cast<BYTE>(m_iConnectionType);
  return 1;
}

}  // namespace morx
