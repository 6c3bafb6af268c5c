// Result classes: 0 success, 1 a missing argument or a refused request, 2 no
// memory for the gamma curve, 3 a failed operation; the raw operations answer
// the firmware's status unchanged. Unknown codes answer 0.
#include "FlowExport.h"

#include <cstring>

namespace velkdriver {

// Turns an operation code and four loosely typed arguments into calls on the flow object or its
// command layer, then folds most answers into result classes. State that outlives a call sits in
// the flow object, apart from the name buffer here. A scan depends on order: an accepted 0x20
// supplies the line geometry and sets windowAccepted, 0x30 starts, and 0x40 reads until 0x90
// clears the flag.
char g_pIni[256] = {};

namespace {

int zeroOrFailed(int status) { return status == 0 ? RT_OK : RT_FAILED; }

// Sizes of an image description: line art eight pixels a byte, colour three
// samples, in single precision as the callers expect.
void calculateImageSize(const RT_SCAN_IMAGE& image, RT_READ_BUFFER* out) {
  // Depth rounds up to whole bytes per sample: 100 colour pixels at 10 bits give 100 * 2 * 3 = 600
  // bytes, while 800 line-art pixels give 800 * 1 / 8 = 100.
  const float factor = image.Composition == 0 ? 1.0f / 8 : image.Composition == 6 ? 3.0f : 1.0f;
  float bpl = float(int(image.Right) - int(image.Left)) * float((image.BitDepth + 7) / 8) * factor;
  // Right below Left gives a negative width, and converting a negative float to unsigned is
  // undefined.
  if (bpl < 0) bpl = 0;
  out->BytesPerLine = out->BytesPerLine2 = u32(bpl);
  const int lines = int(image.Bottom) - int(image.Top);
  out->Lines = out->Lines2 = u32(lines);
}

}  // namespace

int FlowDispatch(CFlowCtrl& flow, void* hDev, u8 op, void* buf, DWORD* pLen, DWORD* pDone, RT_SCAN_CC*) {
  CRtsc& rtsc = *flow.rtsc;
  u8* const out = reinterpret_cast<u8*>(pLen);
  switch (op) {
    case RT_OP_LOAD_FW:
    case RT_OP_LOAD_FW_ONLY: {
      const char* name = static_cast<const char*>(buf);
      // Checked before the buffer is cleared, so a refused name leaves the previous one in place.
      // 255 characters still fit with their terminator.
      if (name && strnlen(name, sizeof g_pIni) >= sizeof g_pIni) return RT_REJECTED;  // above 255 characters
      if (op == RT_OP_LOAD_FW) {
        std::memset(g_pIni, 0, sizeof g_pIni);
        if (name) std::strcpy(g_pIni, name);
      }
      if (rtsc.RTSC_LoadFW(hDev, name, nullptr) != 0) return RT_FAILED;
      // Capability is queried only after operation 0x00 with a name; the other loads end here.
      if (op == RT_OP_LOAD_FW_ONLY || !name) return RT_OK;
      return flow.RT_FN_GetCapability(hDev) ? RT_FAILED : RT_OK;
    }
    case RT_OP_IS_SCANNER_EXIST: {
      const char* name = static_cast<const char*>(buf);
      if (name && strnlen(name, 256) >= 256) return RT_REJECTED;
      // Already a result class, 0 or 3, so it needs no mapping.
      return rtsc.RTSC_IsScannerExist(1, name);
    }
    case RT_OP_GET_DEVICE_HANDLE: return rtsc.RTSC_GetDeviceHandle(nullptr);
    case RT_OP_SET_DEVICE_HANDLE: return rtsc.RTSC_SetDeviceHandle(buf);
    case RT_OP_GET_CAPABILITY:
      if (!pLen) return RT_REJECTED;
      return flow.RT_FN_GetCapability(hDev) ? RT_FAILED : RT_OK;
    case RT_OP_CALCULATE_IMAGE_SIZE:
      if (!buf || !pLen) return RT_REJECTED;
      calculateImageSize(*static_cast<const RT_SCAN_IMAGE*>(buf), reinterpret_cast<RT_READ_BUFFER*>(pLen));
      return RT_OK;
    case RT_OP_GET_MODEL_ID: return zeroOrFailed(rtsc.RTSC_GetModelID(out, 1));
    case RT_OP_GET_MID: return zeroOrFailed(rtsc.RTSC_GetMid(out, 1));
    case RT_OP_GET_CCD_ID: return zeroOrFailed(rtsc.RTSC_GetCcdID(out, 1));
    case RT_OP_GET_NVRAM:
      if (!buf) return RT_FAILED;
      return zeroOrFailed(rtsc.RTSC_GetNvRam(buf, 1));
    case RT_OP_GET_NVRAM_SIZE: return zeroOrFailed(rtsc.RTSC_GetNvRamSize(nullptr, 1));
    case RT_OP_SET_NVRAM:
      if (!buf) return RT_FAILED;
      return zeroOrFailed(rtsc.RTSC_SetNvRam(buf, 1));
    case RT_OP_SET_PARAM: {
      if (!buf) return RT_REJECTED;
      const auto* rq = static_cast<const RT_SCAN_PARAM*>(buf);
      // The check and the calculations below take no request argument; they work from what this
      // call stores in the flow object, so it has to come first.
      flow.RT_FN_BackupParam(rq);
      if (flow.RT_FN_CheckParam()) return RT_REJECTED;
      flow.RT_FN_CalculateParams();
      flow.RT_FN_FlowChart();
      flow.RT_FN_GetImageSize();
      // The curve pointer is the caller's own field: a short record leaves none.
      RT_SCAN_PARAM whole = flow.kept;
      // On a 64-bit build a Length of 44 is below 48, so a pointer kept from an earlier call,
      // whose record was lent only for that call, is not used again. Only the local copy changes.
      if (rq->Length < sizeof(RT_SCAN_PARAM)) whole.GammaCurve = nullptr;
      const int r = flow.RT_FN_SetParam(hDev, &whole);
      // A failed set-up also withdraws an earlier acceptance, so reads fail until a window is
      // accepted.
      flow.windowAccepted = r == RT_OK;
      return r;
    }
    // Also marks the read set-up as due: the next read sends the line geometry once before
    // fetching data.
    case RT_OP_START: return zeroOrFailed(rtsc.RTSC_SCAN(nullptr, 0));
    case RT_OP_READ: {
      if (!pLen) return RT_REJECTED;
      if (!flow.windowAccepted) return RT_FAILED;  // no line geometry yet
      READ_DATA rq{*pLen, flow.bytesPerLine, flow.lines, 0, static_cast<u8*>(buf)};
      if (rtsc.RTSC_Read(hDev, &rq) != 0) return RT_FAILED;
      // Reports the requested count, and only on success; a failed read leaves it untouched.
      if (pDone) *pDone = *pLen;
      return RT_OK;
    }
    case RT_OP_PARK:
      rtsc.RTSC_END(buf, buf ? 1 : 0);
      return RT_OK;
    case RT_OP_GET_LAMP_STATUS: return rtsc.RTSC_GetLampStatus(out, 4);
    case RT_OP_SET_LAMP_STATUS: return rtsc.RTSC_SetLampStatus(buf, 4);
    case RT_OP_GET_XPA_STATUS: return zeroOrFailed(rtsc.RTSC_GetXPAStatus(out, 4));
    case RT_OP_SET_LAMP_TIMER: return rtsc.RTSC_SetLampTimer(buf);
    case RT_OP_ENABLE_BUTTON: return zeroOrFailed(rtsc.RTSC_Enable_Button(buf));
    case RT_OP_GET_BUTTON_STATUS: return zeroOrFailed(rtsc.RTSC_Get_ButtonStatus(buf));
    case RT_OP_CLOSE:
      rtsc.RTSC_Close();
      flow.windowAccepted = false;
      return RT_OK;
    case RT_OP_WAVE_TEST:
      // Sized by the caller's count: the firmware checks it against the line.
      return zeroOrFailed(rtsc.RTSC_WaveTest(buf, pLen ? *pLen : 0));
    case RT_OP_MOTOR_MOVE:
      if (!pDone) return RT_REJECTED;
      // Here pDone is an input: 0xFFFFFFFF becomes -1 step.
      return zeroOrFailed(rtsc.RTSC_MotorMove(i32(*pDone)));
    case RT_OP_IS_MOTOR_HOME: return rtsc.RTSC_IsMotorHome();
    case RT_OP_ENABLE_PREVIEW: return zeroOrFailed(rtsc.RTSC_EnablePreview(buf));
    case RT_OP_IS_CALIB_ERROR: return rtsc.RTSC_IsCalibError() & 0xFF;
    case RT_OP_LOAD_FW_ZK:
      // buf carries the device id as its value, so it must not be dereferenced or tested as a
      // pointer.
      if (rtsc.RTSC_LoadFW_ZK(hDev, buf, nullptr) != 0) return RT_FAILED;
      return flow.RT_FN_GetCapability(hDev) ? RT_FAILED : RT_OK;
    case RT_OP_SET_LAMP_ZK: return rtsc.RTSC_SetLampStatus_ZK(buf, 4);
    case RT_OP_SET_GAMMA_ZK: return rtsc.RTSC_SetGammaTable_ZK(buf, 0);
    default:
      // 0x18, 0x26, 0x62, 0x71, 0x93, 0x95 and unknown codes: nothing behind them.
      return RT_OK;
  }
}

}  // namespace velkdriver
