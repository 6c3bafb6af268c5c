/*
 * Plays the device end of the simulated bus. Control requests read and write register arrays, and
 * they also pick the memory region that later bulk-out data is filed under, so the header and port
 * select must come before the bulk data. Writes to register 0x6C additionally drive a small
 * nibble-protocol state machine, whose answer comes back through reads of that same register.
 * Handlers log events carrying the current control-request count, and the helpers at the end
 * filter that log for assertions.
 */
#include "WireChip.h"

#include <cstdlib>
#include <cstring>

#include "zkclock.h"

namespace morxtest {

namespace {
// zkpath reads ZK_ROOT once: set it before anything maps a path.
struct RootAtLoad {
  RootAtLoad() {
    ::setenv("ZK_ROOT", MORX_TEST_ROOT, 1);
    ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("ZK_SIM_DEVICE");
  }
};
// Priority 101 runs this constructor before static objects of default priority, which could
// otherwise map a path first.
__attribute__((init_priority(101))) RootAtLoad g_root;
}  // namespace

// Detaching first leaves the new chip alone on the bus, with no device carried over from an
// earlier test.
std::shared_ptr<WireChip> AttachChip() {
  zk::clock::setMode(zk::clock::Mode::Manual);
  zksim::detachAll();
  zksim::clearTranscript();
  auto chip = std::make_shared<WireChip>();
  zksim::attach(chip);
  return chip;
}

int WireChip::control(const zksim::SetupPacket& s, uint8_t* data) {
  ++requests;
  zk::clock::charge(100);
  // The counter is raised before this test, so numbering starts at 1. With failControlAt = 3 only
  // the third request fails; adding failControlFrom fails the third and all later ones.
  // failControlFrom alone does nothing.
  if ((failControlAt && requests == failControlAt) || (failControlFrom && failControlAt && requests >= failControlAt)) {
    Push(Ev::Bad, s.value, s.length);
    return zksim::kErrPipe;
  }
  const bool in = s.requestType & 0x80;
  // Standard USB device-descriptor request. Ids are stored low byte first, so vendor 0x2F1D
  // becomes 1D 2F at offsets 8 and 9; a shorter request gets only the leading bytes.
  if (s.requestType == 0x80 && s.request == 6 && s.value == 0x100) {
    uint8_t d[18] = {18, 1};
    d[8] = static_cast<uint8_t>(vendor);
    d[9] = static_cast<uint8_t>(vendor >> 8);
    d[10] = static_cast<uint8_t>(product);
    d[11] = static_cast<uint8_t>(product >> 8);
    d[12] = static_cast<uint8_t>(release);
    d[13] = static_cast<uint8_t>(release >> 8);
    std::memcpy(data, d, std::min<size_t>(18, s.length));
    Push(Ev::Descriptor, 0, 0);
    return zksim::kOk;
  }
  // The request code must match the transfer size: 0x0C for zero or one byte, 0x04 from two bytes
  // up.
  const uint8_t expectRequest = s.length < 2 ? 0x0C : 0x04;
  if ((s.requestType != 0x40 && s.requestType != 0xC0) || s.request != expectRequest) {
    Push(Ev::Bad, s.value, s.length);
    return zksim::kErrPipe;
  }
  // A case that breaks out instead of returning ends at the shared rejection below, which logs Bad
  // and stalls.
  switch (s.value) {
    case 0x82:
      if (in || s.length != 8) break;
      std::memcpy(header_, data, 8);
      events.push_back({Ev::BulkHeader, header_[0], static_cast<uint32_t>(header_[4] | header_[5] << 8 |
                                                                          header_[6] << 16 | header_[7] << 24),
                        std::vector<uint8_t>(data, data + 8), requests});
      return zksim::kOk;
    case 0x83:
      if (in) break;
      // One byte selects a register; longer data is address/value pairs.
      if (s.length == 1) {
        selected_ = data[0];
        if (selected_ == 0x3C || selected_ == 0x28) {
          writeIsSram_ = selected_ == 0x28;
          // The start address is latched here, so its registers must be written before the select.
          // 0x2A = 0x12 and 0x2B = 0x34 file the data under 0x1234.
          writeRegion_ = writeIsSram_ ? (reg[0x5B] << 8 | reg[0x5C]) : (reg[0x2A] << 8 | reg[0x2B]);
        }
        Push(Ev::Select, data[0], 0);
        return zksim::kOk;
      }
      // Pairs take effect in order, so one transfer can carry several strobe edges; an odd last
      // byte is ignored.
      for (int i = 0; i + 1 < s.length; i += 2) {
        reg[data[i]] = data[i + 1];
        Push(Ev::RegWrite, data[i], data[i + 1]);
        if (data[i] == 0x6C) MicroWrite(data[i + 1]);
        if (data[i] == 0x6E) strobe_ = reg[0x6C] & 1;  // a direction change is no strobe edge
      }
      return zksim::kOk;
    case 0x84: {
      if (!in) break;
      if (failReads.count(selected_)) {
        Push(Ev::Bad, s.value, selected_);
        return zksim::kErrPipe;
      }
      uint8_t v = reg[selected_];
      if (selected_ == 0x6C) v = MicroRead();
      // The hook comes last and can override even the micro's answer; an empty optional keeps the
      // value, and the stored register is untouched.
      if (readHook)
        if (auto h = readHook(selected_)) v = *h;
      data[0] = v;
      Push(Ev::RegRead, selected_, v);
      return zksim::kOk;
    }
    case 0x89:
      gpioDir = data[0];
      Push(Ev::GpioDir, 0, data[0]);
      return zksim::kOk;
    case 0x8A: {
      if (failGpioRead) {
        Push(Ev::Bad, s.value, 0);
        return zksim::kErrPipe;
      }
      // Output pins read back their driven level and inputs read 1: direction 0x0F with output
      // 0x05 gives 0xF5.
      uint8_t v = static_cast<uint8_t>((gpioOut & gpioDir) | ~gpioDir);
      if (gpioReadHook)
        if (auto h = gpioReadHook()) v = *h;
      data[0] = v;
      Push(Ev::GpioRead, 0, v);
      return zksim::kOk;
    }
    case 0x8B:
      gpioOut = data[0];
      Push(Ev::GpioWrite, 0, data[0]);
      return zksim::kOk;
    case 0x8C:
      usb[s.index & 0xFF] = data[0];
      Push(Ev::UsbWrite, s.index, data[0]);
      return zksim::kOk;
    case 0x8E: {
      uint8_t v = usb[s.index & 0xFF];
      if (usbReadHook)
        if (auto h = usbReadHook(static_cast<uint8_t>(s.index))) v = *h;
      data[0] = v;
      Push(Ev::UsbRead, s.index, v);
      return zksim::kOk;
    }
    default:
      break;
  }
  Push(Ev::Bad, s.value, s.length);
  return zksim::kErrPipe;
}

int WireChip::bulkOut(const uint8_t* data, uint32_t* count) {
  // Logged before the failure check, so a failed transfer still shows its data.
  Push(Ev::BulkOut, *count, *count, std::vector<uint8_t>(data, data + *count));
  if (failBulkOut) {
    *count = 0;
    return zksim::kErrPipe;
  }
  const uint32_t announced = header_[4] | header_[5] << 8 | header_[6] << 16 | header_[7] << 24;
  auto& store = writeIsSram_ ? sram : buffer;
  auto& region = store[writeRegion_];
  // Bytes beyond the announced count are dropped: 64 sent after a header announcing 16 stores 16.
  // Further transfers append to the same region.
  region.insert(region.end(), data, data + std::min(announced, *count));
  // Only the reported count shrinks; the region has already received the data.
  if (bulkOutShort && *count > bulkOutShort) *count = bulkOutShort;
  return zksim::kOk;
}

int WireChip::bulkIn(uint8_t* data, uint32_t* count) {
  const uint32_t asked = *count;
  if (failBulkIn) {
    *count = 0;
    Push(Ev::BulkIn, asked, 0);
    return zksim::kErrPipe;
  }
  uint32_t n = asked;
  if (maxBulkIn && n > maxBulkIn) n = maxBulkIn;
  if (zeroBulkIn) n = 0;
  // An exhausted queue pads with zeros rather than shortening the transfer. Asked for 100 with
  // maxBulkIn 64 and 10 bytes queued, it returns those 10, then 54 zeros.
  for (uint32_t i = 0; i < n; ++i) {
    if (inData.empty()) {
      data[i] = 0;
    } else {
      data[i] = inData.front();
      inData.pop_front();
    }
  }
  *count = n;
  Push(Ev::BulkIn, asked, n);
  return zksim::kOk;
}

int WireChip::checkButton(uint16_t* id) {
  if (failInterrupt) return zksim::kErrPipe;
  *id = buttonId;
  Push(Ev::Interrupt, 0, buttonId);
  return zksim::kOk;
}

// The micro latches a nibble on the strobe's falling edge while the host
// drives the bus (0x6E = 0xFD); after the last nibble of a command it presents
// its reply nibble by nibble with ready low, moving on at each rising strobe.
void WireChip::MicroWrite(uint8_t v) {
  const uint8_t strobe = v & 1;
  const bool hostDrives = reg[0x6E] == 0xFD;
  if (hostDrives && strobe_ == 1 && strobe == 0 && !presenting_) {
    nibbles_.push_back(static_cast<uint8_t>(v >> 4));
    // Commands starting with byte 0x5F take three bytes, others two. The length is judged again at
    // each nibble, since the first byte is known only after two.
    const size_t need = (nibbles_.size() >= 2 && (nibbles_[0] << 4 | nibbles_[1]) == 0x5F) ? 6 : 4;
    if (nibbles_.size() == need) {
      std::vector<uint8_t> cmd;
      for (size_t i = 0; i < need; i += 2) cmd.push_back(static_cast<uint8_t>(nibbles_[i] << 4 | nibbles_[i + 1]));
      microCommands.push_back(cmd);
      nibbles_.clear();
      auto it = microReplies.find(cmd);
      // An unscripted command, or one with an empty reply, is recorded but gets no answer.
      if (it != microReplies.end() && !it->second.empty()) {
        reply_ = it->second;
        replyNibble_ = 0;
        replyArmed_ = true;  // presented once the strobe of the last nibble rises
      }
    }
  } else if (replyArmed_ && strobe_ == 0 && strobe == 1) {
    replyArmed_ = false;
    presenting_ = true;
  } else if (presenting_ && strobe_ == 0 && strobe == 1) {
    // The arming edge already showed nibble 0, so a one-byte reply ends at the second rising edge
    // after it.
    if (++replyNibble_ >= 2 * reply_.size()) presenting_ = false;
  }
  // Updated last, because the edge tests above need the previous level.
  strobe_ = strobe;
}

uint8_t WireChip::MicroRead() {
  if (presenting_) {
    const uint8_t byte = reply_[replyNibble_ / 2];
    const uint8_t nib = (replyNibble_ % 2 == 0) ? byte >> 4 : byte & 0x0F;
    // The nibble sits in the high four bits, with ready (bit 1) low and the strobe echoed in bit
    // 0. Reply byte 0xA5 with the strobe high reads 0xA1, then 0x51.
    return static_cast<uint8_t>(nib << 4 | strobe_);
  }
  return static_cast<uint8_t>((reg[0x6C] & 0xF1) | (microNeverReady ? 0 : 0x02));
}

std::vector<Event> WireChip::Of(Ev kind) const {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<std::pair<uint8_t, uint8_t>> WireChip::RegWrites() const {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const auto& e : events)
    if (e.kind == Ev::RegWrite) out.emplace_back(static_cast<uint8_t>(e.a), static_cast<uint8_t>(e.b));
  return out;
}

// Keeps repeated values in write order, whereas the register array holds just the latest.
std::vector<uint8_t> WireChip::WritesTo(uint8_t r) const {
  std::vector<uint8_t> out;
  for (const auto& e : events)
    if (e.kind == Ev::RegWrite && e.a == r) out.push_back(static_cast<uint8_t>(e.b));
  return out;
}

}  // namespace morxtest
