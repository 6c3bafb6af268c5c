/*
 * Sends scanner commands and moves bulk data through Win32 device I/O on one handle. ReadCommand
 * and WriteCommand carry register traffic as I/O control calls; bulk data needs a setup command
 * with the byte count before ReadFile or WriteFile moves the bytes. SetupBulkRead announces a
 * whole read, which BulkRead then collects, whereas BulkWrite announces each piece itself.
 * GetConnectionType sets the packet size used for the read padding, so it has to run before
 * SetupBulkRead.
 */
#include "UsbCmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace morx {

BOOL AsyncDeviceIoCtrl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       DWORD* returned) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(event);
  _OVERLAPPED ov{};
  ov.hEvent = event;
  BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, returned, &ov);
  if (!ok && GetLastError() == kErrorIoPending) ok = GetOverlappedResult(device, &ov, returned, FALSE);
  CloseHandle(event);
  return ok;
}

BOOL AsyncReadFile(HANDLE device, LPVOID buffer, DWORD size, DWORD* done) {
  char text[64];
  std::snprintf(text, sizeof text, "  ReadFile %u (%04X) bytes\n", size, size);
  OutputDebugString(text);
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(event);
  _OVERLAPPED ov{};
  ov.hEvent = event;
  BOOL ok = ReadFile(device, buffer, size, done, &ov);
  if (!ok && GetLastError() == kErrorIoPending) ok = GetOverlappedResult(device, &ov, done, FALSE);
  CloseHandle(event);
  OutputDebugString("  Reading over\n");
  return ok;
}

BOOL AsyncWriteFile(HANDLE device, LPCVOID buffer, DWORD size, DWORD* done) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(event);
  _OVERLAPPED ov{};
  ov.hEvent = event;
  BOOL ok = WriteFile(device, buffer, size, done, &ov);
  if (!ok && GetLastError() == kErrorIoPending) ok = GetOverlappedResult(device, &ov, done, FALSE);
  CloseHandle(event);
  return ok;
}

UsbCmd::UsbCmd() : m_hDevice(INVALID_HANDLE_VALUE) {
  m_hControlEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_hBulkEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_hInterruptEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
}

UsbCmd::~UsbCmd() {
  CloseHandle(m_hControlEvent);
  CloseHandle(m_hBulkEvent);
  CloseHandle(m_hInterruptEvent);
}

// The answer arrives in data through the output buffer, so the block carries no data pointer. Each
// read overwrites m_ReadBlock, so reads on one object must not overlap.
BOOL UsbCmd::ReadCommand(BYTE value, BYTE index, BYTE length, BYTE* data) {
  m_ReadBlock = MakeIoBlock(value, length, nullptr, index);
  DWORD returned = 0;
  return AsyncDeviceIoCtrl(m_hDevice, kIoctlReadRegisters, &m_ReadBlock, sizeof m_ReadBlock, data, length,
                           &returned);
}

BOOL UsbCmd::ReadCommand(BYTE value, BYTE length, BYTE* data) { return ReadCommand(value, 0, length, data); }

// Here the block is given the data pointer itself, so the caller's buffer must stay valid
// throughout the call.
BOOL UsbCmd::WriteCommand(BYTE value, BYTE index, BYTE length, BYTE* data) {
  IO_BLOCK block = MakeIoBlock(value, length, data, index);
  DWORD returned = 0;
  return AsyncDeviceIoCtrl(m_hDevice, kIoctlWriteRegisters, &block, sizeof block, nullptr, 0, &returned);
}

BOOL UsbCmd::WriteCommand(BYTE value, BYTE length, BYTE* data) { return WriteCommand(value, 0, length, data); }

BOOL UsbCmd::WriteRawCommand(BYTE value, BYTE index, BYTE length, BYTE* data) {
  return WriteCommand(value, index, length, data);
}

// Has to precede BulkRead, which uses both the pad and the outstanding count set here. The length
// goes out low byte first: 0x12345 becomes 45 23 01 00. With 512-byte packets, a length of 1000
// needs a pad of 24.
BOOL UsbCmd::SetupBulkRead(DWORD length) {
  m_dwBulkPad = PadFor(length, m_dwPacketSize);
  m_dwBulkOutstanding = length;
  BYTE header[8] = {0, 0, 0x82, 0,
                    static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                    static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)};
  return WriteCommand(kReqBulkSetup, 8, header);
}

// The device's byte count is outside input. A count above what was asked is
// an overflow, as the bus stack reports it: the stream is out of step with
// the host, so the transfer fails. A "successful" read of nothing counts as a
// failure too, so that no loop below can spin on it.
BOOL UsbCmd::BulkRead(BYTE* data, DWORD length) {
  if (!m_pBounce) {
    m_pBounce.reset(new (std::nothrow) BYTE[kBulkChunk]);
    if (!m_pBounce) return 0;
  }
  BYTE* p = data;
  DWORD remaining = length;
  BOOL result = 1;
  while (remaining > kBulkChunk) {
    DWORD done = 0;
    result = AsyncReadFile(m_hDevice, p, kBulkChunk, &done);
    if (!result || done > kBulkChunk) return 0;
    if (done == 0) return 0;
    p += done;
    remaining -= done;
    // The outstanding count is unsigned; the min stops it at 0 instead of letting it wrap to a
    // huge value.
    m_dwBulkOutstanding -= std::min(done, m_dwBulkOutstanding);
  }
  while (remaining > 0) {
    DWORD done = 0;
    if (m_dwBulkOutstanding <= kBulkChunk) {
      // Last piece of the announced transfer: tail and pad through the bounce
      // buffer, which never takes more than one chunk.
      DWORD ask = std::min<DWORD>(remaining + m_dwBulkPad, kBulkChunk);
      if (ask < remaining) ask = remaining;
      // The device may fill the pad that rounds the request up to whole
      // packets; those bytes are dropped. More than the request is an
      // overflow.
      result = AsyncReadFile(m_hDevice, m_pBounce.get(), ask, &done);
      if (!result || done > ask) return 0;
      DWORD take = std::min(done, remaining);
      std::memcpy(p, m_pBounce.get(), take);
      done = take;
    } else {
      result = AsyncReadFile(m_hDevice, p, remaining, &done);
      if (!result || done > remaining) return 0;
    }
    if (done == 0) return 0;
    p += done;
    remaining -= done;
    m_dwBulkOutstanding -= std::min(done, m_dwBulkOutstanding);
  }
  return result;
}

// Overwrites bytes 4-7 of the caller's 8-byte header for each piece. A length of two chunks plus
// 10 bytes takes three setup commands; a length of 0 sends none and succeeds.
BOOL UsbCmd::BulkWrite(const BYTE* data, DWORD length, BYTE* header) {
  auto setCount = [header](DWORD n) {
    header[4] = static_cast<BYTE>(n);
    header[5] = static_cast<BYTE>(n >> 8);
    header[6] = static_cast<BYTE>(n >> 16);
    header[7] = static_cast<BYTE>(n >> 24);
  };
  const BYTE* p = data;
  DWORD remaining = length;
  while (remaining > kBulkChunk) {
    setCount(kBulkChunk);
    if (!WriteCommand(kReqBulkSetup, 8, header)) return 0;
    DWORD done = 0;
    if (!AsyncWriteFile(m_hDevice, p, kBulkChunk, &done) || done == 0) return 0;
    p += kBulkChunk;
    remaining -= kBulkChunk;
  }
  if (remaining == 0) return 1;
  setCount(remaining);
  if (!WriteCommand(kReqBulkSetup, 8, header)) return 0;
  // The header announced only the data bytes; the pad comes on top. It is not computed here but
  // taken from m_dwBulkPad as it stands on entry.
  DWORD total = remaining + m_dwBulkPad;
  // Pad bytes go out as zeros, never as whatever the heap held.
  std::unique_ptr<BYTE[]> tail(new (std::nothrow) BYTE[total + 2]());
  DWORD done = 0;
  BOOL ok;
  if (tail) {
    std::memcpy(tail.get(), p, remaining);
    ok = AsyncWriteFile(m_hDevice, tail.get(), total, &done);
  } else {
    ok = AsyncWriteFile(m_hDevice, p, remaining, &done);
  }
  return (ok && done != 0) ? 1 : 0;
}

// Bit 3 set means 64-byte packets, clear means 512. A failed read leaves the stored type, the
// packet size and the caller's variable as they were.
BOOL UsbCmd::GetConnectionType(INT* type) {
  BYTE b = 0;
  if (!ReadCommand(kReqUsbRegRead, 0x00, 1, &b)) return 0;
  if (b & 0x08) {
    m_iConnectionType = 1;
    m_dwPacketSize = 64;
  } else {
    m_iConnectionType = 2;
    m_dwPacketSize = 512;
  }
  if (type) *type = m_iConnectionType;
  return 1;
}

WORD UsbCmd::GetDeviceFeatures() {
  WORD record[4] = {};  // vendor, product, release, spare
  WORD out[4] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(m_hDevice, kIoctlGetDeviceDescriptor, record, sizeof record, out, sizeof out, &returned,
                       nullptr))
    return 0;
  INT type = 0;
  // Called for its side effect of setting the packet size; the type itself is not used here.
  if (!GetConnectionType(&type)) return 0;
  return record[2];
}

// A failed read also stores 0, so the status means something only when the return value is
// non-zero.
BOOL UsbCmd::GetDMAStatus(INT* status) {
  BYTE b = 0;
  BOOL ok = ReadCommand(kReqUsbRegRead, 0x18, 1, &b);
  if (status) *status = ok ? b : 0;
  return ok;
}

// The return value is 1 even when the wait fails; callers recognise a failure by the zeroed first
// byte. The rest of the buffer is not cleared. A null or empty buffer returns at once and leaves
// m_dwInterruptReceived unchanged.
BOOL UsbCmd::DevIntrIoCtl(BYTE* out, DWORD length) {
  if (!out || length == 0) return 1;
  DWORD returned = 0;
  BOOL ok = AsyncDeviceIoCtrl(m_hDevice, kIoctlWaitOnDeviceEvent, nullptr, 0, out, length, &returned);
  if (!ok) out[0] = 0;
  m_dwInterruptReceived = returned;
  return 1;
}

}  // namespace morx
