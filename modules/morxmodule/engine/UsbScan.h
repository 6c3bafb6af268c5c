// The engine's view of the Genesys controller: 8-bit chip registers with three
// write modes, multi-byte register values, buffer and gamma memory through
// their data ports, the external GPIO byte, the USB-side registers and the raw
// image stream. One virtual base shared by every register block.
#pragma once

#include "UsbCmd.h"

namespace morx {

enum : INT { kIoImmediate = 1, kIoBuffered = 2, kIoQueued = 4 };

struct RegRec {
  BYTE value;
  BYTE flags;  // bit 0: sent by the initial upload
};

// Values derived from the configured registers, shared by all register blocks.
struct SharedSettings {
  DWORD opticalResolution = 0;
  WORD bufferAddress[2] = {};
  DWORD bufferSizeWord = 0;
  DWORD gammaWidth = 12;
  WORD gammaAddress[3] = {};
  WORD linePeriod = 0;
  WORD stateWordAddress = 0;
  DWORD scanModeClocks = 12;
  DWORD afeClock = 0;           // MHz, from the last SetScannerClock
  DWORD ccdDummyPixels = 0;
  DWORD tgTime = 1;
  DWORD tgMode = 0;
  INT lampSelect = 1;           // 1 flatbed lamp, 2 transparency lamp
};

class UsbScan : public UsbCmd {
 public:
  UsbScan();
  ~UsbScan() override;

  BOOL WriteRegister(BYTE r, BYTE v);
  BOOL WriteRegisterEx(BYTE r, BYTE v, INT mode);
  BOOL WriteTwiRegister(BYTE r, WORD v);
  BOOL WriteTriRegister(BYTE r, DWORD v);
  BOOL WriteMultiRegister(const BYTE* pairs, DWORD n);
  BOOL FlashRegisterIO();
  BOOL SetIOMode(INT mode);
  INT GetIOMode() const { return m_iIOMode; }

  BOOL ReadRegister(BYTE r, BYTE* out);
  BOOL ReadTwiRegister(BYTE r, WORD* out);
  BOOL ReadTriRegister(BYTE r, DWORD* out);
  BOOL ReadTwiBufferedRegister(BYTE r, WORD* out);

  BOOL SetBufferAddress(WORD a);
  BOOL SetSRAMAddress(WORD a);
  BOOL ReadBuffer(WORD a, BYTE* data, DWORD n);
  BOOL ReadSRAM(WORD a, BYTE* data, DWORD n);
  BOOL WriteBuffer(WORD a, const BYTE* data, DWORD n);
  BOOL WriteSRAM(WORD a, const BYTE* data, DWORD n);
  BOOL ReadRawData(BYTE* data, DWORD n);

  BOOL SetExtGPIODir(BYTE b);
  BOOL WriteExtGPIO(BYTE b);
  BOOL ReadExtGPIO(BYTE* out);
  BOOL WriteUsbRegister(BYTE r, BYTE v);
  BOOL ResetIntPipe();
  using UsbCmd::GetConnectionType;
  BOOL GetConnectionType(BYTE* out);

  // Register image access for the register blocks.
  BYTE Image(BYTE r) const { return m_RegImage[r].value; }
  BYTE ImageFlags(BYTE r) const { return m_RegImage[r].flags; }
  void SetImage(BYTE r, BYTE v) { m_RegImage[r].value = v; }
  WORD AfeImage(BYTE a) const { return a < 64 ? m_AfeImage[a] : 0; }
  DWORD QueueCount() const { return static_cast<DWORD>(m_iQueueCount); }
  BYTE GpioDirection() const { return m_GpioBytes[0]; }
  BYTE GpioOutput() const { return m_GpioBytes[1]; }
  SharedSettings& Shared() { return m_Shared; }
  const SharedSettings& Shared() const { return m_Shared; }

  // Longest wait on the DMA-busy bits before a buffer write gives up.
  static constexpr DWORD kDmaWaitMs = 2000;

 protected:
  RegRec m_RegImage[256] = {};
  BYTE m_Pending[256][2] = {};
  WORD m_AfeImage[64] = {};
  BYTE m_GpioBytes[2] = {};
  BYTE m_Staging[64] = {};
  DWORD m_dwGpioRead = 0;
  INT m_iIOMode = kIoImmediate;
  INT m_iQueueCount = 0;
  SharedSettings m_Shared;

 private:
  BOOL WaitDmaIdle();
  BOOL SelectPort(BYTE port);
};

}  // namespace morx
