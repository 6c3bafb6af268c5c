// CRtsc: the SCSI-style command layer. Each verb is one operation of the
// in-process firmware with a fixed code and data block, so the API above is
// written as if it spoke to a SCSI scanner; nothing leaves the process here.
// No virtual operations; it embeds the scanner core.
#pragma once
#include "FitApi.h"

namespace velkdriver {

// The read request the flow-control layer hands to RTSC_Read.
struct READ_DATA {
  u32 count;         // bytes to read
  u32 bytesPerLine;
  u32 lines;
  u32 done;          // out
  u8* buffer;
};

class CRtsc {
 public:
  CRtsc() : fw(&fit) {}
  CRtsc(const CRtsc&) = delete;
  CRtsc& operator=(const CRtsc&) = delete;

  int RTSC_INQUIRY(void* buf, u32 len) { return fw->RTFWCtrl(0x10, buf, len); }
  int RTSC_SET_WINDOWS(void* buf, u32 len) { return fw->RTFWCtrl(0x20, buf, len); }
  int RTSC_SEND(void* buf, u32 len) { return fw->RTFWCtrl(0x22, buf, len); }
  int RTSC_SCAN(void* buf, u32 len) { return setup(0x30, buf, len); }
  int RTSC_Read(void* hDev, READ_DATA* request);
  int RTSC_END(void* buf, u32 len) { return fw->RTFWCtrl(0x50, buf, len); }
  int RTSC_TEST_UNIT_READY(void* = nullptr, u32 = 0) { return 0; }
  int RTSC_LoadFW(void* hDev, const char* name, void* cc);
  int RTSC_IsScannerExist(u32 value, const char* name);
  int RTSC_LoadFW_ZK(void* hDev, const void* buf, void* cc);
  int RTSC_IsScannerExist_ZK(u32 value, FwOpenBlock* block);
  int RTSC_Close(void* = nullptr) {
    fw->RTFWCtrl(0x90, nullptr, 0);
    return 0;
  }
  int RTSC_UnLoadFW() { return 0; }
  int RTSC_SetDeviceHandle(void* p) { return fw->RTFWCtrl(0x06, p, 2); }
  int RTSC_GetDeviceHandle(void* p) { return fw->RTFWCtrl(0x05, p, 2); }
  int RTSC_GetModelID(void* p, u32 len) { return setup(0x14, p, len); }
  int RTSC_GetCcdID(void* p, u32 len) { return setup(0x15, p, len); }
  int RTSC_GetNvRam(void* p, u32 len) { return setup(0x16, p, len); }
  int RTSC_GetNvRamSize(void* p, u32 len) { return setup(0x17, p, len); }
  int RTSC_GetRGBPeak(void* p, u32 len) { return setup(0x18, p, len); }
  int RTSC_SetNvRam(void* p, u32 len) { return setup(0x25, p, len); }
  int RTSC_EnableSS(void* p, u32 len) { return setup(0x26, p, len); }
  int RTSC_GetMid(void* p, u32 len) { return setup(0x27, p, len); }
  int RTSC_GetLampStatus(void* p, u32 len) { return fw->RTFWCtrl(0x60, p, len); }
  int RTSC_SetLampStatus(void* p, u32 len) { return fw->RTFWCtrl(0x61, p, len); }
  int RTSC_SetLampWarmup(void* p) { return fw->RTFWCtrl(0x62, p, 1); }
  int RTSC_GetXPAStatus(void* p, u32 len) { return fw->RTFWCtrl(0x63, p, len); }
  int RTSC_SetLampTimer(void* p) { return fw->RTFWCtrl(0x64, p, 2); }
  int RTSC_Enable_Button(void*) { return fw->RTFWCtrl(0x70, nullptr, 4); }
  int RTSC_Disable_Button() { return fw->RTFWCtrl(0x71, nullptr, 0); }
  int RTSC_Get_ButtonStatus(void* p) { return fw->RTFWCtrl(0x72, p, 4); }
  int RTSC_WaveTest(void* p, u32 len) { return setup(0x91, p, len); }
  // The signed step count travels as the length.
  int RTSC_MotorMove(i32 count) { return setup(0x92, nullptr, u32(count)); }
  int RTSC_MoveChasis(i32 count) { return setup(0x93, nullptr, u32(count)); }
  int RTSC_IsMotorHome() { return setup(0x94, nullptr, 0); }
  int RTSC_GetDutyCycle(void* p) { return setup(0x95, p, 0); }
  int RTSC_EnablePreview(void* p) { return setup(0x96, p, 0); }
  int RTSC_IsCalibError() { return setup(0x97, nullptr, 0) & 0xFF; }
  int RTSC_SetLampStatus_ZK(void* p, u32 len) { return fw->RTFWCtrl(0xA1, p, len); }
  int RTSC_SetGammaTable_ZK(void* p, u32 len) { return fw->RTFWCtrl(0xA2, p, len); }

  CFitApi fit;
  CFitApi* fw;
  u32 loaded = 0;
  u32 readSetup = 0;
  FwOpenBlock openBlock{};

 private:
  // Verbs that announce a transfer: the next read first sends the read set-up.
  int setup(u8 op, void* p, u32 len) {
    readSetup = 1;
    return fw->RTFWCtrl(op, p, len);
  }
  // The name in a buffer of the layer's own; 0 when it is longer than 255
  // characters (refused, nothing sent).
  bool copyName(const char* name);
  char nameCopy[256] = {};
};

}  // namespace velkdriver
