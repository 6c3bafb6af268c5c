// The simulated controller's GPIO byte with the 93C46 EEPROM on it, and the
// panel microcontroller on the bus registers.
#include "genesys_impl.h"

namespace zksim::genesys {

// --- GPIO and EEPROM ------------------------------------------------------------------

void GenesysDevice::Impl::gpioChanged() {
  // A pin that is not driven counts as low here, so turning chip select into an input ends the
  // EEPROM frame just as driving it low does.
  auto level = [&](int bit) { return (gpioDir >> bit & 1) ? bool(gpioOut >> bit & 1) : false; };
  bool cs = level(0), sk = level(1), di = level(2);
  Eeprom& e = eeprom;
  if (!e.cs && cs) {
    e.state = Eeprom::State::WaitStart;
    e.shift = 0;
    e.bits = 0;
    e.doLevel = true;
  } else if (e.cs && !cs) {
    eepromEndFrame();
  }
  // Data is sampled on the rising clock edge while selected; e.sk still holds the previous level
  // because the new levels are stored last. If select and clock rise in one write, the frame opens
  // first and the bit counts.
  if (cs && !e.sk && sk) eepromClock(di);
  e.cs = cs;
  e.sk = sk;
}

void GenesysDevice::Impl::eepromClock(bool di) {
  Eeprom& e = eeprom;
  switch (e.state) {
    case Eeprom::State::Idle:
    case Eeprom::State::Done:
      break;
    case Eeprom::State::WaitStart:
      if (di) {
        e.state = Eeprom::State::Command;
        e.shift = 0;
        e.bits = 0;
      }
      break;
    case Eeprom::State::Command:
      e.shift = (e.shift << 1) | (di ? 1 : 0);
      // Eight bits follow the start bit, which is not shifted in itself: two of opcode, then six
      // of address. Bits 10000101 (0x85) give op 2 and address 5.
      if (++e.bits == 8) {
        e.op = uint8_t(e.shift >> 6);
        e.address = uint8_t(e.shift & 0x3F);
        if (e.op == 2) {
          e.state = Eeprom::State::Read;
          e.readIndex = 0;
        } else if (e.op == 1) {
          e.state = Eeprom::State::WriteData;
          e.data = 0;
          e.bits = 0;
        } else if (e.op == 3) {
          // Erase takes effect on its last command bit, whereas a write waits for select to drop.
          if (e.writeEnabled) e.words[e.address] = 0xFFFF;
          emit(EventKind::EepromFrame, e.address, 0xFFFF, e.writeEnabled ? "ERASE" : "ERASE ignored");
          e.state = Eeprom::State::Done;
        } else {
          // With op 0 the top two address bits choose the command: 11 enables writing and 00
          // disables it. The enable flag outlives the frame, so one enable covers the writes that
          // follow.
          uint8_t sub = e.address >> 4;
          if (sub == 3) {
            e.writeEnabled = true;
            emit(EventKind::EepromFrame, 0, 0, "EWEN");
          } else if (sub == 0) {
            e.writeEnabled = false;
            emit(EventKind::EepromFrame, 0, 0, "EWDS");
          } else {
            emit(EventKind::EepromFrame, sub, 0, sub == 2 ? "ERAL ignored" : "WRAL ignored");
          }
          e.state = Eeprom::State::Done;
        }
      }
      break;
    case Eeprom::State::Read:
      // Bits leave highest first: the first clock after the command brings out bit 15, the
      // sixteenth bit 0. Further clocks read high and do not move on to the next word.
      if (e.readIndex < 16) {
        e.doLevel = (e.words[e.address] >> (15 - e.readIndex)) & 1;
        if (++e.readIndex == 16) emit(EventKind::EepromFrame, e.address, e.words[e.address], "READ");
      } else {
        e.doLevel = true;
      }
      break;
    case Eeprom::State::WriteData:
      e.data = (e.data << 1) | (di ? 1 : 0);
      ++e.bits;
      break;
  }
}

void GenesysDevice::Impl::eepromEndFrame() {
  Eeprom& e = eeprom;
  if (e.state == Eeprom::State::WriteData) {
    // A write is committed as select falls, and only with exactly 16 data bits, so a frame cut
    // short or run over leaves the word intact.
    if (e.bits != 16) {
      violation("EEPROM write frame with " + std::to_string(e.bits) + " data bits");
    } else if (e.writeEnabled) {
      e.words[e.address] = uint16_t(e.data);
      emit(EventKind::EepromFrame, e.address, e.data & 0xFFFF, "WRITE");
    } else {
      emit(EventKind::EepromFrame, e.address, e.data & 0xFFFF, "WRITE ignored (write-disabled)");
    }
  } else if (e.state == Eeprom::State::Read && e.readIndex < 16) {
    emit(EventKind::EepromFrame, e.address, 0, "READ cut short");
  } else if (e.state == Eeprom::State::Command && e.bits > 0) {
    violation("EEPROM frame ended inside the command");
  }
  e.state = Eeprom::State::Idle;
  e.doLevel = true;
}

uint8_t GenesysDevice::Impl::gpioRead() {
  uint8_t v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    bool level;
    if (gpioDir >> bit & 1) {
      level = gpioOut >> bit & 1;
    } else if (bit == 3) {
      level = flt.eepromDoStuckHigh ? true : flt.eepromAbsent ? false : eeprom.doLevel;
    } else if (bit == 4) {
      level = line4;
    } else if (bit == 6) {
      level = line6;
    } else {
      level = true;  // undriven inputs are pulled up
    }
    if (level) v |= uint8_t(1 << bit);
  }
  return v;
}

// --- Microcontroller bus ------------------------------------------------------------------

void GenesysDevice::Impl::busChanged() {
  Micro& m = micro;
  uint8_t dir = regs[0x6E], val = regs[0x6C];
  // Commands and replies cross as nibbles on bits 4 to 7, with bit 0 as the strobe, which rests
  // high when undriven. 0xF1 covers those five bits, so fullDrive means the host holds both strobe
  // and nibble lines.
  bool strobe = (dir & 1) ? (val & 1) : true;
  bool fullDrive = (dir & 0xF1) == 0xF1;
  if (m.strobe && !strobe) {
    m.lowWrites = 1;
    if (m.replying) {
      // The host acknowledges a presented nibble by echoing it with the
      // strobe low; a different nibble is the start of a new command, and
      // the unread rest of the reply is dropped.
      uint8_t presented = m.replyNibbles.empty() ? 0 : m.replyNibbles.front();
      if (fullDrive && (val >> 4) != presented) {
        violation("command sent while a reply was still pending");
        m.replying = false;
        m.replyNibbles.clear();
        m.pendingLatch = true;
        m.latched = val >> 4;
      }
    } else if (fullDrive) {
      m.pendingLatch = true;
      m.latched = val >> 4;
    }
  } else if (!m.strobe && !strobe) {
    // Counts calls, not time: the first low write sets 1, and nine more reach the 10 that is
    // checked when the strobe is released during a reply.
    ++m.lowWrites;
  } else if (!m.strobe && strobe) {
    // Releasing the strobe completes a nibble. In a reply it moves on to the next one; in a
    // command the nibble is accepted if the lines still show what was latched on the falling edge,
    // and dropped otherwise.
    if (m.replying) {
      if (m.lowWrites < 10) violation("reply strobe held low for fewer than 10 writes");
      if (!m.replyNibbles.empty()) m.replyNibbles.pop_front();
      if (m.replyNibbles.empty()) {
        m.replying = false;
      } else if (flt.micro == MicroMode::Slow) {
        m.slowCountdown = flt.microSlowPolls;
      }
    } else if (m.pendingLatch && fullDrive && (val >> 4) == m.latched) {
      microAcceptNibble(m.latched);
    }
    m.pendingLatch = false;
  }
  // A direction change that gives up the nibble lines drops a half nibble:
  // the register upload writes 0x6C = 0 and then 0x6E = 0x0C.
  if (!fullDrive && m.pendingLatch) m.pendingLatch = false;
  m.strobe = strobe;
}

void GenesysDevice::Impl::microAcceptNibble(uint8_t n) {
  Micro& m = micro;
  // The high half comes first: nibbles 5 and F make 0x5F. That command takes three bytes and the
  // others two, so microExecute can rely on c[0] and c[1].
  if (!m.haveHighNibble) {
    m.highNibble = n;
    m.haveHighNibble = true;
    return;
  }
  m.haveHighNibble = false;
  uint8_t byte = uint8_t((m.highNibble << 4) | n);
  emit(EventKind::BusByte, uint32_t(m.command.size()), byte);
  m.command.push_back(byte);
  size_t need = m.command[0] == 0x5F ? 3 : 2;
  if (m.command.size() >= need) microExecute();
}

void GenesysDevice::Impl::microExecute() {
  Micro& m = micro;
  std::vector<uint8_t> c = std::move(m.command);
  m.command.clear();
  emit(EventKind::BusCommand, c[0], c[1], "", c);
  // A silent micro still logs the command but neither changes its settings nor replies.
  if (flt.micro == MicroMode::Silent) return;
  std::vector<uint8_t> r;
  // Feeder commands take two steps: 0x50 stores the operation, and 0x51 with 0x01 comes here for
  // the outcome. The work, such as taking a page off feederPages, happens at this second step. The
  // operation is then cleared, so asking twice is a violation.
  auto feederResult = [&]() {
    bool paper = cfg.feederPresent && cfg.feederPages > 0;
    switch (m.pendingFeederOp) {
      case 0x05:
        r.assign(8, 0);
        if (cfg.feederClearWorks) r[3] = 0x15;
        break;
      case 0x02:
        r = cfg.ejectError ? std::vector<uint8_t>{0x15, cfg.ejectError} : std::vector<uint8_t>{0, 0};
        break;
      case 0x01: {
        uint8_t err = cfg.feedError ? cfg.feedError : cfg.feederHatchOpen ? 8 : !paper ? 4 : 0;
        if (err) {
          r = {0x15, 0, 0, 0, 0, err};
        } else {
          uint16_t len = cfg.pageLengthTenths;
          // One decimal digit per byte: 297 goes out as 2, 9 and 7 in bytes 1, 2 and 4.
          r = {0, uint8_t(len / 100 % 10), uint8_t(len / 10 % 10), 0, uint8_t(len % 10), 0};
          --cfg.feederPages;
        }
        break;
      }
      case 0x06:
        r = {uint8_t((cfg.feederHatchOpen ? 0x40 : 0) | (paper ? 1 : 0)), cfg.feederStatus};
        break;
      default:
        violation("feeder result asked without a feeder command");
        break;
    }
    m.pendingFeederOp = 0;
  };
  switch (c[0]) {
    case 0x5F:
      if (c[1] == 0) m.powerSave = c[2];
      else if (c[1] == 1) m.errorCode = c[2];
      else if (c[1] == 2) m.buttonResponse = c[2] != 0;
      else if (c[1] == 3) m.led = c[2];
      else violation("unknown 5F sub-command");
      break;
    case 0x5C: m.cancelButton = c[1] != 0; break;
    case 0x5A: m.instantWarmup = c[1]; break;
    case 0x53: m.copyCount = c[1]; break;
    case 0x54:
      // Clear key: a latched cancel key is released.
      if (cancelFired) line4 = true;
      break;
    case 0x55: m.led = c[1]; break;
    case 0x52: r = {m.copyCount}; break;
    case 0x56: r = {cfg.firmwareVersion}; break;
    case 0x5B: r = {cfg.ccdType}; break;
    case 0x5D: r = {m.instantWarmup}; break;
    case 0x50: m.pendingFeederOp = c[1]; break;
    case 0x51:
      if (c[1] == 0x03) r = {uint8_t(cfg.adapterPresent ? 0x00 : 0x01)};
      else if (c[1] == 0x02) r = {uint8_t(cfg.feederPresent ? 0x00 : 0x80)};
      else if (c[1] == 0x01) feederResult();
      else violation("unknown 51 sub-command");
      break;
    default:
      violation("unknown micro command");
      break;
  }
  // Replies are queued high nibble first, so 0x15 is presented as 1, then 5. Commands that just
  // store a value leave r empty and start no reply.
  if (!r.empty()) {
    m.reply = r;
    m.replyNibbles.clear();
    for (uint8_t b : r) {
      m.replyNibbles.push_back(b >> 4);
      m.replyNibbles.push_back(b & 0x0F);
    }
    m.replying = true;
    m.slowCountdown = flt.micro == MicroMode::Slow ? flt.microSlowPolls : 0;
    emit(EventKind::BusReply, c[0], uint32_t(r.size()), "", r);
  }
}

// Shows the front nibble of the reply without removing it; busChanged does that when the strobe is
// released. Bit 1 is low while a nibble is presented: with bit 0 alone driven, and high, nibble 5
// reads as 0x5D.
uint8_t GenesysDevice::Impl::busRead() {
  Micro& m = micro;
  uint8_t dir = regs[0x6E], val = regs[0x6C];
  bool presenting = m.replying && !m.replyNibbles.empty();
  // Reading uses up the delay: with microSlowPolls at 3, the first three reads look idle and the
  // fourth shows the nibble.
  if (presenting && m.slowCountdown > 0) {
    --m.slowCountdown;
    presenting = false;
  }
  bool ready = !presenting;
  if (flt.micro == MicroMode::NeverReady) ready = false;
  uint8_t v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    bool level;
    if (dir >> bit & 1) {
      level = val >> bit & 1;
    } else if (bit == 1) {
      level = ready;
    } else if (bit >= 4 && presenting) {
      level = (m.replyNibbles.front() >> (bit - 4)) & 1;
    } else if (bit >= 4 && flt.micro == MicroMode::NeverReady) {
      level = false;
    } else {
      level = true;
    }
    if (level) v |= uint8_t(1 << bit);
  }
  return v;
}

}  // namespace zksim::genesys
