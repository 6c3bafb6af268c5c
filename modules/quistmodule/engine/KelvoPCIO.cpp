/*
 * Carries scanner commands and bulk data over the bridge, using the process-wide binding behind
 * DeviceIoControl, WriteFile and ReadFileUSB. A command goes out as an 8-byte frame, then its data
 * in small pieces, then a one-byte handshake in the opposite direction; bulk data goes in large
 * chunks, each announced by a setup header. The port has to be opened first, because the binding
 * refuses transfers until it is initialised. Failed transfers set the shared status slot, whereas
 * arguments refused here return FALSE and leave it untouched.
 */
#include "KelvoPCIO.h"

#include <algorithm>

#include "KelvoUSBint.h"

namespace quist {

namespace {

// The in-length callers have always passed: the block's size on the 32-bit
// original. The binding never checks it.
constexpr DWORD kBlockInLength = 16;

}  // namespace

CKelvoPCIO::CKelvoPCIO(DWORD* pdwError) : m_pdwError(pdwError) {}

BOOL CKelvoPCIO::PCIO_FindScanner(WORD, WORD, const char*) {
  const INT platform = GetOSVersion();
  if (platform == 1 || platform == 4) return FALSE;
  if (!OpenScanner()) return FALSE;
  // Only a marker that the port is open: the device calls get a null handle and reach the scanner
  // through the global binding.
  m_hScanner = 1;
  return TRUE;
}

BOOL CKelvoPCIO::PCIO_CloseScanner() {
  if (m_hScanner == -1) return TRUE;
  // Deletes the binding that the whole process shares, so any other port object loses its device
  // too.
  if (!CloseHandle(nullptr)) return FALSE;
  m_hScanner = -1;
  return TRUE;
}

BOOL CKelvoPCIO::UsbWriteCommand(BYTE request, DWORD length, BYTE* data) {
  IO_BLOCK block{request, length, data, 0};
  DWORD returned = 0;
  if (DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, kBlockInLength, nullptr, 0, &returned, nullptr)) {
    return TRUE;
  }
  Fail();
  return FALSE;
}

BOOL CKelvoPCIO::UsbReadDevice(BYTE request, DWORD length, BYTE* data) {
  IO_BLOCK block{request, length, data, 0};
  DWORD returned = 0;
  // The answer arrives through the block's data pointer; the binding ignores the separate output
  // buffer and its size.
  if (DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, kBlockInLength, data, length, &returned, nullptr)) {
    return TRUE;
  }
  Fail();
  return FALSE;
}

BOOL CKelvoPCIO::GLWriteEPPAddressPort(BYTE address) { return UsbWriteCommand(kBridgeEppAddress, 1, &address); }

BOOL CKelvoPCIO::Frame(BYTE type, BYTE opcode, BYTE ext, DWORD length) {
  // The length goes low byte first: 0x1234 becomes 0x34, 0x12. Two bytes are enough because both
  // callers refuse more than 0xFFFF.
  BYTE frame[8] = {type, 0x04, ext, opcode, 0, 0, static_cast<BYTE>(length), static_cast<BYTE>(length >> 8)};
  return GLBypassWrite(sizeof frame, frame);
}

BOOL CKelvoPCIO::PCIO_ScanWriteCommand(BYTE opcode, BYTE ext, DWORD* length, BYTE* params) {
  const DWORD n = length ? *length : 0;
  if (n > kMaxCommandLength || (n && !params)) return FALSE;
  if (!Frame(0x40, opcode, ext, n)) return FALSE;
  DWORD sent = 0;
  // Strictly greater than 8, so a full last piece is left for the call after the loop: 20 bytes go
  // as 8, 8, 4 and 16 as 8, 8.
  while (n - sent > 8) {
    if (!GLBypassWrite(8, params + sent)) return FALSE;
    sent += 8;
  }
  // The last 1 to 8 bytes; a command without parameters sends an empty piece.
  if (!GLBypassWrite(n - sent, n ? params + sent : nullptr)) return FALSE;
  BYTE ack = 0;
  return GLBypassRead(1, &ack);
}

BOOL CKelvoPCIO::PCIO_ScanReadCommand(BYTE opcode, BYTE ext, DWORD* length, BYTE* answer) {
  const DWORD n = length ? *length : 0;
  if (n > kMaxCommandLength || (n && !answer)) return FALSE;
  if (!Frame(0xC0, opcode, ext, n)) return FALSE;
  DWORD got = 0;
  while (n - got > 8) {
    if (!GLBypassRead(8, answer + got)) return FALSE;
    got += 8;
  }
  if (!GLBypassRead(n - got, n ? answer + got : nullptr)) return FALSE;
  BYTE done = 0;
  // The handshake mirrors the write command: here the host sends the closing byte, a zero.
  return GLBypassWrite(1, &done);
}

BOOL CKelvoPCIO::BulkSetup(BYTE direction, DWORD length) {
  BYTE header[8] = {direction,
                    0,
                    static_cast<BYTE>(m_bBulkHeader ? 0x82 : 0),
                    0,
                    static_cast<BYTE>(length),
                    static_cast<BYTE>(length >> 8),
                    static_cast<BYTE>(length >> 16),
                    static_cast<BYTE>(length >> 24)};
  return UsbWriteCommand(kBridgeBulkSetup, sizeof header, header);
}

BOOL CKelvoPCIO::PCIO_ScanBulkOutTransfer(BYTE* data, DWORD length) {
  if (length && !data) return FALSE;
  GLWriteEPPAddressPort(kEppDataPort);  // its result is not examined
  DWORD sent = 0;
  // Runs at least once, so a zero length still sends a setup header and an empty write. 100000
  // bytes go as 61440 and 38560.
  do {
    const DWORD chunk = std::min(length - sent, kBulkOutChunk);
    if (!BulkSetup(1, chunk)) return FALSE;
    DWORD done = 0;
    // A chunk the device took only in part is a table it does not have.
    if (!WriteFile(nullptr, data ? data + sent : nullptr, chunk, &done, nullptr) || done != chunk) {
      Fail();
      return FALSE;
    }
    sent += chunk;
  } while (sent < length);
  return TRUE;
}

BOOL CKelvoPCIO::PCIO_ScanBulkInTransfer(BYTE* data, DWORD length, DWORD* received) {
  if (received) *received = 0;
  if (length && !data) return FALSE;
  GLWriteEPPAddressPort(kEppDataPort);
  DWORD got = 0;
  do {
    const DWORD chunk = std::min(length - got, kBulkInChunk);
    if (!BulkSetup(0, chunk)) return FALSE;
    DWORD done = 0;
    if (!ReadFileUSB(nullptr, data ? data + got : nullptr, chunk, &done, nullptr)) {
      Fail();
      return FALSE;
    }
    got += done;
    // Updated after each chunk, so if a later chunk fails the caller still learns how many bytes
    // arrived before it.
    if (received) *received = got;
    // A short chunk is the end of what the device has now; nothing at all
    // for a non-zero request would otherwise read as an endless stream of
    // empty buffers.
    if (done < chunk) {
      if (got == 0) {
        Fail();
        return FALSE;
      }
      break;
    }
  } while (got < length);
  return TRUE;
}

}  // namespace quist
