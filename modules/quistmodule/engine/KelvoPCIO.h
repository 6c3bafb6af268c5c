// The bridge port: the scanner's controller sits behind a USB-to-parallel
// bridge. Every bridge request is a vendor control transfer (request 0x0C,
// the bridge register in wValue); command bytes travel as EPP bytes in
// bypass writes and reads, image and table data through the bulk pipe after
// a bulk-setup header.
#pragma once

#include "KelvoTypes.h"
#include "WinTypes.h"

namespace quist {

// Bridge registers (wValue of the vendor request).
enum : BYTE {
  kBridgeBulkSetup = 0x82,    // the 8-byte bulk-setup header
  kBridgeEppAddress = 0x83,   // one byte: the EPP address
  kBridgeBypassWrite = 0x8F,  // 0 to 8 EPP bytes out
  kBridgeBypassRead = 0x90,   // 1 to 8 EPP bytes in
};

inline constexpr BYTE kEppDataPort = 0x24;
inline constexpr DWORD kBulkOutChunk = 61440;
inline constexpr DWORD kBulkInChunk = 2097152;
inline constexpr DWORD kMaxCommandLength = 0xFFFF;

class CKelvoPCIO {
 public:
  explicit CKelvoPCIO(DWORD* pdwError);
  ~CKelvoPCIO() = default;
  CKelvoPCIO(const CKelvoPCIO&) = delete;
  CKelvoPCIO& operator=(const CKelvoPCIO&) = delete;

  // Opens the device through the binding: 1 opened, 0 refused or failed.
  BOOL PCIO_FindScanner(WORD unused1, WORD unused2, const char* unusedName);
  // 1 closed or already closed; 0 when CloseHandle failed (the port stays open).
  BOOL PCIO_CloseScanner();

  // One device command: frame, parameter or answer bytes in pieces of 8,
  // then the one-byte handshake. 0 without traffic for a length above 0xFFFF.
  BOOL PCIO_ScanWriteCommand(BYTE opcode, BYTE ext, DWORD* length, BYTE* params);
  BOOL PCIO_ScanReadCommand(BYTE opcode, BYTE ext, DWORD* length, BYTE* answer);

  // Chunked bulk transfers, each chunk after the EPP address and its own
  // bulk-setup header. A write that the bundle reports short fails.
  BOOL PCIO_ScanBulkOutTransfer(BYTE* data, DWORD length);
  // A read may come back short: *received (when given) is the count that
  // arrived, which ends the transfer. Nothing at all for a non-zero length
  // fails, as does any chunk the bundle refuses.
  BOOL PCIO_ScanBulkInTransfer(BYTE* data, DWORD length, DWORD* received = nullptr);

  INT PCIO_GetIoInterface() const { return m_nIoInterface; }
  INT IsParallelInterface() const { return 0; }

  // Byte 2 of the bulk-setup header: 0x82 while set (INQUIRY byte 0 bit 7 clear).
  void SetBulkHeader(INT on) { m_bBulkHeader = on; }
  INT BulkHeader() const { return m_bBulkHeader; }
  bool IsOpen() const { return m_hScanner != -1; }

  // The platform code the open tests (5 on this platform).
  static INT GetOSVersion() { return 5; }

 private:
  BOOL UsbWriteCommand(BYTE request, DWORD length, BYTE* data);
  BOOL UsbReadDevice(BYTE request, DWORD length, BYTE* data);
  BOOL GLBypassWrite(DWORD length, BYTE* data) { return UsbWriteCommand(kBridgeBypassWrite, length, data); }
  BOOL GLBypassRead(DWORD length, BYTE* data) { return UsbReadDevice(kBridgeBypassRead, length, data); }
  BOOL GLWriteEPPAddressPort(BYTE address);
  BOOL BulkSetup(BYTE direction, DWORD length);
  BOOL Frame(BYTE type, BYTE opcode, BYTE ext, DWORD length);
  void Fail() {
    if (m_pdwError) *m_pdwError = kStatusTransfer;
  }

  INT m_hScanner = -1;
  INT m_bBulkHeader = 1;
  DWORD* m_pdwError;
  INT m_nIoInterface = 2;
};

}  // namespace quist
