// Lamps, lamp-off timer, PWM drive and duty, the fixed PWM of each source,
// and the small hardware questions: adapter present, CCD type, model id,
// buttons, gain mode and PGA value.
#include <cstdio>
#include <memory>

#include "Carbon.h"
#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

namespace {
// In kLamp, bit 6 lights the lamp and bit 4 enables the off timer. In kSelect, bit 4 picks the
// transparency lamp. kDuty holds the duty in bits 0-5.
constexpr u16 kLamp = 0xE946, kTimer = 0xE947, kDuty = 0xE948, kSelect = 0xE955, kDuty8 = 0xE9E0;
constexpr const char* kCalibProfile = "FitCalibrate.ini";

std::unique_ptr<_RTS8822REGISTER> localImage() { return std::make_unique<_RTS8822REGISTER>(); }

u8 setBit(u8 v, int bit, bool on) { return on ? u8(v | 1u << bit) : u8(v & ~(1u << bit)); }
}  // namespace

// Both lamps share one lit bit, and the select bit says which lamp it belongs to, so at most one
// is reported as on. With out null, only the status of the reads is returned.
u32 CFitApi::CheckLampStatus(_LAMPSTATUS* out) {
  auto img = localImage();
  u32 st = chip.CdRegRead(img.get(), kLamp, 1);
  if (st == kStatusOk) st = chip.CdRegRead(img.get(), 0xE954, 2);
  if (st != kStatusOk) return st;
  const u8 lit = (img->at(kLamp) >> 6) & 1;
  if (out) {
    out->flatbed = out->transparency = 0;
    if (img->at(kSelect) & 0x10) out->transparency = lit;
    else out->flatbed = lit;
  }
  return kStatusOk;
}

int CFitApi::SetLampStatus(u8 flatbedOn, u8 transparencyOn) {
  auto img = localImage();
  return SetLampStatusEx(img.get(), flatbedOn, transparencyOn);
}

int CFitApi::SetLampStatusEx(_RTS8822REGISTER* reg, u8 flatbedOn, u8 transparencyOn) {
  if (!reg || chip.CdRegRead(reg, 0xE800, kRegCount) != kStatusOk) return 0;
  const bool on = ((flatbedOn | transparencyOn) & 1) != 0;
  reg->at(kLamp) = setBit(reg->at(kLamp), 6, on);
  // Switching off leaves the select bit and TALampSelected as they were; only lighting a lamp
  // changes the choice.
  if (on) {
    TALampSelected = transparencyOn ? 1 : 0;
    reg->at(kSelect) = setBit(reg->at(kSelect), 4, transparencyOn != 0);
  }
  // Only the lamp bit is copied, so the timer bit in regImage survives. The update comes before
  // the writes, so regImage holds the requested state even when they fail.
  regImage.at(kLamp) = u8((regImage.at(kLamp) & ~0x40) | (reg->at(kLamp) & 0x40));
  regImage.at(kSelect) = reg->at(kSelect);
  const u32 lampWrite = chip.CdRegWrite(reg, kLamp, 1);
  Delay(12, nullptr);
  const u32 selectWrite = chip.CdRegWrite(reg, 0xE954, 2);
  // A lamp that did not switch must not be reported as switched.
  return lampWrite == kStatusOk && selectWrite == kStatusOk ? 1 : 0;
}

// Code 2 lights the transparency lamp, 4 turns the flatbed lamp off and 0 the transparency lamp,
// the last two passing on the other lamp's state as read. Other codes light the flatbed lamp. A
// failed read returns its status; otherwise the result is SetLampStatus's 1 or 0.
u32 CFitApi::ZK_SetLamp(u8 lampCode) {
  NeedOverDrive = 0;
  TALampSelected = 0;
  _LAMPSTATUS lamps{};
  const u32 st = CheckLampStatus(&lamps);
  if (st != kStatusOk) return st;
  int result;
  switch (lampCode) {
    case 2:
      // Taken from the state before switching: a lamp that was already lit needs no overdrive.
      NeedOverDrive = !lamps.transparency;
      result = SetLampStatus(0, 1);
      TALampSelected = 1;
      break;
    case 4: result = SetLampStatus(0, lamps.transparency); break;
    case 0: result = SetLampStatus(lamps.flatbed, 0); break;
    default:
      NeedOverDrive = !lamps.flatbed;
      result = SetLampStatus(1, 0);
      TALampSelected = 0;
      break;
  }
  if (NeedOverDrive) WriteNeedWarmup();
  return u32(result);
}

int CFitApi::SetLampTimer(u8 minutes) {
  auto img = localImage();
  if (chip.CdRegRead(img.get(), kLamp, 2) != kStatusOk) return 0;
  // One count stands for 22.37 seconds: 15 minutes give 900 / 22.37 = 40.2, stored as 40. With 0
  // minutes the enable bit is cleared and the count stays.
  img->at(kLamp) = setBit(img->at(kLamp), 4, minutes > 0);
  if (minutes > 0) {
    // Above 95 minutes the count no longer fits its byte: the longest timer.
    const u32 count = u32(minutes * 60 / 22.37);
    img->at(kTimer) = count > 255 ? 255 : u8(count);
  }
  regImage.at(kLamp) = u8((regImage.at(kLamp) & ~0x10) | (img->at(kLamp) & 0x10));
  regImage.at(kTimer) = img->at(kTimer);
  if (chip.CdRegWrite(img.get(), kLamp, 2) != kStatusOk) return 0;
  return chip.CdRegWrite(img.get(), kLamp, 2) == kStatusOk;
}

// PwmLampLevel chooses the bit that switches PWM on: bit 6 of kDuty at level 0, bit 7 of kDuty8
// otherwise. Switching off clears both.
int CFitApi::SetPWMLampMode(u8 on) {
  u8 duty = 0, duty8 = 0;
  if (chip.CdExecCommand(0x20, kDuty, 1, &duty) != kStatusOk || chip.CdExecCommand(0x20, kDuty8, 1, &duty8) != kStatusOk)
    return 0;
  if (on && PwmLampLevel == 0) {
    duty = setBit(duty, 6, true);
    duty8 = u8(duty8 & ~0xC0);
    regImage.at(kDuty) = setBit(regImage.at(kDuty), 6, true);
    regImage.at(kDuty8) = u8(regImage.at(kDuty8) & ~0xC0);
  } else if (on) {
    duty8 = setBit(duty8, 7, true);
    regImage.at(kDuty8) = u8((regImage.at(kDuty8) | 0x80) & ~0x40);
  } else {
    duty8 = setBit(duty8, 7, false);
    duty = setBit(duty, 6, false);
  }
  const bool a = chip.CdExecCommand(0x21, kDuty, 1, &duty) == kStatusOk;
  const bool b = chip.CdExecCommand(0x21, kDuty8, 1, &duty8) == kStatusOk;
  return a && b;
}

int CFitApi::SetPWMDuty(u8 duty) {
  auto img = localImage();
  if (chip.CdRegRead(img.get(), 0xE800, kRegCount) != kStatusOk) return 0;
  u8& d = img->at(kDuty);
  u8& d8 = img->at(kDuty8);
  d = u8((d & ~0x3F) | (duty & 0x3F));
  // At level 1 the duty spreads over two registers: 0xC5 puts 5 in bits 0-5 of kDuty and sets bit
  // 6 of both kDuty and kDuty8. At level 0, bit 6 of kDuty is the switch set by SetPWMLampMode and
  // is left alone.
  if (PwmLampLevel == 1) {
    d = setBit(d, 6, duty & 0x40);
    if (duty & 0x80) d8 = setBit(d8, 6, true);
  }
  const bool a = chip.CdRegWrite(img.get(), kDuty, 1) == kStatusOk;
  const bool b = chip.CdRegWrite(img.get(), kDuty8, 1) == kStatusOk;
  regImage.at(kDuty) = u8((regImage.at(kDuty) & 0x80) | (d & 0x7F));
  regImage.at(kDuty8) = u8((regImage.at(kDuty8) & 0x3F) | (d8 & 0xC0));
  return a && b;
}

int CFitApi::GetCurPwm(u8* duty) {
  u8 v = 0;
  if (!duty || chip.CdExecCommand(0x20, kDuty, 1, &v) != kStatusOk) return 0;
  *duty = v & 0x3F;
  return 1;
}

int CFitApi::GetDefFixedPwmFromIni() {
  // Order: source (flatbed, transparency, negative), CCD (Sony, Toshiba), USB (2.0, 1.1).
  static const char* const kSuffix[3] = {"", "_TA", "_NEG"};
  static const char* const kStem[4] = {"S_USB2FixedPwm", "S_USB1FixedPwm", "T_USB2FixedPwm", "T_USB1FixedPwm"};
  static const u8 kDefault[3] = {22, 18, 18};
  char key[40];
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 4; ++k) {
      // The keys carry their trailing blank, which no line of a profile matches.
      std::snprintf(key, sizeof key, "%s%s ", kStem[k], kSuffix[s]);
      // GetDefFixedPwm computes the same index from source, CCD and USB, so the two orders must
      // change together.
      FixedPwmTable[s * 4 + k] = u8(CheckPrivateProfileInt("PLATFORM", key, kDefault[s], kCalibProfile));
    }
  return 1;
}

u8 CFitApi::GetDefFixedPwm(u8 src) {
  if (src < 1 || src > 3) return 0;
  // Source 2 with a Toshiba CCD on USB 1.1 reads slot 4 + 2 + 1 = 7. The table and CCDType must be
  // set before this.
  return FixedPwmTable[(src - 1) * 4 + (CCDType == 1 ? 2 : 0) + (usb2 ? 0 : 1)];
}

int CFitApi::SetDefFixedPwm(u8 src) {
  const u8 duty = GetDefFixedPwm(src);
  if (!SetPWMLampMode(1)) return 0;
  u8 current = 0;
  if (!GetCurPwm(&current) || current != duty) return SetPWMDuty(duty);
  return 1;
}

int CFitApi::GetOverDriveTimeFromIni() {
  OverDriveTime_FLB = u32(CheckPrivateProfileInt("PLATFORM", "OverDriveTime_FLB", 20000, kCalibProfile));
  OverDriveTime_TA = u32(CheckPrivateProfileInt("PLATFORM", "OverDriveTime_TA", 35000, kCalibProfile));
  return 1;
}

u8 CFitApi::GetGainMode(u16 dpi, u16 src) {
  const char* key = src == 1 ? "600DpiGainControl" : src == 2 ? "600DpiGainControl_TA" : "600DpiGainControl_NEG";
  // The lookup runs for every source, though the last branch ignores its value, and it leaves the
  // main profile as the selected text.
  const i32 value = GetInitializeData("SCAN_PARAM", key, src == 2 ? 0 : 1, scanParam.IniFile.MainProfileName);
  const bool upTo600 = dpi == 100 || dpi == 200 || dpi == 300 || dpi == 600;
  if (src == 1) {
    if (!upTo600) return 0;
    // Over USB 1.1 only 100 dpi gets high gain, whatever the profile says.
    return usb2 ? u8(value) : dpi == 100 ? 1 : 0;
  }
  if (src == 2) return (upTo600 || dpi == 1200 || dpi == 2400) && usb2 && value != 0 ? 1 : 0;
  return upTo600 ? 1 : 0;
}

u8 CFitApi::GetPAGValue(u16 src, u8 colour, u8 gainMode, u8 usbTwo) {
  const char* group = src == 1 ? "CalibReflective" : src == 2 ? "CalibTransparent" : "CalibNegativeFilm";
  static const char* const kHi[3] = {"Hi_PAGR", "Hi_PAGG", "Hi_PAGB"};
  static const char* const kLo[3] = {"Lo_PAGR", "Lo_PAGG", "Lo_PAGB"};
  const u8 c = colour > 2 ? 1 : colour;  // true grey takes the green entry
  const char* key = usbTwo && gainMode == 1 ? kHi[c] : kLo[c];
  return u8(GetInitializeData(group, key, 3, kCalibProfile));
}

// Bit 1 of 0xE969 is low when the adapter is present. A failed read also gives 0, the same as no
// adapter.
int CFitApi::IsTMAAttached() {
  u8 r[2] = {};
  return chip.CdExecCommand(0x20, 0xE968, 2, r) == kStatusOk && !(r[1] & 0x02);
}

u32 CFitApi::GetModelID(u8* out) {
  u8 v = 0;
  const u32 st = chip.CdExecCommand(0x20, 0xFE3C, 1, &v);
  if (out) *out = v;
  return st;
}

u32 CFitApi::Rq_GetCCDTypeFromGPIO(u8* type) {
  if (type) *type = 2;
  u8 saved50[2] = {}, saved56[2] = {};
  u32 st = chip.CdExecCommand(0x20, 0xE950, 2, saved50);
  if (st == kStatusOk) st = chip.CdExecCommand(0x20, 0xE956, 2, saved56);
  if (st != kStatusOk) return st;
  u8 set50[2] = {0xFF, 0x13}, set56[2] = {0xF0, 0xFC};
  st = chip.CdExecCommand(0x21, 0xE950, 2, set50);
  if (st == kStatusOk) st = chip.CdExecCommand(0x21, 0xE956, 2, set56);
  u8 r[2] = {};
  if (st == kStatusOk) {
    Delay(12, nullptr);
    st = chip.CdExecCommand(0x20, 0xE968, 2, r);
  }
  if (st == kStatusOk) {
    // A low bit 0 of 0xE969 means Toshiba. The members change only after a successful read, so a
    // failure keeps the earlier type.
    const bool toshiba = !(r[1] & 0x01);
    CCDType = toshiba ? 1 : 0;
    toshibaCCD = toshiba ? 1 : 0;
    sonyCCD = toshiba ? 0 : 1;
    if (type) *type = toshiba ? 1 : 0;
  }
  // The saved values go back even when the probe failed, since one of its writes may already have
  // taken effect. The returned status is that of the probe, not of the restoring.
  chip.CdExecCommand(0x21, 0xE950, 2, saved50);
  chip.CdExecCommand(0x21, 0xE956, 2, saved56);
  return st;
}

// Returns 0 in every case, and only the low eight bits of the button state reach out.
u32 CFitApi::GetButtonStatus(u8* out) {
  const u32 b = chip.CdMacGetButtonStatus();
  if (out) *out = u8(b);
  return 0;
}

u32 CFitApi::EnableButton() { return chip.CdMacCreateButtonThread(); }

}  // namespace velkdriver
