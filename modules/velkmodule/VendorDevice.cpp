// Lamps, the transparency adapter, capabilities, the lamp timer, buttons,
// NVRAM (direct and through the wrapper variables) and the hardware
// properties.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "CVendorImpl.h"

namespace velkmodule {

namespace {

// The button methods and GetNVRAMValue give CHRESULT this value where the other methods here give
// 0. The button-press lines go to LogPrintf with it too.
constexpr DWORD kQuiet = 0x1;
constexpr WORD kButtonCount = 4;
constexpr WORD kNvramSize = RT_NVRAM_SIZE;
// Bits 1, 2, 4, 8, 16 and 32, one for each variable that ValueRun knows. A new variable needs both
// its bit here and its case there, since the value methods test both.
constexpr DWORD kValueMask = 0x3F;
constexpr DWORD kStringMask = 0x1;
// The serial text is read and written at exactly this length, with no terminator stored.
// GetNVRAMString supplies the terminator from its zeroed buffer.
constexpr WORD kSerialBytes = 11;

// The window bytes of a value variable; false for anything but one of the
// six single bits.
bool ValueRun(DWORD variable, WORD* offset, WORD* bytes, bool* date) {
  *date = false;
  // The match is on the whole number, so two bits together, such as 3, pass the caller's mask test
  // but end in the default case. On false, offset and bytes keep what the caller put there.
  switch (variable) {
    // These are the same four bytes that StartScan raises by one for each scan, so setting
    // variable 1 sets the scan counter.
    case 1: *offset = 0; *bytes = 4; return true;
    case 2: *offset = 12; *bytes = 3; *date = true; return true;
    case 4: *offset = 15; *bytes = 1; return true;
    case 8: *offset = 16; *bytes = 3; *date = true; return true;
    case 16: *offset = 19; *bytes = 3; *date = true; return true;
    case 32: *offset = 22; *bytes = 1; return true;
    default: return false;
  }
}

// Returns a malloc block that nothing here frees once it is handed out through the host's text
// pointer, or null when memory runs out.
wchar_t* WideCopy(const char* text) {
  const size_t n = std::strlen(text);
  auto* out = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  // The loop runs to n inclusive, so the terminator is copied as well. The cast to unsigned char
  // keeps a byte such as 0xE9 at 0x00E9 instead of letting a signed char extend it into a negative
  // value.
  for (size_t i = 0; i <= n; ++i) out[i] = wchar_t(static_cast<unsigned char>(text[i]));
  return out;
}

void FillResolutions(QUILLON_RESOLUTIONS& r) {
  r.wOpticalResolution = r.wMaxXResolution = r.wMaxYResolution = 2400;
  r.wMinResolution = 100;
}

// Fills only the first two depth entries, and both callers clear the whole record beforehand. The
// 256 one-byte gamma entries promised here are the only size SetGammaTable accepts.
void FillDepthsAndGamma(QUILLON_DEPTHS& d, QUILLON_GAMMA_SHAPE& g) {
  d.byColorBitsPerPixel[0] = d.byGreyBitsPerPixel[0] = 8;
  d.byColorBitsPerPixel[1] = d.byGreyBitsPerPixel[1] = 16;
  g.nGammaEntriesPerChannel = 256;
  g.nGammaMaxEntryValue = 255;
  g.wGammaBytesPerEntry = 1;
}

}  // namespace

// Wraps one NVRAM transfer in the driver's access record, passing the caller's buffer itself and
// not a copy. A read therefore lands directly in data, which must have room for length bytes.
// Callers compare the result with RT_OK.
int CVendorImpl::Nvram(uint8_t op, WORD offset, BYTE* data, WORD length) {
  RT_NVRAM_ACCESS a{};
  a.Offset = offset;
  a.Data = data;
  a.Length = length;
  return Flow(op, &a, nullptr, nullptr, true);
}

// ---------------------------------------------------------------------------
// Lamps and the adapter

HRESULT CVendorImpl::Lamp(const char* tag, DWORD id, RT_LAMP_CODE code, DWORD selectAfter, DWORD* err) {
  // The four lamp methods all run through here and differ in tag, lamp code and the selection left
  // behind. This operation reports success as RT_FW_OK, not the RT_OK that the button and NVRAM
  // operations return.
  CHRESULT hr(tag, id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  RT_LAMP_CODE request = code;
  if (Flow(RT_OP_SET_LAMP_ZK, &request) != RT_FW_OK) {
    *err = QERR_SCANNER_LAMP_FAILED;
    return hr = E_FAIL;
  }
  // Changed only once the driver has accepted the request, so a failed one leaves GetLampStatus
  // looking at the same lamp as before.
  m_dwLampSelect = selectAfter;
  return hr;
}

// The select after each request is as the host has always seen it: LampOff
// makes GetLampStatus report the transparency lamp, XPALampOff the flatbed.
HRESULT CVendorImpl::LampOn(DWORD id, DWORD* err) { return Lamp("zkvyVelk::LampOn", id, RT_LAMP_FLATBED_ON, 0, err); }
HRESULT CVendorImpl::LampOff(DWORD id, DWORD* err) {
  return Lamp("zkvyVelk::LampOff", id, RT_LAMP_FLATBED_OFF, 1, err);
}
HRESULT CVendorImpl::XPALampOn(DWORD id, DWORD* err) { return Lamp("zkvyVelk::XPALampOn", id, RT_LAMP_XPA_ON, 1, err); }
HRESULT CVendorImpl::XPALampOff(DWORD id, DWORD* err) {
  return Lamp("zkvyVelk::XPALampOff", id, RT_LAMP_XPA_OFF, 0, err);
}

HRESULT CVendorImpl::GetLampStatus(DWORD id, BYTE* lit, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetLampStatus", id, err, 0);
  if (!lit || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // There is no buffer for this operation; the answer comes back through Flow's length pointer.
  // Bit 0 is the flatbed lamp and bit 1 the transparency lamp, and m_dwLampSelect picks one. With
  // a status of 2, lit is 0 after LampOn has selected the flatbed, but 1 after XPALampOn.
  DWORD status = 0;
  if (Flow(RT_OP_GET_LAMP_STATUS, nullptr, &status) != RT_FW_OK) {
    *lit = 0;
    *err = QERR_SCANNER_LAMP_FAILED;
    return hr = E_FAIL;
  }
  *lit = BYTE((status >> (m_dwLampSelect == 1 ? 1 : 0)) & 1);
  return hr;
}

HRESULT CVendorImpl::XPAIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("zkvyVelk::XPAIsReady", id, err, 0);
  if (!ready || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *ready = 0;
  // Starts at 0 so that no stale bits remain if the reply fills less than the DWORD. Unlike
  // GetXPACapabilities, this method reports a failed query as a communication error, with ready
  // left at 0.
  DWORD attached = 0;
  if (Flow(RT_OP_GET_XPA_STATUS, nullptr, &attached) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  *ready = BYTE(attached);
  return hr;
}

HRESULT CVendorImpl::GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetScannerCababilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  // Cleared before the session check, so a call without an open session hands back zeros and not
  // the host's old contents.
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // Everything from here on is constant and no driver call is made, so the method succeeds with an
  // open session even while the driver is unbound.
  std::strcpy(caps->szModelNumber, "Velk");
  caps->wLampWarmupTime = 0;
  FillResolutions(caps->Resolutions);
  caps->Sizes.dwMaxWidth = 2550;
  caps->Sizes.dwMaxHeight = 3510;
  caps->Sizes.dwMinWidth = caps->Sizes.dwMinHeight = 10;
  caps->wPixelOrder = Q_PIXEL_ORDER_RGB;
  caps->wPixelPacking = Q_PIXEL_PACKED;
  // These are the three modes ConvertParameters accepts, one at a time. A mode added here needs a
  // composition there.
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  caps->dwScanOptions = Q_PREVIEW | Q_PIXEL_COORDINATES;
  caps->wGreyChannels = Q_GREY_RED | Q_GREY_GREEN | Q_GREY_BLUE | Q_GREY_NTSC;
  caps->wPaperPath = Q_PAPER_PATH_FLATBED;
  FillDepthsAndGamma(caps->Depths, caps->Gamma);
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CVendorImpl::GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetXPACapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  DWORD attached = 0;
  // A failed query counts as no adapter and does not fail the method. The bit is 1 only when the
  // driver answers RT_OK and the value is exactly 1; the rest of the record is filled in either
  // way.
  caps->Model.bHas = Flow(RT_OP_GET_XPA_STATUS, nullptr, &attached) == RT_OK && attached == 1 ? 1 : 0;
  caps->wLampWarmupTime = 1;
  FillResolutions(caps->Resolutions);
  caps->Sizes.dwMaxWidth = 1140;
  caps->Sizes.dwMaxHeight = 1125;
  caps->Sizes.dwMinWidth = caps->Sizes.dwMinHeight = 30;
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  // Preview is offered for the flatbed but not for the adapter.
  caps->dwScanOptions = Q_PIXEL_COORDINATES;
  caps->wGreyChannels = Q_GREY_RED | Q_GREY_GREEN | Q_GREY_BLUE | Q_GREY_NTSC;
  FillDepthsAndGamma(caps->Depths, caps->Gamma);
  return hr;
}

HRESULT CVendorImpl::SetLampTimer(DWORD id, WORD minutes, DWORD* err) {
  CHRESULT hr("zkvyVelk::SetLampTimer", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  WORD request = minutes;
  if (Flow(RT_OP_SET_LAMP_TIMER, &request) != RT_FW_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  // Remembered only after the driver took it. StartScan sets the driver's timer to 0 for the scan
  // without touching this field, and StopScan or a failed start sends the saved value back.
  m_wSavedLampTimer = minutes;
  return hr;
}

// ---------------------------------------------------------------------------
// Buttons: no latch, a button reads as pressed while the driver reports it.

HRESULT CVendorImpl::ButtonNumber(BYTE* number, DWORD* err) {
  // Here the answer arrives through the buffer argument, not the length pointer used for lamp and
  // adapter status. The result is 0 for no button, otherwise the button's number counted from 1.
  // On failure err is already set and number is untouched, so callers only have to set their own
  // result.
  DWORD byte = 0;
  if (Flow(RT_OP_GET_BUTTON_STATUS, &byte) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return E_FAIL;
  }
  *number = BYTE(byte);
  return S_OK;
}

HRESULT CVendorImpl::GetButtonCount(DWORD id, WORD* count, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetButtonCount", id, err, kQuiet);
  if (!count || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *count = kButtonCount;
  return hr;
}

HRESULT CVendorImpl::GetButtonState(DWORD id, BYTE button, BYTE* pressed, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetButtonState", id, err, kQuiet);
  if (!pressed || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  BYTE number = 0;
  // The host counts buttons from 0 and the driver from 1, so a driver answer of 3 makes button 2
  // read as pressed. The sum is wider than a byte: button 255 gives 256, which matches nothing,
  // instead of wrapping to 0, the answer for no button.
  if (ButtonNumber(&number, err) != S_OK) return hr = E_FAIL;
  *pressed = number == unsigned(button) + 1 ? 1 : 0;
  if (*pressed) m_pLog->LogPrintf(LONG(kQuiet), "Button %d has been pressed", int(button));
  return hr;
}

HRESULT CVendorImpl::GetButtonStateEx(DWORD id, BYTE count, BYTE* states, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetButtonStateEx", id, err, kQuiet);
  if (!states || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  BYTE number = 0;
  if (ButtonNumber(&number, err) != S_OK) return hr = E_FAIL;
  // Cleared only after the driver has answered, so a failed call leaves the host's array as it
  // was.
  std::memset(states, 0, count);
  // At most one entry is set, because the driver names a single button. With count 4, an answer of
  // 3 sets states[2], while an answer of 5 is left out and all four stay 0. The test for 0 keeps
  // the index from going below the array.
  if (number != 0 && number <= count) states[number - 1] = 1;
  for (int j = 0; j < count; ++j)
    if (states[j] == 1) m_pLog->LogPrintf(LONG(kQuiet), "Button %d has been pressed", j);
  return hr;
}

// The driver keeps no latch; the request only asks it to watch the buttons.
HRESULT CVendorImpl::EnableButtons(const char* tag, DWORD id, DWORD* err) {
  CHRESULT hr(tag, id, err, kQuiet);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  if (Flow(RT_OP_ENABLE_BUTTON, nullptr) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  return hr;
}

// The button number is ignored: the request is the same for every button and the same as
// ResetButtonsEx sends.
HRESULT CVendorImpl::ResetButton(DWORD id, BYTE, DWORD* err) { return EnableButtons("zkvyVelk::ResetButton", id, err); }
HRESULT CVendorImpl::ResetButtonsEx(DWORD id, DWORD* err) { return EnableButtons("zkvyVelk::ResetButtonsEx", id, err); }

// ---------------------------------------------------------------------------
// Direct NVRAM access. The host's range is checked before anything is sent:
// the driver clamps a range to the window and drops the part of a write
// that runs from the free bytes into the serial text, so such requests
// would report bytes that never moved.

HRESULT CVendorImpl::GetNVRAMCapabilities(DWORD id, NVRAM_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetNVRAMCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // Leaves the session state alone. Only GetNVRAMWrapperCapabilities fills the masks that the
  // value methods need.
  caps->wNVRAMSize = kNvramSize;
  return hr;
}

HRESULT CVendorImpl::RawRead(const char* tag, DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done,
                             DWORD* err) {
  CHRESULT hr(tag, id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *done = 0;
  // A long read takes a different path: its offset must not be negative but is otherwise unused,
  // the window check is skipped, and done returns the length of the whole NVRAM, not count.
  const bool whole = count > RT_NVRAM_WHOLE_READ_ABOVE;
  if (offset < 0 || (!whole && uint64_t(offset) + count > RT_NVRAM_WINDOW_LENGTH)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // A read of more than 127 bytes brings the whole NVRAM from its byte 0.
  const WORD length = whole ? WORD(RT_NVRAM_SIZE) : WORD(count);
  if (Nvram(RT_OP_GET_NVRAM, whole ? 0 : WORD(offset), data, length) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  *done = length;
  return hr;
}

HRESULT CVendorImpl::RawWrite(const char* tag, DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done,
                              DWORD* err) {
  CHRESULT hr(tag, id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *done = 0;
  // A write to this special offset is exempt from both range checks below and goes out with length
  // 0, whatever count says.
  const bool format = offset == INT(RT_NVRAM_FORMAT_OFFSET);
  // The negative test comes first, so the cast sees only valid offsets. The sum is made in 64
  // bits: offset 1 with count 0xFFFFFFFF gives 0x100000000 and is refused, where 32 bits would
  // wrap to 0 and pass.
  const bool outside = offset < 0 || uint64_t(offset) + count > RT_NVRAM_WINDOW_LENGTH;
  // Refuses a write that starts in the bytes before the serial text and ends inside or beyond it.
  // Starting one byte before the serial, a count of 1 passes and a count of 2 does not. Writes
  // starting at offset 0 or at the serial itself are not caught by this test.
  const bool crossesSerial = offset >= 1 && offset < INT(RT_NVRAM_SERIAL_OFFSET) &&
                             uint64_t(offset) + count > RT_NVRAM_SERIAL_OFFSET;
  if (!format && (outside || crossesSerial)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // The access record has one non-const pointer for both directions, so the host's const has to be
  // cast away for a write.
  if (Nvram(RT_OP_SET_NVRAM, WORD(offset), const_cast<BYTE*>(data), format ? 0 : WORD(count)) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  *done = count;
  return hr;
}

// The plain and RAW forms behave identically; only the tag given to CHRESULT differs.
HRESULT CVendorImpl::ReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  return RawRead("zkvyVelk::ReadNVRAM", id, offset, count, data, done, err);
}
HRESULT CVendorImpl::RAWReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  return RawRead("quillon::RAWReadNVRAM", id, offset, count, data, done, err);
}
HRESULT CVendorImpl::WriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) {
  return RawWrite("zkvyVelk::WriteNVRAM", id, offset, count, data, done, err);
}
HRESULT CVendorImpl::RAWWriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done,
                                   DWORD* err) {
  return RawWrite("quillon::RAWWriteNVRAM", id, offset, count, data, done, err);
}

// ---------------------------------------------------------------------------
// The NVRAM wrapper

HRESULT CVendorImpl::GetNVRAMWrapperCapabilities(DWORD id, NVRAMWrapper_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMWrapperCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  caps->wNVRAMSize = 0;
  caps->dwValueVariables = 0;
  caps->dwStringVariables = 0;
  *err = 0;
  // Must be called once in each session before GetNVRAMValue or SetNVRAMValue. Until then the
  // session's value mask is 0 and both refuse every variable with QERR_INVALID_PARAMETER. The
  // string methods do not look at their mask and work without this call.
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  caps->wNVRAMSize = st->wNVRAMSize = kNvramSize;
  caps->dwValueVariables = st->dwNVRAMValueMask = kValueMask;
  caps->dwStringVariables = st->dwNVRAMStringMask = kStringMask;
  return hr;
}

HRESULT CVendorImpl::GetNVRAMValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMValue", id, err, kQuiet);
  if (!value || !err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  WORD offset = 0, bytes = 0;
  bool date = false;
  // The mask stops variable 0, anything outside the six bits and any call made before the wrapper
  // capabilities were read. ValueRun then stops combinations such as 3. A refused variable leaves
  // value untouched, whereas a driver failure sets it to 0.
  if (!(variable & st->dwNVRAMValueMask) || !ValueRun(variable, &offset, &bytes, &date)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  BYTE b[4] = {};
  if (Nvram(RT_OP_GET_NVRAM, offset, b, bytes) != RT_OK) {
    *value = 0;
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  // Four bytes are a big-endian number: 00 00 01 02 reads as 258. A date holds its first two bytes
  // in the low word and the year, stored as an offset from 1990, in the high word: bytes 5, 3, 17
  // give 2007 in the high word, or 0x07D70305.
  if (bytes == 4)
    *value = (DWORD{b[0]} << 24) | (DWORD{b[1]} << 16) | (DWORD{b[2]} << 8) | b[3];
  else if (date)
    *value = DWORD{b[0]} | (DWORD{b[1]} << 8) | ((DWORD{b[2]} + 1990) << 16);
  else
    *value = b[0];
  return hr;
}

HRESULT CVendorImpl::SetNVRAMValue(DWORD id, DWORD variable, DWORD value, DWORD* err) {
  CHRESULT hr("quillon::SetNVRAMValue", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  SessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  WORD offset = 0, bytes = 0;
  bool date = false;
  if (!(variable & st->dwNVRAMValueMask) || !ValueRun(variable, &offset, &bytes, &date)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  BYTE b[4] = {};
  // The exact reverse of the decoding in GetNVRAMValue; the two must change together or stored
  // values read back differently.
  if (bytes == 4) {
    b[0] = BYTE(value >> 24);
    b[1] = BYTE(value >> 16);
    b[2] = BYTE(value >> 8);
    b[3] = BYTE(value);
  } else if (date) {
    b[0] = BYTE(value);
    b[1] = BYTE(value >> 8);
    // 0x07D70305 has 2007 in its high word and stores 17. One byte holds the years 1990 to 2245; a
    // year outside that range wraps and reads back as another.
    b[2] = BYTE((value >> 16) - 1990);
  } else {
    b[0] = BYTE(value);
  }
  if (Nvram(RT_OP_SET_NVRAM, offset, b, bytes) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CVendorImpl::GetNVRAMString(DWORD id, DWORD variable, wchar_t** text, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // Compared with 1 directly and not with the session's string mask, so any open session will do.
  if (variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Much larger than the 11 bytes read and zeroed throughout, so the text is terminated even when
  // all 11 are used. A shorter serial ends at its first zero byte.
  char serial[256] = {};
  if (Nvram(RT_OP_GET_NVRAM, RT_NVRAM_SERIAL_OFFSET, reinterpret_cast<BYTE*>(serial), kSerialBytes) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  wchar_t* wide = WideCopy(serial);
  if (!wide) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *text = wide;
  return hr;
}

HRESULT CVendorImpl::SetNVRAMString(DWORD id, DWORD variable, const wchar_t* text, DWORD* err) {
  CHRESULT hr("quillon::SetNVRAMString", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  if (variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Tested after the variable, so a null text with a wrong variable reports
  // QERR_INVALID_PARAMETER.
  if (!text) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  // All 11 bytes are always written. The zeros after a short text erase the tail of a longer
  // serial stored earlier, and text beyond 11 characters is cut.
  BYTE serial[kSerialBytes] = {};
  // Keeps only the low byte of each character, so text outside the first 256 code points does not
  // survive: 0x20AC is stored as 0xAC.
  for (size_t i = 0; i < kSerialBytes && text[i] != L'\0'; ++i) serial[i] = BYTE(uint32_t(text[i]) & 0xFF);
  if (Nvram(RT_OP_SET_NVRAM, RT_NVRAM_SERIAL_OFFSET, serial, kSerialBytes) != RT_OK) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Hardware properties

// The two properties: 1 "CCD Type", 2 "CurrentLampOn", names compared
// exactly; 0 for any other name.
int CVendorImpl::PropertyOf(const wchar_t* name) {
  // The name must not be null; both callers have refused that before they get here.
  if (std::wcscmp(name, L"CCD Type") == 0) return 1;
  if (std::wcscmp(name, L"CurrentLampOn") == 0) return 2;
  return 0;
}

// The property's value: the sensor byte, or 1 flatbed lamp lit, 2
// transparency lamp lit, 0 none. False when the driver fails.
bool CVendorImpl::ReadProperty(int property, DWORD* value) {
  DWORD byte = 0;  // the driver writes one byte of it
  if (property == 1) {
    if (Flow(RT_OP_GET_CCD_ID, nullptr, &byte) != RT_OK) return false;
    *value = byte & 0xFF;
    return true;
  }
  // Success is RT_FW_OK here but RT_OK for the sensor, so the two tests are not interchangeable.
  // The flatbed bit is tested first and wins if both lamps are lit. The result is always 0, 1 or
  // 2, which GetHWPropString relies on to index its lamp names.
  if (Flow(RT_OP_GET_LAMP_STATUS, nullptr, &byte) != RT_FW_OK) return false;
  *value = (byte & RT_LAMP_STATUS_FLATBED) ? 1 : (byte & RT_LAMP_STATUS_XPA) ? 2 : 0;
  return true;
}

HRESULT CVendorImpl::GetHWPropValue(DWORD id, const wchar_t* name, DWORD* value, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetHWPropValue", id, err, 0);
  if (!name || !value || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *value = 0;
  const int property = PropertyOf(name);
  if (property == 0) {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  // Read into a local so that value keeps the 0 set above if the driver fails. The sensor byte is
  // returned as it is, while GetHWPropString folds everything from 2 up into one name.
  DWORD v = 0;
  if (!ReadProperty(property, &v)) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  *value = v;
  return hr;
}

HRESULT CVendorImpl::GetHWPropString(DWORD id, const wchar_t* name, wchar_t** text, DWORD* err) {
  CHRESULT hr("zkvyVelk::GetHWPropString", id, err, 0);
  if (!name || !text || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  *text = nullptr;
  const int property = PropertyOf(name);
  if (property == 0) {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  DWORD v = 0;
  if (!ReadProperty(property, &v)) {
    *err = QERR_SCANNER_COMMUNICATION_FAILED;
    return hr = E_FAIL;
  }
  static const char* const kSensor[] = {"SONY", "TOSHIBA", "UNKNOWN"};
  static const char* const kLamp[] = {"None", "Flatbed", "XPA"};
  // The driver reports no sensor byte above 2; anything else reads as unknown.
  const char* answer = property == 1 ? kSensor[v < 2 ? v : 2] : kLamp[v];
  // The literals are copied so that the host gets a malloc block, the same kind GetNVRAMString
  // returns.
  wchar_t* wide = WideCopy(answer);
  if (!wide) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *text = wide;
  return hr;
}

}  // namespace velkmodule
