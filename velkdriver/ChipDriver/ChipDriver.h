// CChipDriver: the chip layer for the RTS8822 controller. It keeps the
// configuration tables loaded from the built-in profiles, programs the host
// copy of the registers for scans and motor moves, uploads gamma, shading and
// motor tables to the chip's RAM, and reads image data through the scan-data
// task. No base class, no virtual operations; one instance, inside CFitApi.
//
// Threads: every member runs on the caller's thread, except that the
// scan-data task (ScanDataTask.cpp) uses the transport members while a scan
// is read; the USB error latch is atomic for that reason.
#pragma once
#include <atomic>

#include "CalibRecords.h"
#include "ChipRecords.h"
#include "ChipStatus.h"

namespace velkdriver {

struct _INI_FILE;

class CChipDriver {
 public:
  CChipDriver();
  ~CChipDriver();
  CChipDriver(const CChipDriver&) = delete;
  CChipDriver& operator=(const CChipDriver&) = delete;

  // --- USB transport --------------------------------------------------------
  u32 USBVendorRequest(u8 direction, u8 command, u16 value, u16 index, u16 length, u32* done, u8* data);
  u32 USBExecCommand(u8 command, u32 address, u32 length, u8* data);
  u32 CdExecCommand(u8 command, u32 address, u32 length, u8* data);
  u32 USBReadWriteData(u8 direction, u32 length, u32* done, u8* data);
  u32 CdSetDeviceName(void* name);
  u32 CdGetDeviceName(char* out);
  u32 CdUSBGetDriverName(char* out);
  u32 CdUSBGetDescription(u16* vendor, u16* product);
  u32 CdUSBOpenDriver(u8 count, const u32* ids);
  u32 CdUSBCloseDriver();
  u32 CdSetDeviceHandle(u32 handle);
  u32 CdGetDeviceHandle() const { return deviceHandle; }
  u32 CdMacGetButtonStatus();
  u32 CdMacCreateButtonThread() { return 0; }
  u32 OpenDriverFromRegistry() { return 0; }
  u32 USBWarmResetDMA();
  static u32 HexToInt(const char* text);
  u32 NullGetVideoLength() { return kStatusNotOpen; }
  u32 NullGetVideoRam() { return kStatusNotOpen; }
  u32 NullExecCommand() { return kStatusNotOpen; }
  // The FIFO transfer set-up for `words` 16-bit words (command byte 4, wValue 8).
  u32 SendFifoSetup(u32 words);
  // The DMA abort (command byte 6, one data byte 0).
  u32 SendDmaAbort(u16 dataBytes = 1);
  u32 SendSetConfiguration();

  // --- Scan-data task and synchronous reads ---------------------------------
  u32 StartGetScanData();
  u32 StopGetScanData();
  u32 USBGetVideoRamEx(u64 length, u8* data, u64* done);
  u32 USBGetVideoRam(u64 length, u8* data, u64* done);
  u32 CdGetVideoRam(u64 length, u8* data, u64* done) { return USBGetVideoRam(length, data, done); }
  // FIFO fill level in bytes, -1 when it cannot be read.
  i64 USBGetVideoLength();
  i64 CdGetVideoLength() { return USBGetVideoLength(); }

  // --- Register control -----------------------------------------------------
  u32 CdRegRead(_RTS8822REGISTER* image, u16 address, u16 count);
  u32 CdRegWrite(_RTS8822REGISTER* image, u16 address, u16 count);
  u32 CdRegGetStartScan(_RTS8822REGISTER* image);
  u32 CdRegCheckFLBInHome(_RTS8822REGISTER* image);
  u32 CdRegReadRevisionID(u8* out);
  u32 CdRegReleaseMotor();
  u32 CdRegWarmReset();
  u32 CdRegScannerReset();
  u32 CdRegSetStartScan();
  u32 CdRegPowerSaveMode(_RTS8822REGISTER* image, u8 mode);
  u32 SetRAMType(_RTS8822REGISTER* image, u8 type);
  u32 CdRegInitialize(_RTS8822REGISTER* image);
  u32 CdRegSetGammaShadingData(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform,
                               _GAMMA_TABLE* gamma, _CAL_INFO* cal);
  u32 CdCheckSRAM();
  u32 CdCheckRAMType(_RTS8822REGISTER* image, u32* size);
  u32 CheckRAMSize();
  u32 ReadWriteRAM(u8 writeCommand, u8 readCommand, u32 count);
  u32 CdRegCheckTAP() { return 0; }
  void CdRegResetCDStruct();

  // --- Configuration tables -------------------------------------------------
  u32 CdGetInitializeDataFromINI(const _INI_FILE* names);
  u8 GetResolutionIndex(u16 mode, u16 dpi);
  u32 GetResolutionParamFromINIEx(u16 mode, u8 source, u8 position, u8 slot);
  u32 GetTimingFromIni(u8 index);
  u32 GetMotorParamFromINIEx(u8 index);
  void SetCCDTiming(u8 index, _RTS8822REGISTER* image);
  void FreeMotorInfo();
  void FreeTimingInfo();
  u32 GetResolutionParamFromINI();
  u32 GetMotorParamFromINI();
  static u64 GetDataFromString(const char* text, u8 length);

  // --- Motor ----------------------------------------------------------------
  u16 CdMotorSetAcceleration(_RTS8822REGISTER* image, _MOTOR_PARAM* p);
  u16 CdMotorSetControl(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, u8 flags);
  u32 CdWaitScanEnd(u32 limitMs);
  u32 CdMotorMove(_RTS8822REGISTER* image, _MOVE_MOTOR* move);

  // --- Scan set-up ----------------------------------------------------------
  u32 CdRegSetParameters(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform);
  u32 CdRegConfigInfo(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform,
                      _AFE_INFO* afe);
  u32 CdRegGetData(u8* buffer, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform);

  // --- Image read pipeline --------------------------------------------------
  u32 CdImageStartScan();
  u32 CdImageGetData(u8* destination, const u32* length);
  u32 CdImageStopScan();

  // ==========================================================================
  // Members, in declaration order.
  u32 deviceName = 0;  // vendor << 16 | product
  u8 sampleMode = 0;
  u32 nativeLeft = 0, nativeTop = 0, nativeWidth = 0, nativeLines = 0;
  _SCAN_IMAGE_INFO scanImage{};
  u8 effectiveMode = 0;
  u8 scanSource = 1;
  u32 lineBytes = 0, linePixels = 0, padPixels = 0, nativeLineBytes = 0, channelLineBytes = 0,
      nativeLinePixels = 0, nativeLineCount = 0;
  u32 linesDone = 0;
  u64 scanTotalBytes = 0;
  u64 bytesLeft = 0;
  u8 scaleMode = 0;
  u8 pixelFormat = 0;
  u16 reqXDpi = 0, reqYDpi = 0;
  u32 reqLeft = 0, reqTop = 0, reqWidth = 0, reqLines = 0;
  u32 outLines = 0, outPixels = 0, outLineBytes = 0;
  u8 arrangeMode = 1;
  u8 staggerOn = 0;
  u8 staggerDistance = 0;
  u16 scanAccSteps = 0, scanDecSteps = 0, smearAccSteps = 0, smearDecSteps = 0;
  u8 shadingBase = 3;
  u8 shadingFact[3] = {1, 1, 1};
  u16 chipShading = 0;
  u16 gammaRamUnits = 0;
  u8 gammaOn = 0;
  u8* gammaTable[3] = {};
  u32 ramBanks = 4;
  u32 ramSize = 0x80000;
  u8 revisionID = 0;
  u8 usb2 = 0;
  u32 maxBulkPiece = 0xFC00;
  u32 dmaSetLength = 0x40000;
  u32 dmaBufferSize = 0x800000;
  u8 motorPwm = 0;  // the motor-PWM flag of the register defaults

  // Platform settings of the main profile.
  u8 motorCount = 0;
  u8 timingCount = 0;
  u8 SensorType = 1;
  u16 RealSensorResolution = 0;
  u8 SensorLineDistance = 0;
  u8 MotorType = 0;
  u8 MotorPWMFrequency = 30;
  u16 MotorResolution = 0;
  u8 BinaryThresholdH = 128;
  u8 BinaryThresholdL = 127;
  u8 rgbOrder[3] = {0, 1, 2};
  u8 sensorChannelColor[3] = {0, 1, 2};
  u8 sensorChannelGray[2] = {0, 1};

  _RESOLUTION_GROUP resolutionGroups[kResolutionGroups]{};
  _SCAN_MODE scanModes[kScanModeSlots]{};
  _CCD_TIMING* pTimings = nullptr;
  _MOTOR_PARAM* pMotorCurves = nullptr;
  char iniMainProfile[kProfileNameSize] = {};
  char iniTimingNames[kMaxProfileNames][kProfileNameSize] = {};
  char iniMotorCurveNames[kMaxProfileNames][kProfileNameSize] = {};

  // Channel state.
  u32 deviceHandle = 0xFFFFFFFFu;
  u8 deviceOpen = 0;
  std::atomic<u8> usbError{1};  // the USB error latch
  u8 handleSet = 0;

  // Scaling and line-arrangement buffers and positions.
  u8* pScaleSource = nullptr;
  u8* pScalePrev = nullptr;
  u8* pScaleNext = nullptr;
  u16 scaleAccum = 0;
  u8* pArrangeBuffer = nullptr;
  u8 *pOddR = nullptr, *pOddG = nullptr, *pOddB = nullptr;
  u8 *pEvenR = nullptr, *pEvenG = nullptr, *pEvenB = nullptr;

 private:
  u32 OneByteRead(u16 reg, u8* out);
  u32 OneByteWrite(u16 reg, u8 value);
  u32 ControlWithRetries(u8 direction, u8 command, u16 value, u16 index, u16 length, u32* done, u8* data);
  u32 RamDmaSetup(u16 value, u16 index, u32 address, u32 bytes);
  // Reads a just uploaded shading row back bank by bank; 0, 100 or 102.
  u32 CheckShadingRow(_RTS8822REGISTER* image, const u8* row, u32 pixels, u8 sensor, bool dark, u32 blockSize);
};

}  // namespace velkdriver
