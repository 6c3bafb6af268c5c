/*
 * Drives the attached simulated scanner with control and bulk transfers and collects the sense
 * that follows a command. A command sends its frame, moves its bytes in small pieces and closes
 * with a one-byte acknowledgement, while table and image data travel in bulk chunks. A failed
 * transfer ends the exchange at once and comes back as false or as a SenseBytes with ok false. The
 * fixture plugs in a fresh device and points the wire at it before each test.
 */
#include "wire.h"

#include <algorithm>

namespace simtest {

// The casts widen each byte before its shift, because a top byte of 0x80 or more would not fit a
// signed int. Bytes 00 00 01 2C give 300.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int Wire::control(uint8_t type, uint16_t value, uint16_t length, uint8_t* data, uint16_t index) {
  zksim::SetupPacket s{type, 0x0C, value, index, length};
  return dev->control(s, data);
}

int Wire::bypassWrite(const Bytes& b) {
  Bytes copy = b;
  return control(0x40, 0x8F, uint16_t(copy.size()), copy.empty() ? nullptr : copy.data());
}

int Wire::bypassRead(uint8_t* out, uint16_t n) { return control(0xC0, 0x90, n, out); }

int Wire::eppAddress(uint8_t a) { return control(0x40, 0x83, 1, &a); }

int Wire::bulkSetup(uint8_t dir, uint32_t n) {
  // The count goes low byte first: 61440 is 0xF000 and is sent as 00 F0 00 00.
  uint8_t h[8] = {dir, 0, uint8_t(bulkHeaderZero ? 0 : 0x82), 0,
                  uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  return control(0x40, 0x82, 8, h);
}

Bytes Wire::frame(bool write, uint8_t opcode, uint8_t ext, uint32_t length) {
  return {uint8_t(write ? 0x40 : 0xC0), 0x04, ext, opcode, 0, 0, uint8_t(length), uint8_t(length >> 8)};
}

bool Wire::writeCommand(uint8_t opcode, uint8_t ext, const Bytes& params) {
  if (bypassWrite(frame(true, opcode, ext, uint32_t(params.size())))) return false;
  size_t at = 0;
  do {
    // Thirteen parameter bytes go out as 8 and then 5. With no parameters the body still runs once
    // and sends one empty piece.
    size_t n = std::min<size_t>(8, params.size() - at);
    if (bypassWrite(Bytes(params.begin() + long(at), params.begin() + long(at + n)))) return false;
    at += n;
  } while (at < params.size());
  uint8_t ack = 0xEE;
  return bypassRead(&ack, 1) == 0;
}

bool Wire::readCommand(uint8_t opcode, uint8_t ext, uint32_t n, Bytes* answer) {
  if (bypassWrite(frame(false, opcode, ext, n))) return false;
  answer->assign(n, 0);
  for (uint32_t at = 0; at < n; at += 8) {
    if (bypassRead(answer->data() + at, uint16_t(std::min<uint32_t>(8, n - at)))) return false;
  }
  // After an answer the host writes the acknowledgement; after parameters, in writeCommand, it
  // reads one.
  return bypassWrite({0}) == 0;
}

SenseBytes Wire::response() {
  SenseBytes s;
  Bytes r;
  // Calls readCommand and not read, since read ends in response and would recurse.
  if (!readCommand(0xC5, 0, 2, &r)) {
    s.ok = false;
    return s;
  }
  if (r[1] == 2) {
    Bytes q;
    if (!readCommand(0x03, 0, 3, &q)) {
      s.ok = false;
      return s;
    }
    s.key = q[0];
    s.asc = q[1];
    s.ascq = q[2];
  }
  return s;
}

SenseBytes Wire::write(uint8_t opcode, uint8_t ext, const Bytes& params) {
  if (!writeCommand(opcode, ext, params)) return SenseBytes{0, 0, 0, false};
  return response();
}

SenseBytes Wire::read(uint8_t opcode, uint8_t ext, uint32_t n, Bytes* answer) {
  if (!readCommand(opcode, ext, n, answer)) return SenseBytes{0, 0, 0, false};
  return response();
}

SenseBytes Wire::table(uint8_t opcode, uint8_t ext, const Bytes& data) {
  uint32_t n = uint32_t(data.size());
  // The length is 24 bits, high byte first: 70000 is 0x011170, sent as 01 11 70, and the data
  // follows as chunks of 61440 and 8560 bytes.
  if (!writeCommand(opcode, ext, {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})) return SenseBytes{0, 0, 0, false};
  if (eppAddress()) return SenseBytes{0, 0, 0, false};
  uint32_t at = 0;
  do {
    uint32_t c = std::min<uint32_t>(61440, n - at);
    if (bulkSetup(1, c)) return SenseBytes{0, 0, 0, false};
    uint32_t count = c;
    Bytes piece(data.begin() + at, data.begin() + at + c);
    if (dev->bulkOut(piece.data(), &count)) return SenseBytes{0, 0, 0, false};
    at += c;
  } while (at < n);
  return response();
}

bool Wire::image(uint32_t n, Bytes* out, uint32_t* got) {
  // Bytes the device does not deliver keep this filler. The offset advances by the requested size,
  // not the reported count, so a short chunk leaves a gap and got ends below n.
  out->assign(n, 0xEE);
  if (got) *got = 0;
  if (eppAddress()) return false;
  uint32_t at = 0;
  do {
    uint32_t c = std::min<uint32_t>(2097152, n - at);
    if (bulkSetup(0, c)) return false;
    uint32_t count = c;
    if (dev->bulkIn(out->data() + at, &count)) return false;
    if (got) *got += count;
    at += c;
  } while (at < n);
  return true;
}

Bytes WindowSpec::encode() const {
  Bytes b(37, 0);
  static const uint8_t kMethodBit[5] = {0, 0x01, 0x02, 0x04, 0x08};
  // method must be 0 to 4, the range of the table. The default 4 gives 0x08, and duplex makes that
  // 0x48.
  b[0] = uint8_t(kMethodBit[method & 7] | (duplex ? 0x40 : 0) | (singlePage ? 0x80 : 0));
  auto be16 = [&](int at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
  };
  be16(1, resX);
  be16(3, resY);
  be16(5, left);
  be16(7, top);
  be16(9, width);
  be16(11, length);
  b[14] = threshold;
  b[16] = uint8_t(channel << 4);
  b[17] = bpp;
  b[18] = uint8_t((ycc ? 0x01 : 0) | (packing ? 0x08 : 0) | 0x40 | 0x80);
  be16(20, 100);
  be16(22, 100);
  be16(24, 100);
  b[32] = preview ? 0x04 : 0;
  b[33] = uint8_t(bytesPerLine >> 24);
  b[34] = uint8_t(bytesPerLine >> 16);
  b[35] = uint8_t(bytesPerLine >> 8);
  b[36] = uint8_t(bytesPerLine);
  return b;
}

void SimTest::SetUp() {
  zk::clock::setMode(zk::clock::Mode::Manual);
  zk::clock::setStartMicros(10'000'000);
  Config c;
  c.feederPresent = true;
  plug(c);
}

void SimTest::TearDown() { zksim::detachAll(); }

void SimTest::plug(const Config& c) {
  zksim::detachAll();
  dev = std::make_shared<KelvoDevice>(c);
  zksim::attach(dev);
  wire = Wire{zksim::match(zksim::kelvo::kProductId), c.bulkHeaderZero};
  ASSERT_EQ(wire.dev.get(), dev.get());
}

SenseBytes SimTest::prepare(const WindowSpec& w, uint16_t base) {
  uint8_t lamp = (w.method == 1 || w.method == 2) ? 2 : 1;
  EXPECT_TRUE(wire.write(0xD6, 0, {w.method}).none());
  EXPECT_TRUE(wire.write(0xC0, 0, {2, lamp, 10, 10}).none());
  // The clock is manual, so the warm-up passes only by this step, which has to follow the lamp
  // command. Milliseconds times 1000 give microseconds.
  zk::clock::advance(uint64_t(dev->config().lampWarmupMillis) * 1000);
  EXPECT_TRUE(wire.write(0x15, 0, {uint8_t(base >> 8), uint8_t(base)}).none());
  // Returned without a check, unlike the steps before it, so a test can also expect a refused
  // window.
  return wire.write(0x25, 0, w.encode());
}

uint32_t SimTest::deviceLine() {
  Bytes a;
  EXPECT_TRUE(wire.read(0x34, 0, 16, &a).none());
  return be32(a.data() + 6);
}

}  // namespace simtest
