// The test driver behind FakeVelkDriver.h: RTFlowCtrl by the driver's
// contract over a small model of the scanner.
#include "FakeVelkDriver.h"

#include <algorithm>
#include <cstring>

namespace fakevelk {
namespace {

// The one state shared by both exports: tests reach it through FakeVelkControl to set faults and
// read the recorded calls, while RTFlowCtrl works on it.
State& S() {
  static State* state = new State();  // never destroyed: callers may run during exit
  return *state;
}

// Kept outside State, so closing the device does not clear it.
uintptr_t g_handle = 0;

// Tells RTFlowCtrl how many bytes of buf to record before the operation runs. It gives 0 where buf
// is an output or carries a value in the pointer itself, which must not be dereferenced. The
// caller's buffer must hold the full count, even where Serve reads a single byte.
size_t InputBytes(uint8_t op, const void* buf) {
  if (!buf) return 0;
  switch (op) {
    case RT_OP_CALCULATE_IMAGE_SIZE: return sizeof(RT_SCAN_IMAGE);
    case RT_OP_GET_NVRAM:
    case RT_OP_SET_NVRAM: return sizeof(RT_NVRAM_ACCESS);
    case RT_OP_SET_PARAM: return sizeof(RT_SCAN_PARAM);
    case RT_OP_ENABLE_PREVIEW:
    case RT_OP_SET_LAMP_ZK:
    case RT_OP_SET_LAMP_STATUS: return 4;
    case RT_OP_SET_LAMP_TIMER: return 2;
    case RT_OP_PARK: return 1;
    case RT_OP_SET_GAMMA_ZK: return sizeof(RT_GAMMA_TABLE);
    case RT_OP_LOAD_FW:
    case RT_OP_IS_SCANNER_EXIST:
    case RT_OP_LOAD_FW_ONLY: return strnlen(static_cast<const char*>(buf), 1024);
    default: return 0;
  }
}

// Bytes of one image line as the module counts them.
uint32_t LineBytes(const RT_SCAN_PARAM& p) {
  // A reversed window counts as empty instead of wrapping to a huge unsigned width.
  const uint32_t e = p.Right > p.Left ? uint32_t(p.Right - p.Left) : 0;
  switch (p.Composition) {
    // Line art packs eight pixels to a byte, rounded up: 10 pixels take (10 + 7) / 8 = 2 bytes.
    case RT_COMPOSITION_LINEART: return (e + 7) / 8;
    case RT_COMPOSITION_GREY: return p.BitDepth > 8 ? 2 * e : e;
    default: return p.BitDepth > 8 ? 6 * e : 3 * e;
  }
}

void ReadCapabilities(State& s) {
  // The driver's fixed INQUIRY reply: 2400 dpi optical, 8.50 x 11.70 inches.
  s.maxResolution = 38400;
  // Lengths are in 1/2400 inch: 8.50 * 2400 = 20400 and 11.70 * 2400 = 28080.
  s.maxWidth = 20400;
  s.maxLength = 28080;
}

void IdentityGamma(State& s) {
  for (int i = 0; i < 256; ++i) s.gamma.Red[i] = s.gamma.Green[i] = s.gamma.Blue[i] = uint8_t(i);
  s.gammaAllocated = true;
}

// Ends the session and the scan but leaves the accepted window, lamp and gamma alone; callers that
// also drop gamma or the profile name do so themselves.
void Close(State& s) {
  s.open = false;
  s.scanning = false;
}

bool OneOf(unsigned v, std::initializer_list<unsigned> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Checks a window against the limits that ReadCapabilities stored. Malformed values answer
// RT_REJECTED; halftone is tested last, so an otherwise valid halftone window answers RT_FAILED
// instead.
int CheckParam(const State& s, const RT_SCAN_PARAM& p) {
  if (p.Source > 3 || p.Source == RT_SOURCE_ADF) return RT_REJECTED;  // no feeder, ever
  if (!OneOf(p.Composition, {0, 1, 2, 6})) return RT_REJECTED;
  if (!OneOf(p.Dropout, {0, 0x80, 0x40, 0x20})) return RT_REJECTED;
  if (!OneOf(p.BitDepth, {1, 8, 10, 12, 14, 16})) return RT_REJECTED;
  if (p.Composition <= 1 && p.BitDepth != 1) return RT_REJECTED;
  if (p.XResolution == 0 || p.XResolution > s.maxResolution) return RT_REJECTED;
  if (p.YResolution == 0 || p.YResolution > s.maxResolution) return RT_REJECTED;
  if (!(p.Left + 1 < s.maxWidth) || !(p.Top + 1 < s.maxLength)) return RT_REJECTED;
  if (!(p.Left < p.Right && p.Right <= s.maxWidth && p.Top < p.Bottom && p.Bottom <= s.maxLength)) return RT_REJECTED;
  if (p.Reserved25 > 1) return RT_REJECTED;
  if (p.Composition == RT_COMPOSITION_GREY && (p.Highlight == 0 || p.Shadow >= p.Highlight)) return RT_REJECTED;
  // Exactly one of the three lowest bits must be set and the others clear, so 3 is refused as well
  // as 0x21.
  if (!OneOf(p.Format & 0x1F, {1, 2, 4}) || (p.Format & 0xE0)) return RT_REJECTED;
  // The curve is optional: a null pointer skips these checks.
  if (const auto* curve = static_cast<const RT_GAMMA_CURVE*>(p.GammaCurve)) {
    if (curve->TableCount == 0 || curve->TableCount > 3 || !OneOf(curve->InputBits, {8, 10, 12, 14, 16}) ||
        !OneOf(curve->OutputBits, {8, 10, 12, 14, 16}))
      return RT_REJECTED;
  }
  // Halftone has no window decoding in the firmware: the window is refused there.
  if (p.Composition == RT_COMPOSITION_HALFTONE) return RT_FAILED;
  return RT_OK;
}

int ReadNvram(State& s, const RT_NVRAM_ACCESS& a) {
  if (s.nvramFails || !s.open) return RT_FAILED;
  // Above this length the whole memory is copied whatever Offset and Length say, so Data must have
  // room for RT_NVRAM_SIZE bytes.
  if (a.Length > RT_NVRAM_WHOLE_READ_ABOVE) {
    if (!a.Data) return RT_FAILED;
    std::memcpy(a.Data, s.nvram, RT_NVRAM_SIZE);
    return RT_OK;
  }
  // An offset past the window is pulled back to its last byte, and the count is then cut so that
  // the copy ends there. Data may be null only if nothing is left to copy.
  const unsigned at = std::min<unsigned>(RT_NVRAM_WINDOW_BASE + a.Offset, RT_NVRAM_WINDOW_LAST);
  const unsigned n = std::min<unsigned>(a.Length, RT_NVRAM_WINDOW_LAST + 1 - at);
  if (n && !a.Data) return RT_FAILED;
  if (n) std::memcpy(a.Data, s.nvram + at, n);
  return RT_OK;
}

void Format(State& s) {
  std::memset(s.nvram + 83, 0xFF, 124 - 83);
  const uint8_t mark[4] = {0x00, 0x55, 0xAA, 0x02};
  std::memcpy(s.nvram + 124, mark, 4);
  // Byte 122 lies inside the range filled with 0xFF above, so it has to be set after the fill.
  s.nvram[122] = 0x8A;
}

bool SerialChar(uint8_t c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int WriteNvram(State& s, const RT_NVRAM_ACCESS& a) {
  if (s.nvramFails || !s.open) return RT_FAILED;
  // This offset is a command, not a position, so it is handled before the clamping and without
  // looking at Data.
  if (a.Offset == RT_NVRAM_FORMAT_OFFSET) {
    Format(s);
    return RT_OK;
  }
  const unsigned at = std::min<unsigned>(RT_NVRAM_WINDOW_BASE + a.Offset, RT_NVRAM_WINDOW_LAST);
  const unsigned limit = std::min<unsigned>(a.Length, RT_NVRAM_WINDOW_LAST + 1 - at);
  if (limit && !a.Data) return RT_FAILED;
  // Pattern bytes include control codes that SerialChar refuses, so such data skips the character
  // check below.
  bool pattern = true;  // the factory test pattern 0, 1, 2, ...
  for (unsigned i = 0; i < (a.Length & 0xFFu) && a.Data; ++i) pattern = pattern && a.Data[i] == uint8_t(i);
  // The free bytes before the serial text take only what fits in front of it.
  const unsigned count = a.Offset <= 24 ? std::min<unsigned>(a.Length, 25 - a.Offset) : limit;
  // This copy precedes the character check, so a serial refused below leaves these bytes written
  // but the descriptor unchanged.
  if (count) std::memcpy(s.nvram + at, a.Data, count);
  // Serial text arrives either at its own offset or as the tail of a write from offset 0 that runs
  // past byte 25.
  const bool serial = a.Offset == RT_NVRAM_SERIAL_OFFSET || (a.Offset == 0 && a.Length > 25);
  if (!serial) return RT_OK;
  const uint8_t* text = a.Offset == 0 ? a.Data + 25 : a.Data;
  // From offset 0 the first 25 bytes are not text: a limit of 41 leaves 16 characters.
  unsigned n = a.Offset == 0 ? (limit > 25 ? limit - 25 : 0) : limit;
  n = std::min(n, RT_NVRAM_SERIAL_MAX);
  // The text ends at its first NUL: a zero-filled field holds a shorter serial.
  n = unsigned(std::find(text, text + n, 0) - text);
  if (!pattern)
    for (unsigned i = 0; i < n; ++i)
      if (!SerialChar(text[i])) return RT_FAILED;
  std::memcpy(s.nvram + RT_NVRAM_WINDOW_BASE + RT_NVRAM_SERIAL_OFFSET, text, n);
  // Builds a USB string descriptor: total length, type 3, then two bytes per character, the high
  // one left at zero by the initialiser.
  uint8_t d[RT_NVRAM_DESCRIPTOR_BYTES] = {};
  d[0] = uint8_t(2 + 2 * n);
  d[1] = 3;
  for (unsigned i = 0; i < n; ++i) d[2 + 2 * i] = text[i];
  unsigned sum = 0;
  for (unsigned i = 0; i <= 2 * n; ++i) sum += d[i];
  // The checksum brings the summed bytes to 0x5A modulo 256. For the serial "A" they are 4 + 3 +
  // 65 = 0x48, so d[32] is 0x12.
  d[32] = uint8_t(0x5A - sum);
  std::memcpy(s.nvram, d, sizeof d);
  return RT_OK;
}

// Code 2 lights the XPA lamp and puts the flatbed out, 4 puts the flatbed out and keeps XPA as it
// was, 0 does the reverse, and other codes light the flatbed. Code 4 with the flatbed lit
// therefore leaves both dark.
int SetLamp(State& s, uint8_t code) {
  if (!s.open) return RT_FW_LAMP_FAIL;
  const bool flatLit = s.lampOn && !s.lampXpa;
  const bool xpaLit = s.lampOn && s.lampXpa;
  // lampXpa changes only when a lamp is lit, so it still names the last one used after switching
  // off.
  auto set = [&](bool flat, bool xpa) {
    s.lampOn = flat || xpa;
    if (s.lampOn) s.lampXpa = xpa;
  };
  switch (code) {
    case 2: set(false, true); break;
    case 4: set(false, xpaLit); break;
    case 0: set(flatLit, false); break;
    default: set(true, false); break;
  }
  return RT_FW_OK;
}

int Read(State& s, void* buf, DWORD* pLen, DWORD* pDone) {
  if (!pLen || !buf) return RT_REJECTED;
  if (!s.scanning) return RT_FAILED;
  // Held in 64 bits so that adding it to the read position cannot wrap at 32 bits before the
  // comparison with the total.
  const uint64_t n = *pLen;
  const uint64_t total = uint64_t(s.bytesPerLine) * s.lines;
  // A request past the end fails as a whole: nothing is copied and the position stays.
  if (s.readPos + n > total) return RT_FAILED;
  // A negative failAtLine turns this off. With 100 bytes per line and failAtLine 3, reads ending
  // at byte 300 succeed and one reaching byte 301 fails.
  if (s.failAtLine >= 0 && s.readPos + n > uint64_t(s.failAtLine) * s.bytesPerLine) return RT_FAILED;
  auto* out = static_cast<uint8_t*>(buf);
  // Each byte is made from its position in the image, so the size of the reads does not change the
  // data.
  for (uint64_t i = 0; i < n; ++i) out[i] = ImageByte(s.readPos + i);
  s.readPos += n;
  if (pDone) *pDone = DWORD(n);
  return RT_OK;
}

int Serve(State& s, void* hDev, uint8_t op, void* buf, DWORD* pLen, DWORD* pDone) {
  (void)hDev;
  // Some operations answer with one byte through pLen and leave the rest of the caller's DWORD
  // untouched.
  auto* byteOut = reinterpret_cast<uint8_t*>(pLen);
  switch (op) {
    case RT_OP_LOAD_FW:
    case RT_OP_LOAD_FW_ONLY:
    case RT_OP_IS_SCANNER_EXIST: {
      // Must come before the strcpy: a name of 255 characters passes and one of 256 is rejected.
      if (buf && strnlen(static_cast<const char*>(buf), 256) > 255) return RT_REJECTED;
      if (buf && op == RT_OP_LOAD_FW) std::strcpy(s.iniName, static_cast<const char*>(buf));
      // Loading through these operations rather than RT_OP_LOAD_FW_ZK makes a later park set the
      // lamp timer.
      s.invokedByModule = false;
      if (!s.present) return RT_FAILED;
      s.open = true;
      if (op == RT_OP_LOAD_FW && buf) ReadCapabilities(s);
      return RT_OK;
    }
    case RT_OP_GET_DEVICE_HANDLE: return int(g_handle & 0xFFFF);
    case RT_OP_SET_DEVICE_HANDLE: {
      // The pointer itself is the value. Zero closes the device, all bits set also drops gamma and
      // the profile name, and other values become the new handle.
      const uintptr_t h = reinterpret_cast<uintptr_t>(buf);
      if (h == UINTPTR_MAX) {
        s.gammaAllocated = false;
        s.iniName[0] = '\0';
      }
      if (h == 0 || h == UINTPTR_MAX) {
        Close(s);
        return RT_FW_CLOSED;
      }
      g_handle = h;
      return RT_FW_OK;
    }
    case RT_OP_GET_CAPABILITY:
      if (!pLen) return RT_REJECTED;
      ReadCapabilities(s);
      return RT_OK;
    case RT_OP_CALCULATE_IMAGE_SIZE: {
      if (!buf || !pLen) return RT_REJECTED;
      const auto& im = *static_cast<const RT_SCAN_IMAGE*>(buf);
      // Line art counts an eighth of a byte per pixel and the fraction is dropped: 100 pixels give
      // 12.5, so 12, where LineBytes rounds up to 13.
      const float factor = im.Composition == 0 ? 0.125f : im.Composition == 6 ? 3.0f : 1.0f;
      const float bpl = float(int(im.Right) - int(im.Left)) * float((im.BitDepth + 7) / 8) * factor;
      const int lines = int(im.Bottom) - int(im.Top);
      // For this operation pLen points to a whole RT_READ_BUFFER, which the caller must supply.
      auto* rb = reinterpret_cast<RT_READ_BUFFER*>(pLen);
      rb->BytesPerLine = rb->BytesPerLine2 = bpl > 0 ? uint32_t(bpl) : 0;
      rb->Lines = rb->Lines2 = lines > 0 ? uint32_t(lines) : 0;
      return RT_OK;
    }
    case RT_OP_GET_MODEL_ID:
    case RT_OP_GET_MID:
      if (!pLen) return RT_REJECTED;
      if (!s.open) return RT_FAILED;
      byteOut[0] = s.modelId;
      return RT_OK;
    case RT_OP_GET_CCD_ID:
      if (!pLen) return RT_REJECTED;
      byteOut[0] = s.open ? s.ccdType : 2;
      return RT_OK;
    case RT_OP_GET_NVRAM:
      if (!buf) return RT_FAILED;
      return ReadNvram(s, *static_cast<const RT_NVRAM_ACCESS*>(buf));
    case RT_OP_GET_NVRAM_SIZE: return RT_FAILED;
    case RT_OP_SET_PARAM: {
      if (!buf) return RT_REJECTED;
      const auto* in = static_cast<const RT_SCAN_PARAM*>(buf);
      // Only the first Length bytes are replaced, so a shorter record keeps the tail of the
      // previous one. The kept copy changes even if the check then refuses it; the line size and
      // count do not.
      std::memcpy(&s.kept, in, std::min<size_t>(in->Length, sizeof s.kept));
      const int r = CheckParam(s, s.kept);
      if (r == RT_OK) {
        s.windowAccepted = true;
        s.bytesPerLine = LineBytes(s.kept);
        s.lines = uint32_t(s.kept.Bottom - s.kept.Top);
      }
      return r;
    }
    case RT_OP_SET_NVRAM:
      if (!buf) return RT_FAILED;
      return WriteNvram(s, *static_cast<const RT_NVRAM_ACCESS*>(buf));
    case RT_OP_START:
      if (!s.open || !s.windowAccepted) return RT_FAILED;
      // The error stays readable through RT_OP_IS_CALIB_ERROR until a later start succeeds.
      if (s.calibrationFails) {
        s.calibError = 1;
        return RT_FAILED;
      }
      s.calibError = 0;
      s.scanning = true;
      s.readPos = 0;
      return RT_OK;
    case RT_OP_READ: return Read(s, buf, pLen, pDone);
    case RT_OP_PARK:
      s.scanning = false;
      if (!s.invokedByModule) s.lampTimer = 13;
      return RT_OK;
    case RT_OP_GET_LAMP_STATUS:
      if (!pLen || !s.open) return RT_FW_FAIL;
      byteOut[0] = uint8_t((s.lampOn && !s.lampXpa ? RT_LAMP_STATUS_FLATBED : 0) |
                           (s.lampOn && s.lampXpa ? RT_LAMP_STATUS_XPA : 0));
      return RT_FW_OK;
    case RT_OP_SET_LAMP_STATUS: {
      if (!buf || !s.open) return RT_FW_FAIL;
      const uint8_t b = *static_cast<const uint8_t*>(buf);
      // Bits 0 and 2 both mean the flatbed and bit 1 means XPA. With both requested, as in 3, XPA
      // is the one lit.
      const bool flat = (b & 5) != 0, xpa = (b & 2) != 0;
      s.lampOn = flat || xpa;
      if (s.lampOn) s.lampXpa = xpa;
      return RT_FW_OK;
    }
    case RT_OP_GET_XPA_STATUS:
      if (!pLen) return RT_REJECTED;
      *pLen = s.xpaAttached ? 1 : 0;
      return RT_OK;
    case RT_OP_SET_LAMP_TIMER:
      if (!buf || !s.open) return RT_FW_FAIL;
      s.lampTimer = *static_cast<const uint8_t*>(buf);
      return RT_FW_OK;
    case RT_OP_GET_BUTTON_STATUS:
      if (!buf) return RT_REJECTED;
      if (!s.open) return RT_FAILED;
      *static_cast<uint8_t*>(buf) = s.button;
      return RT_OK;
    case RT_OP_CLOSE:
      Close(s);
      s.gammaAllocated = false;
      s.iniName[0] = '\0';
      return RT_OK;
    case RT_OP_WAVE_TEST:
      if (!buf || !pLen) return RT_REJECTED;
      if (!s.open) return RT_FAILED;
      std::memset(buf, 0x80, *pLen);
      return RT_OK;
    case RT_OP_MOTOR_MOVE:
      return pDone ? RT_OK : RT_REJECTED;
    case RT_OP_IS_MOTOR_HOME: return s.open && !s.scanning ? 1 : 0;
    case RT_OP_ENABLE_PREVIEW:
      if (!buf) return RT_REJECTED;
      s.preview = *static_cast<const uint8_t*>(buf);
      return RT_OK;
    case RT_OP_IS_CALIB_ERROR: return s.calibError;
    case RT_OP_LOAD_FW_ZK:
      // Set before the checks, so it holds even if the load fails. The device id travels in the
      // pointer argument and must equal the one in the state.
      s.invokedByModule = true;
      if (!s.present || RtDeviceIdFromArgument(buf) != s.deviceId) return RT_FAILED;
      s.open = true;
      IdentityGamma(s);
      ReadCapabilities(s);
      return RT_OK;
    case RT_OP_SET_LAMP_ZK:
      if (!buf) return RT_FW_LAMP_FAIL;
      return SetLamp(s, *static_cast<const uint8_t*>(buf));
    case RT_OP_SET_GAMMA_ZK:
      if (buf) std::memcpy(&s.gamma, buf, sizeof s.gamma);
      else IdentityGamma(s);
      s.gammaAllocated = true;
      return RT_FW_OK;
    default: return RT_OK;  // unknown operations and those without firmware behind them
  }
}

}  // namespace
}  // namespace fakevelk

// C linkage keeps the exported name plain, so the tests can look it up in the bundle as text.
extern "C" RTFLOWCTRL_API fakevelk::State* FakeVelkControl() { return &fakevelk::S(); }

// Records the arguments, then answers from an injected status or from Serve. Inputs are copied
// first because serving may overwrite the caller's memory.
extern "C" RTFLOWCTRL_API int RTFlowCtrl(void* hDev, uint8_t op, void* buf, DWORD* pLen, DWORD* pDone,
                                         RT_SCAN_CC* cc) {
  using namespace fakevelk;
  State& s = S();
  Call c;
  c.op = op;
  c.hDev = reinterpret_cast<uintptr_t>(hDev);
  c.bufValue = reinterpret_cast<uintptr_t>(buf);
  if (const size_t n = InputBytes(op, buf)) {
    const auto* b = static_cast<const uint8_t*>(buf);
    c.buf.assign(b, b + n);
  }
  // The access record holds just a pointer to its data, so the bytes to be written are copied as
  // well.
  if (op == RT_OP_SET_NVRAM && buf) {
    const auto& a = *static_cast<const RT_NVRAM_ACCESS*>(buf);
    if (a.Data) c.data.assign(a.Data, a.Data + std::min<unsigned>(a.Length, RT_NVRAM_SIZE));
  }
  c.hasLen = pLen != nullptr;
  // For the image size pLen is purely an output, so its content is not read here.
  if (pLen && op != RT_OP_CALCULATE_IMAGE_SIZE) c.len = *pLen;
  c.hasDone = pDone != nullptr;
  if (pDone) c.done = *pDone;
  c.lenIsDone = pLen && pLen == pDone;
  c.hasCc = cc != nullptr;
  if (cc) c.ccCode = cc->Code;
  auto inj = s.inject.find(op);
  // A positive count is used up call by call, a negative one lasts, and zero is inactive. An
  // injected status bypasses Serve, so the scanner state stays as it was.
  if (inj != s.inject.end() && inj->second.times != 0) {
    c.status = inj->second.status;
    if (inj->second.times > 0) --inj->second.times;
  } else {
    c.status = Serve(s, hDev, op, buf, pLen, pDone);
  }
  s.calls.push_back(std::move(c));
  // The record has been moved into the list, so the status is read from there.
  return s.calls.back().status;
}
