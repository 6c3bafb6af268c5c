/*
 * Turns raw USB control replies into checked values: the decoders work on plain bytes, while the
 * readers send the requests and hand them their buffers. Reading a device's strings starts at the
 * device descriptor, whose indexes select the string requests that follow. Reply buffers start
 * zeroed and are passed on at full size, so bytes a device leaves unwritten read as NUL, which
 * both decoders refuse inside text.
 */
#include "ZKUSBReplies.h"

#include <vector>

#include "ADMCoreBase.h"
#include "zktext.h"

namespace zkusb {

std::optional<std::string> decodeStringDescriptor(const uint8_t* d, size_t received) {
  if (!d || received < 2) {
    DM_LOG("debug", "ZKUSB: string descriptor of %u bytes is too short", static_cast<unsigned>(received));
    return std::nullopt;
  }
  size_t length = d[0];
  // A length of exactly 2 passes and gives an empty string, which differs from no value.
  if (length < 2 || length > received || length % 2 != 0 || d[1] != 3) {
    DM_LOG("debug", "ZKUSB: string descriptor with length %u and type %u refused", static_cast<unsigned>(length),
           static_cast<unsigned>(d[1]));
    return std::nullopt;
  }
  std::u32string text;
  for (size_t i = 2; i < length; i += 2) {
    char32_t u = static_cast<char32_t>(d[i] | (d[i + 1] << 8));
    if (u == 0) {
      DM_LOG("debug", "ZKUSB: string descriptor holds NUL");
      return std::nullopt;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half occupies bytes i + 2 and i + 3, so both must lie below length before they are
      // read.
      if (i + 3 >= length) {
        DM_LOG("debug", "ZKUSB: string descriptor ends inside a surrogate pair");
        return std::nullopt;
      }
      char32_t low = static_cast<char32_t>(d[i + 2] | (d[i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) {
        DM_LOG("debug", "ZKUSB: string descriptor has an unpaired surrogate");
        return std::nullopt;
      }
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i then skips the low half, which would otherwise be refused as unpaired.
      text += 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      DM_LOG("debug", "ZKUSB: string descriptor has an unpaired surrogate");
      return std::nullopt;
    }
    text += u;
  }
  return zk::ns::text::utf8(text);
}

std::optional<std::string> decodeDeviceID(const uint8_t* d, size_t received, size_t cap) {
  if (!d || received < 2) {
    DM_LOG("debug", "ZKUSB: device ID reply of %u bytes is too short", static_cast<unsigned>(received));
    return std::nullopt;
  }
  // The prefix counts its own two bytes: 00 0A means 10, leaving 8 bytes of text.
  size_t length = static_cast<size_t>(d[0]) << 8 | d[1];
  if (length < 2 || length > received || length > cap) {
    DM_LOG("debug", "ZKUSB: device ID length %u refused (%u bytes received, at most %u)",
           static_cast<unsigned>(length), static_cast<unsigned>(received), static_cast<unsigned>(cap));
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(d + 2), length - 2);
  if (text.find('\0') != std::string::npos || !zk::ns::text::validUtf8(text)) {
    DM_LOG("debug", "ZKUSB: device ID is not NUL-free UTF-8 text");
    return std::nullopt;
  }
  return text;
}

std::optional<DeviceDescriptor> readDeviceDescriptor(zksim::Device& device) {
  std::vector<uint8_t> buf(18, 0);
  zksim::SetupPacket s{0x80, 6, 0x0100, 0, 18};
  // The zeroed buffer makes an unwritten reply fail the length and type checks.
  if (device.control(s, buf.data()) != zksim::kOk || buf[0] < 18 || buf[1] != 1) return std::nullopt;
  DeviceDescriptor out;
  out.vendor = static_cast<uint16_t>(buf[8] | buf[9] << 8);
  out.product = static_cast<uint16_t>(buf[10] | buf[11] << 8);
  out.manufacturerIndex = buf[14];
  out.productIndex = buf[15];
  out.serialIndex = buf[16];
  return out;
}

std::optional<std::string> readString(zksim::Device& device, uint8_t index) {
  // Index 0 means the device has no such string; as a request it would return the language list
  // instead.
  if (index == 0) return std::nullopt;
  std::vector<uint8_t> buf(255, 0);
  // US English stays in use when the language list fails or holds no entry; 4 bytes is the header
  // plus one language.
  uint16_t language = 0x0409;
  if (device.control(zksim::SetupPacket{0x80, 6, 0x0300, 0, 255}, buf.data()) == zksim::kOk && buf[0] >= 4 &&
      buf[1] == 3)
    language = static_cast<uint16_t>(buf[2] | buf[3] << 8);
  // Clears the language reply, so its bytes can't pass for part of the string.
  std::fill(buf.begin(), buf.end(), 0);
  zksim::SetupPacket s{0x80, 6, static_cast<uint16_t>(0x0300 | index), language, 255};
  if (device.control(s, buf.data()) != zksim::kOk) return std::nullopt;
  return decodeStringDescriptor(buf.data(), buf.size());
}

Strings readStrings(zksim::Device& device) {
  Strings out;
  auto d = readDeviceDescriptor(device);
  if (!d) return out;
  out.manufacturer = readString(device, d->manufacturerIndex);
  out.product = readString(device, d->productIndex);
  out.serial = readString(device, d->serialIndex);
  return out;
}

std::optional<std::string> readDeviceID(zksim::Device& device, int* result) {
  std::vector<uint8_t> buf(kDeviceIDCap, 0);
  zksim::SetupPacket s{0xA1, 0, 0, 0, kDeviceIDCap};
  int rc = device.control(s, buf.data());
  // Stored before the check, so a caller can tell a failed transfer from a malformed reply, which
  // gives no value with kOk.
  if (result) *result = rc;
  if (rc != zksim::kOk) return std::nullopt;
  return decodeDeviceID(buf.data(), buf.size());
}

}  // namespace zkusb
