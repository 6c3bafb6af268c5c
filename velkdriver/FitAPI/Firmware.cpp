// The in-process firmware: the SCSI-style operations of the command layer
// served from the scanner core. Answers are 16-bit statuses (0 success,
// 0xFFFF failure, 0xFFCE a refused window, 101 a failed read, 102 no gamma
// tables, 104 a closed channel, 108 a failed lamp request); the two open
// operations answer 1 for an open device and 0 otherwise.
#include <cstring>
#include <memory>

#include "FitApi.h"

namespace velkdriver {
namespace {

// The INQUIRY reply: 148 bytes, the rest of the 256-byte buffer zero.
struct InquiryReply {
  u8 bytes[256] = {};
  InquiryReply() {
    // The fifth byte counts what follows it: 143 + 5 gives the 148 bytes of the reply, and byte
    // 147 is the last one set.
    const u8 head[] = {6, 8, 2, 2, 143};
    std::memcpy(bytes, head, sizeof head);
    std::memcpy(bytes + 8, "Realtek ", 8);
    std::memcpy(bytes + 16, "RTS8822         ", 16);
    std::memcpy(bytes + 32, "V1.0", 4);
    std::memcpy(bytes + 96, "60", 2);
    bytes[100] = 0xA3;
    bytes[102] = 9;
    bytes[104] = 9;
    bytes[109] = 0xE1;
    bytes[111] = 3;
    bytes[112] = 0x90;
    bytes[115] = bytes[116] = bytes[117] = 24;
    bytes[118] = 0x03, bytes[119] = 0x52;  // 8.50 inch wide
    bytes[120] = 0x04, bytes[121] = 0x92;  // 11.70 inch long
    bytes[126] = 0x03, bytes[127] = 0x52;
    bytes[128] = 0x04, bytes[129] = 0x1A;
    bytes[147] = 0x3D;
  }
};

// A full read takes this many bytes from address 0, and operation 0x17 reports the same size.
constexpr u32 kNvramSize = 128;
// Directions of the NVRAM transfer.
constexpr u8 kNvRead = 1;
constexpr u8 kNvWrite = 0;
// The window runs from 33 to 82, 50 bytes, directly behind the 33-byte serial descriptor at 0 to
// 32. The serial text starts at window offset 25, since 33 + 25 = 58.
constexpr u8 kWindowBase = 33;
constexpr u8 kWindowLast = 82;
constexpr u8 kSerialAddress = 58;
// 15 characters make a descriptor of 2 + 2 * 15 = 32 bytes, which leaves byte 32 free for its
// check value.
constexpr u32 kSerialMax = 15;
// The bed's length in motor steps (11.70 inch at 2400 steps per inch).
constexpr u32 kBedSteps = 28080;

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// The device module's NVRAM request: a window offset, the caller's bytes and
// their count, in the boundary's layout.
struct NvRequest {
  u16 Offset;
  u8* Data;
  u16 Length;
};

}  // namespace

// Recognises the counting pattern 0, 1, 2 and so on; WriteNvramWindow lets such data past the
// serial's character check. A count of 0 matches without touching the text.
int CFitApi::IsFitTestString(const u8* text, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (text[i] != u8(i)) return 0;
  return 1;
}

int CFitApi::IsUSBStringOK(const u8* text, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    const u8 c = text[i];
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return 0;
  }
  return 1;
}

u16 CFitApi::RTFWCtrl(u8 op, void* data, u32 length) {
  u8* const bytes = static_cast<u8*>(data);
  switch (op) {
    case 0x00:
      std::memset(profileName, 0, sizeof profileName);
      std::strcpy(profileName, "FitCalibrate.ini");
      return 0;

    case 0x01:
    case 0xA0: {
      const auto* block = static_cast<const FwOpenBlock*>(data);
      if (op == 0x01) {
        g_bInvokedByZK = 0;
        if (block && block->name) {
          std::memset(deviceNameText, 0, sizeof deviceNameText);
          // One byte less than the array is copied, so the zero fill leaves a closing NUL behind a
          // name that is too long.
          std::strncpy(deviceNameText, static_cast<const char*>(block->name), sizeof deviceNameText - 1);
        }
      } else {
        g_bInvokedByZK = 1;
        if (block) {
          // The handle must be in place before OpenDeviceDriver runs below. 0 and all ones are
          // skipped because setting them would close the channel.
          if (block->handle != 0 && block->handle != 0xFFFFFFFFu) chip.CdSetDeviceHandle(block->handle);
          if (block->name) chip.CdSetDeviceName(const_cast<void*>(block->name));
        }
      }
      if (OpenDeviceDriver() != kStatusOk) return 0;
      if (op == 0x01) return 1;
      // A null table loads straight ramps, where entry k holds k, so gamma is in use before
      // operation 0xA2 brings curves.
      return ZK_GetGammaTable(8, 3, nullptr) ? 1 : 0;
    }

    case 0x05:
      return u16(chip.CdGetDeviceHandle());

    case 0x06: {
      // Here the pointer argument is the handle value itself and is not dereferenced.
      const uintptr_t handle = reinterpret_cast<uintptr_t>(data);
      if (handle == UINTPTR_MAX) {
        FreeIniParam();
        ZK_FreeGammaTable();
      }
      // 0 and the all-ones handle close the channel and answer 104.
      const u32 st = chip.CdSetDeviceHandle(handle == UINTPTR_MAX ? 0xFFFFFFFFu : u32(handle));
      if (st != kStatusOk) deviceOpen = 0;
      return u16(st);
    }

    case 0x10: {
      static const InquiryReply reply;
      if (bytes) std::memcpy(bytes, reply.bytes, length < sizeof reply.bytes ? length : sizeof reply.bytes);
      return 0;
    }

    case 0x14:
    case 0x27: {
      u8 id = 0;
      const u32 st = GetModelID(&id);
      if (bytes) *bytes = id;
      return u16(st);
    }

    case 0x15:
      // 2 stands for no open device, as the sensor types are 0 and 1.
      if (bytes) *bytes = deviceOpen ? u8(CCDType) : 2;
      return 0;

    case 0x16: {
      auto* rq = static_cast<NvRequest*>(data);
      if (!rq || !rq->Data) return 0xFFFF;
      // A request of 128 bytes or more gets the whole store from address 0 and its offset is
      // ignored; the copy fits, since Length is at least 128.
      if (rq->Length > 127) return u16(ReadWriteNVRam(kNvRead, 0, kNvramSize, rq->Data));
      // An offset past the window is held at its last byte, and the count is cut to the room left.
      // Offset 40 gives address 73 and room for 10 bytes, so a request for 20 returns 10.
      const u32 address = kWindowBase + u32(rq->Offset) < kWindowLast ? kWindowBase + rq->Offset : kWindowLast;
      const u32 room = kWindowLast + 1 - address;
      const u32 count = rq->Length < room ? rq->Length : room;
      return u16(ReadWriteNVRam(kNvRead, u8(address), u8(count), rq->Data));
    }

    case 0x17:
      return kNvramSize;

    case 0x20:
      return SetWindowFromBlock(bytes, length);

    case 0x25: {
      auto* rq = static_cast<NvRequest*>(data);
      if (!rq) return 0xFFFF;
      return WriteNvramWindow(rq->Offset, rq->Data, rq->Length);
    }

    case 0x30:
      return StartScan(nullptr, 0) ? 0 : 0xFFFF;

    case 0x40: {
      u32 done = 0;
      if (!bytes) return 101;
      // A length above the int range turns negative in the cast, and ReadImage refuses it.
      return ReadImage(nullptr, bytes, int(length), &done) ? 0 : 101;
    }

    case 0x50:
      AbortScan(nullptr);
      // The open operation set this flag: after 0x01 the abort also sets the lamp timer, after
      // 0xA0 the timer is left as it is.
      if (!g_bInvokedByZK) SetLampTimer(13);
      return 0;

    case 0x60: {
      _LAMPSTATUS lamps{};
      if (CheckLampStatus(&lamps) != 0) return 0xFFFF;
      if (bytes) *bytes = u8((lamps.flatbed ? 1 : 0) + 2 * (lamps.transparency ? 1 : 0));
      return 0;
    }

    case 0x61: {
      if (!bytes) return 0xFFFF;
      // Booleans: with the bits themselves the adapter lamp could not light alone.
      const u8 b = *bytes;
      return SetLampStatus((b & 5) != 0, (b & 2) != 0) ? 0 : 0xFFFF;
    }

    case 0x63: {
      const int attached = IsTMAAttached();
      adapterAttached = u8(attached);
      if (bytes) {
        const u32 v = u32(attached);
        // The answer is four bytes in host order, so the caller's buffer must hold four.
        std::memcpy(bytes, &v, sizeof v);
      }
      return 0;
    }

    case 0x64:
      if (!bytes) return 0xFFFF;
      return SetLampTimer(bytes[0]) ? 0 : 0xFFFF;

    case 0x70:
      return u16(EnableButton());

    case 0x72: {
      u8 b = 0;
      const u32 st = GetButtonStatus(&b);
      if (bytes) *bytes = b;
      return u16(st);
    }

    case 0x90:
      CloseDeviceDriver();
      ZK_FreeGammaTable();
      FreeIniParam();
      return 0;

    case 0x91: {
      // The wave test reads one line of the current window into the caller's
      // buffer: it must hold that line.
      const u32 samples = scanInfo.colorMode == 0 ? 3 : 1;
      // A colour line of 1000 pixels at 16 bits needs 1000 * 3 * 2 = 6000 bytes. Before a window
      // is set the width is 0, so the test is refused.
      const u32 line = scanInfo.width * samples * (scanInfo.bitDepth > 8 ? 2 : 1);
      if (!bytes || line == 0 || length < line) return 0xFFFF;
      return WaveTest(bytes) ? 0xFFFF : 0;
    }

    case 0x92: {
      const i32 count = i32(length);
      if (count == 0) return 0;
      // The sign gives the direction. Negating in 64 bits keeps the lowest 32-bit count valid; it
      // becomes 2147483648 and is then cut to the bed length.
      u32 steps = count < 0 ? u32(-(i64(count))) : u32(count);
      if (steps > kBedSteps) steps = kBedSteps;
      MoveMotor(&scanParam.BaseSpeedMotorMove, count > 0 ? 1 : 0, steps);
      return 0xFFFF;
    }

    case 0x94: {
      auto image = std::make_unique<_RTS8822REGISTER>();
      return chip.CdRegCheckFLBInHome(image.get()) == 1 ? 1 : 0;
    }

    case 0x96:
      if (bytes) previewFlag = bytes[0];
      return 0;

    case 0x97:
      return calibrationError;

    case 0xA1: {
      if (!bytes) return 108;
      return ZK_SetLamp(bytes[0]) == 1 ? 0 : 108;
    }

    case 0xA2: {
      if (!bytes) return 102;
      // With gamma enabled the caller's buffer must hold 768 bytes: 256 for red, then green, then
      // blue. The black and white threshold is taken from the red curve.
      const int ok = ZK_GetGammaTable(8, 3, bytes);
      gammaInUse = ok ? 1 : 0;
      return ok ? 0 : 102;
    }

    default:
      // An unknown operation gets the same answer as success.
      return 0;
  }
}

u16 CFitApi::SetWindowFromBlock(const u8* data, u32 length) {
  // The fixed offsets below stay inside this zeroed copy however short the caller's block is. With
  // null data the depth byte reads 0 and the window is refused.
  u8 block[256] = {};
  if (data) std::memcpy(block, data, length < sizeof block ? length : sizeof block);
  TL_PARAM p{};
  p.source = block[55] == 1 ? 2 : block[55] == 2 ? 3 : 1;
  p.xDpi = be16(block + 10);
  p.yDpi = be16(block + 12);
  p.left = u16(be32(block + 14));
  p.top = u16(be32(block + 18));
  p.width = u16(be32(block + 22));
  p.length = u16(be32(block + 26));
  // Left counts pixels at xDpi, so the 1.1 inch shift needs the resolution decoded first: at 600
  // dpi, 660 pixels come off.
  if (p.source != 1 && g_bInvokedByZK) p.left = u16(p.left - u16(1.1 * p.xDpi));
  switch (block[33]) {
    case 5: p.composition = 0; break;
    case 2: p.composition = 1; break;
    case 0: p.composition = 2; break;
    default: return 0xFFCE;  // halftone and unknown compositions have no decoding
  }
  switch (block[34]) {
    case 1:
    // A depth of 1 is scanned at 8 bits.
    case 8: p.depth = 8; break;
    case 10:
    case 12:
    case 14:
    case 16: p.depth = block[34]; break;
    default: return 0xFFCE;
  }
  p.colour = p.composition == 0 ? 1 : 0;
  // The top three bits select the channel; a value not listed, 0x40 among them, means green.
  switch (block[49] & 0xE0) {
    case 0x80: p.channel = 0; break;
    case 0x20: p.channel = 2; break;
    case 0x00: p.channel = 3; break;
    default: p.channel = 1; break;
  }
  p.reserved = 0;
  // SetScanParameter also fails for a zero width or length, so an empty window answers 0xFFCE.
  return SetScanParameter(nullptr, &p, 0, 0) ? 0 : 0xFFCE;
}

u16 CFitApi::WriteNvramWindow(u16 offset, u8* data, u16 length) {
  if (!data && length) return 0xFFFF;
  // Offset 128 lies outside the window and serves as the format command; the data is not written.
  if (offset == 128) return FormatNVRam() ? 0 : 0xFFFF;
  const u32 address = kWindowBase + u32(offset) < kWindowLast ? kWindowBase + offset : kWindowLast;
  const u32 limit = length < kWindowLast + 1 - address ? length : kWindowLast + 1 - address;
  const bool test = IsFitTestString(data, length & 0xFF);
  // Below offset 25 this write stops at address 57, ahead of the serial. With offset 0 and 40
  // bytes, 25 go out here and the other 15 are handled as the serial below.
  const u32 count = offset <= 24 ? (length < 25u - offset ? length : 25u - offset) : limit;
  if (count && ReadWriteNVRam(kNvWrite, u8(address), u8(count), data) != 0) return 0xFFFF;
  // A write that does not bring a serial from its first character ends here and leaves the
  // descriptor alone.
  if (!(offset == 25 || (offset == 0 && length > 25))) return 0;

  const u8* serial = offset == 0 ? data + 25 : data;
  u32 n = offset == 0 ? (limit > 25 ? limit - 25 : 0) : limit;
  if (n > kSerialMax) n = kSerialMax;
  // The text ends at its first NUL within the limit (a zero-filled write is a
  // shorter serial, not a bad character).
  for (u32 i = 0; i < n; ++i)
    if (serial[i] == 0) {
      n = i;
      break;
    }
  if (!test && !IsUSBStringOK(serial, n)) return 0xFFFF;
  u8 text[kSerialMax] = {};
  std::memcpy(text, serial, n);
  if (n) ReadWriteNVRam(kNvWrite, kSerialAddress, u8(n), text);

  u8 descriptor[33] = {};
  // The layout is that of a USB string descriptor: total length, type 3, then two bytes per
  // character, low byte first. Three characters give a length of 8.
  descriptor[0] = u8(2 + 2 * n);
  descriptor[1] = 3;
  for (u32 i = 0; i < n; ++i) descriptor[2 + 2 * i] = text[i];
  u32 sum = 0;
  // With at least one character, the byte the sum leaves out is the zero high half of the last
  // one.
  for (u32 i = 0; i <= 2 * n; ++i) sum += descriptor[i];
  // The check byte brings the sum to 0x5A modulo 256. For the serial "A" the bytes 4, 3 and 65 add
  // up to 72, so 90 - 72 = 18 is stored.
  descriptor[32] = u8(0x5A - sum);
  // The full 33 bytes are written whatever the serial's length, so zeros replace the tail of a
  // longer earlier one.
  return u16(ReadWriteNVRam(kNvWrite, 0, sizeof descriptor, descriptor));
}

}  // namespace velkdriver
