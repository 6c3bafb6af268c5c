// The microcontroller's command set of the Asic layer, on top of the scan
// controller's nibble bus: panel, LEDs, buttons, document feeder,
// transparency adapter, instant warm-up, firmware version and CCD type.
#include "Asic.h"

#include <cstring>

#include "ModelTables.h"

namespace morx {

INT Asic::SwitchButtonResponse(BYTE on) {
  const BYTE cmd[3] = {0x5F, 0x02, static_cast<BYTE>(on ? 1 : 0)};
  return Ctrl().WriteExtCmd(cmd, 3);
}

// USB register 0x15 has two writers with opposite senses: power save writes
// 1 when it is switched off, the cancel button 1 when it is switched on. Both
// are kept as they are; the last writer wins and nothing reads it back.
void Asic::SwitchPowerSave(BYTE on) {
  const BYTE cmd[3] = {0x5F, 0x00, static_cast<BYTE>(on ? 0x14 : 0x0A)};
  Ctrl().WriteExtCmd(cmd, 3);
  Ctrl().WriteUsbRegister(0x15, on ? 0 : 1);
  Sleep(25);
}

BOOL Asic::SwitchCancelButton(BYTE on) {
  const BYTE cmd[2] = {0x5C, static_cast<BYTE>(on ? 1 : 0)};
  Ctrl().WriteExtCmd(cmd, 2);
  return Ctrl().WriteUsbRegister(0x15, on ? 1 : 0);
}

void Asic::SetErrorCode(BYTE code) {
  auto send = [this](BYTE b1, BYTE b2) {
    const BYTE cmd[3] = {0x5F, b1, b2};
    Ctrl().WriteExtCmd(cmd, 3);
    Sleep(25);
  };
  send(0x01, code);
  const INT select = Ctrl().Shared().lampSelect;
  if (select == 1) {
    send(0x03, code ? 0xB0 : 0x30);
  } else if (select == 2) {
    send(0x03, code ? 0xB0 : 0x30);
    send(0x00, code ? 0x0E : 0x0A);
  }
}

void Asic::SetLampInstantWarmupState(BYTE state) {
  OutputDebugString("SetLampInstantWarmupState");
  const BYTE cmd[2] = {0x5A, static_cast<BYTE>(state == 1 ? 1 : 0)};
  Ctrl().WriteExtCmd(cmd, 2);
}

void Asic::GetLampInstantWarmupState(BYTE* state) {
  OutputDebugString("GetLampInstantWarmupState");
  const BYTE cmd[2] = {0x5D, 0x00};
  Ctrl().WriteExtCmd(cmd, 2);
  BYTE v = 0;
  Ctrl().ReadExtData(&v, 1);
  if (state) *state = v;
}

INT Asic::SetControlPanelValue(DWORD variable, DWORD value) {
  if (variable == 2) {
    const BYTE cmd[2] = {0x53, static_cast<BYTE>(value)};
    Ctrl().WriteExtCmd(cmd, 2);
  }
  return 0;
}

INT Asic::GetControlPanelValue(DWORD variable, DWORD* value) {
  if (variable != 2) {
    if (value) *value = 0;
    return 0;
  }
  Ctrl().WriteExtCmd(nFwGetCopyCnt, 2);
  BYTE v = 0;
  Ctrl().ReadExtData(&v, 1);
  if (value) {
    *value = 0;
    *value = v;
  }
  BYTE arm = 0x10;
  Ctrl().WriteCommand(kReqUsbRegWrite, 0x19, 1, &arm);
  Sleep(5);
  arm = 0x10;
  Ctrl().WriteCommand(kReqUsbRegWrite, 0x19, 1, &arm);
  Sleep(5);
  BYTE intr = 0;
  Ctrl().DevIntrIoCtl(&intr, 1);
  return 0;
}

void Asic::GetFirmwareVersion(char* text) {
  const BYTE cmd[2] = {0x56, 0x00};
  Ctrl().WriteExtCmd(cmd, 2);
  BYTE v = 0;
  Ctrl().ReadExtData(&v, 1);
  if (!text) return;
  // Two decimal digits; a hundreds digit is not shown.
  text[0] = '0';
  text[1] = '.';
  text[2] = static_cast<char>('0' + (v / 10) % 10);
  text[3] = static_cast<char>('0' + v % 10);
  text[4] = 0;
}

BOOL Asic::GetDeviceStatus(BYTE type) {
  BYTE sub;
  if (type == 1) {
    if (!m_dwXpaAdapterFlag) return 0;
    sub = 0x03;
  } else if (type == 2) {
    sub = 0x02;
  } else {
    return 0;
  }
  Ctrl().SetIODir(0xFD);
  const BYTE cmd[2] = {0x51, sub};
  Ctrl().WriteExtCmd(cmd, 2);
  Ctrl().SetIODir(0x0D);
  BYTE v = 0;
  // A micro that does not answer reports nothing present: zeros that never
  // arrived are not a presence answer.
  if (!Ctrl().ReadExtData(&v, 1)) return 0;
  return type == 1 ? (v == 0) : (v != 0x80);
}

BOOL Asic::FeederExchange(BYTE sub, BYTE* reply, INT length) {
  Ctrl().SetIODir(0xFD);
  const BYTE first[2] = {0x50, sub};
  Ctrl().WriteExtCmd(first, 2);
  Sleep(5);
  Ctrl().WriteExtCmd(nFwGetAPFResult, 2);
  Ctrl().SetIODir(0x0D);
  std::memset(reply, 0, static_cast<size_t>(length));
  if (Ctrl().ReadExtData(reply, length)) return 1;
  // A reply cut short is no answer: none of its bytes counts.
  std::memset(reply, 0, static_cast<size_t>(length));
  return 0;
}

BOOL Asic::ClearADFError() {
  BYTE r[8];
  if (!FeederExchange(0x05, r, 8)) return 0;
  return r[3] == 0x15;
}

BYTE Asic::EjectADFPaper() {
  BYTE r[2];
  if (!FeederExchange(0x02, r, 2)) return kFeederNoAnswer;
  return r[0] == 0x15 ? r[1] : 0;
}

BYTE Asic::FeedADFPaper(float* length) {
  BYTE r[6];
  if (!FeederExchange(0x01, r, 6)) return kFeederNoAnswer;
  if (r[0] == 0x15) return r[5];
  if (length) *length = static_cast<float>(r[1] * 10 + r[2]) + static_cast<float>(r[4]) / 10.0f;
  return 0;
}

BYTE Asic::CheckADFState(BYTE* hatchClosed, BYTE* paperPresent) {
  BYTE r[2];
  const BOOL answered = FeederExchange(nFwChkAPFStatus[1], r, 2);
  // Without an answer the flags are those of the zeroed reply (no paper).
  if (hatchClosed) *hatchClosed = (r[0] & 0x40) ? 0 : 1;
  if (paperPresent) *paperPresent = r[0] & 0x01;
  return answered ? r[1] : kFeederNoAnswer;
}

WORD Asic::GetButtonStatus() {
  BYTE b = 0;
  Ctrl().DevIntrIoCtl(&b, 1);
  // The id comes from the device: shift only by what fits the 16-bit mask.
  if (b < 2 || b > 33) return 0;
  return static_cast<WORD>(1u << (b / 2 - 1));
}

INT Asic::ResetButtonStatus() {
  USBResetButton();
  return 0;
}

BYTE Asic::GetCCDType() {
  Ctrl().WriteExtCmd(nFwGetCCDType, 2);
  BYTE v = 0;
  Ctrl().ReadExtData(&v, 1);
  return v;
}

}  // namespace morx
