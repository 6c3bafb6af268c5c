// Lowest layer of the Genesys engine: the controller's vendor requests and its
// bulk transfers, spoken through the Win32-style device-I/O functions only.
#pragma once

#include <memory>

#include "EngineIo.h"

namespace morx {

// Bulk data moves in pieces of this size: a multiple of both packet sizes, so
// only the last piece of a transfer carries pad bytes.
inline constexpr DWORD kBulkChunk = 61440;

// Vendor request values.
enum : BYTE {
  kReqBulkSetup = 0x82,
  kReqRegSelect = 0x83,  // one byte: select; pairs: register writes
  kReqRegRead = 0x84,
  kReqGpioDir = 0x89,
  kReqGpioRead = 0x8A,
  kReqGpioWrite = 0x8B,
  kReqUsbRegWrite = 0x8C,
  kReqUsbRegRead = 0x8E,
};

// One overlapped call each; every transfer completes synchronously here, so a
// pending answer just takes GetOverlappedResult.
BOOL AsyncDeviceIoCtrl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       DWORD* returned);
BOOL AsyncReadFile(HANDLE device, LPVOID buffer, DWORD size, DWORD* done);
BOOL AsyncWriteFile(HANDLE device, LPCVOID buffer, DWORD size, DWORD* done);

class UsbCmd {
 public:
  UsbCmd();
  virtual ~UsbCmd();
  UsbCmd(const UsbCmd&) = delete;
  UsbCmd& operator=(const UsbCmd&) = delete;

  BOOL ReadCommand(BYTE value, BYTE index, BYTE length, BYTE* data);
  BOOL ReadCommand(BYTE value, BYTE length, BYTE* data);
  BOOL WriteCommand(BYTE value, BYTE index, BYTE length, BYTE* data);
  BOOL WriteCommand(BYTE value, BYTE length, BYTE* data);
  BOOL WriteRawCommand(BYTE value, BYTE index, BYTE length, BYTE* data);

  BOOL SetupBulkRead(DWORD length);
  BOOL BulkRead(BYTE* data, DWORD length);
  // The caller fills header bytes 0-3 and sets the pad count; bytes 4-7 are
  // filled per piece.
  BOOL BulkWrite(const BYTE* data, DWORD length, BYTE* header);

  BOOL GetConnectionType(INT* type);
  WORD GetDeviceFeatures();  // device release number, 0 on failure
  BOOL GetDMAStatus(INT* status);
  BOOL DevIntrIoCtl(BYTE* out, DWORD length);

  // Inspection.
  DWORD PacketSize() const { return m_dwPacketSize; }
  DWORD BulkPad() const { return m_dwBulkPad; }
  DWORD BulkOutstanding() const { return m_dwBulkOutstanding; }
  INT ConnectionType() const { return m_iConnectionType; }
  HANDLE DeviceHandle() const { return m_hDevice; }

 protected:
  static DWORD PadFor(DWORD length, DWORD packet) {
    return (packet != 0 && length % packet != 0) ? packet - length % packet : 0;
  }

  HANDLE m_hDevice;
  HANDLE m_hControlEvent;
  HANDLE m_hBulkEvent;
  HANDLE m_hInterruptEvent;
  DWORD m_dwBulkPad = 0;
  DWORD m_dwPacketSize = 64;
  DWORD m_dwBulkOutstanding = 0;
  INT m_iConnectionType = 1;
  DWORD m_dwInterruptReceived = 0;
  IO_BLOCK m_ReadBlock{};

 private:
  std::unique_ptr<BYTE[]> m_pBounce;  // one chunk: the last piece with its pad bytes
};

}  // namespace morx
