// The controller behind the bridge: the commands the module issues, each
// with its parameter length, its answer and the sense it leaves, and the
// state they set (window, lamps, NVRAM pages, panel, buttons, tables).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo_impl.h"

namespace zksim::kelvo {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// PAPER FEED's length byte (our unit: tenths of an inch, at most 255).
uint8_t tenthsOfInch(uint32_t length300) { return uint8_t(std::min<uint32_t>(255, length300 * 10 / 300)); }
// Writes the low 16 bits; higher bits of the value are dropped.
void putBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Parameter lengths by opcode; 0 marks the per-call lengths (NVRAM, tables).
struct CommandRow {
  // Opcode and direction together form the key: 0x13 has one row as a read and another as a write,
  // with different lengths.
  uint8_t opcode;
  bool write;
  uint32_t length;
  const char* name;
};
// GET RESPONSE and REQUEST SENSE are missing here because startFrame answers them itself. A new
// row also needs a case in executeWrite or executeRead, or the command ends in their default with
// kBadField.
constexpr CommandRow kCommands[] = {
    {0x00, true, 1, "TEST UNIT READY"},      {0x12, false, 50, "INQUIRY"},
    {0x15, true, 2, "MODE SELECT"},          {0x1B, true, 1, "START STOP SCAN"},
    {0x20, false, 2, "GET BUTTON STATUS"},   {0x21, false, 44, "GET FRONT PANEL STATUS"},
    {0x22, true, 44, "SET FRONT PANEL INFO"}, {0x23, true, 10, "FRONT PANEL OPERATION"},
    {0x24, false, 3, "GET LAMP STATUS"},     {0x25, true, 37, "SET WINDOW"},
    {0x2A, true, 3, "DOWNLOAD GAMMA"},       {0x34, false, 16, "GET DATA STATUS"},
    {0xC0, true, 4, "TEST SCANNER"},         {0xF0, false, 0, "READ NVRAM"},
    {0xF1, true, 0, "WRITE NVRAM"},          {0x01, false, 1, "CHECK SENSOR"},
    {0xF2, true, 1, "SET NVRAM ADDRESS"},    {0xD6, true, 1, "SET SCAN METHOD"},
    {0x2B, true, 3, "DOWNLOAD DIVIDER TABLE"}, {0x40, true, 0, "SET TABLE"},
    {0x13, false, 13, "INQUIRY CALIBRATION"}, {0x13, true, 8, "SET CALIBRATION AREA"},
    {0x60, true, 6, "DIAGNOSTIC TEST"},      {0x42, true, 1, "SET STATE"},
    {0x43, false, 1, "GET STATE"},           {0x44, false, 1, "PAPER FEED"},
    {0x45, true, 1, "EJECT"},
};

// The result points into the constant table, so it stays valid; null means that the opcode does
// not exist in this direction.
const CommandRow* findCommand(uint8_t opcode, bool write) {
  for (const auto& c : kCommands)
    if (c.opcode == opcode && c.write == write) return &c;
  return nullptr;
}

}  // namespace

// Returns -1 for an unknown command, 1 for a wrong length and 0 for a good one. The execute
// methods index the parameter bytes without further checks and rely on this.
int KelvoDevice::Impl::expectedLength(uint8_t opcode, bool write, uint8_t ext, uint32_t length) {
  const CommandRow* c = findCommand(opcode, write);
  if (!c) return -1;
  if (c->length) return length == c->length ? 0 : 1;
  if (opcode == 0x40) {
    // An unknown table type leaves want at 0 and passes with any length, so that executeWrite can
    // refuse it with a sense instead of the bridge failing the request.
    uint32_t want = ext == 1 ? 64 : ext == 2 ? 18 : ext == 4 ? 256 : 0;
    return (want == 0 || length == want) ? 0 : 1;  // an unknown type is refused by sense
  }
  return (length >= 1 && length <= 128) ? 0 : 1;  // NVRAM pieces
}

std::string KelvoDevice::Impl::productName() const { return cfg.product.empty() ? productText(cfg.model) : cfg.product; }

// Returns true when the sense was planted, and the caller must then skip execution, which would
// clear it again. For table commands this is asked when the table is complete; no other command
// can start in between, so the nth count still refers to the same command.
bool KelvoDevice::Impl::injectSense(uint8_t opcode) {
  const SenseInjection& s = flt.sense;
  // A negative opcode matches nothing, because 0 is a real command. Either condition is enough:
  // the opcode, or the position counted from commandBase.
  bool match = (s.opcode >= 0 && opcode == s.opcode) || (s.nth && commandCount - commandBase == s.nth);
  if (!match || senseLeft == 0) return false;
  // A positive count runs down to 0 and then the switch is spent; a negative one lasts without
  // limit.
  if (senseLeft > 0) --senseLeft;
  sense = Sense{s.key, s.asc, s.ascq};
  char t[64];
  std::snprintf(t, sizeof t, "sense %X/%02X/%02X injected", s.key, s.asc, s.ascq);
  emit(EventKind::Failed, opcode, 0, t);
  return true;
}

// Warmth is worked out from the time the lamp was switched on, so nothing has to run in the
// background. The switch for a lamp that stays cold beats the instant warm-up state.
bool KelvoDevice::Impl::lampWarmNow(int lamp) const {
  const Lamp& l = lamps[lamp];
  if (!l.on || flt.lampNeverWarm) return false;
  auto it = states.find(1);
  if (it != states.end() && it->second) return true;  // instant warm-up
  // The cast comes before the multiplication, so a long warm-up time in microseconds does not
  // overflow 32 bits.
  return now() - l.since >= uint64_t(cfg.lampWarmupMillis) * 1000;
}

// The checks run from the lamp to the carriage, and the first that fails gives the sense. Polls
// made while the lamp is cold therefore do not use up positioningPolls.
Sense KelvoDevice::Impl::testUnitReady() {
  if (flt.lampFailed) return kLampFailed;
  int lamp = scanLamp();
  if (!lamps[lamp].on) return kLampOff;
  if (!lampWarmNow(lamp)) return kNotReady;
  if (positioning) {
    if (flt.neverReady) return kNotReady;
    // With a count of 2, two polls after warm-up answer not ready and the third goes on to the
    // time check.
    if (positioningPolls > 0) {
      --positioningPolls;
      return kNotReady;
    }
    if (flt.notReadyMillis && now() - windowMicros < uint64_t(flt.notReadyMillis) * 1000) return kNotReady;
    // Positioning ends at the first poll that passes, not when the time runs out. Later polls look
    // at the lamp alone until a new window is accepted.
    positioning = false;
  }
  return kNoSense;
}

// The ext byte selects the action: 5 starts, 1 stops, and 10 and 15 are the feeder's stops.
Sense KelvoDevice::Impl::startStop(uint8_t ext) {
  switch (ext) {
    case 5:
      if (stream.active) return kBadSequence;
      if (flt.startRefused) return kNotReady;
      // Each refused start uses up one count. The time limit below is checked separately and runs
      // from faultMicros, so both switches can act one after the other.
      if (startRefusedLeft > 0) {
        --startRefusedLeft;
        return kNotReady;
      }
      if (flt.startRefusedMillis && now() - faultMicros < uint64_t(flt.startRefusedMillis) * 1000) return kNotReady;
      return startStream();
    case 10:
    case 15:
      // The feeder stops only stop a feeder scan that runs.
      if (!stream.active || !stream.feeder) {
        // Logged directly and not through violation(): the bridge keeps its place and the host
        // learns of the refusal through the sense.
        emit(EventKind::Violation, 0x1B, ext, "feeder stop without a feeder scan");
        return kBadSequence;
      }
      stopStream(ext);
      return kNoSense;
    case 1:
      stopStream(ext);
      return kNoSense;
    default:
      return kBadField;
  }
}

// Runs when the last parameter byte has arrived and the length is known to match. The result is
// left in sense, which the following GET RESPONSE reports.
void KelvoDevice::Impl::executeWrite() {
  const std::vector<uint8_t>& b = frame.bytes;
  const uint8_t ext = frame.ext;
  // Success is the default, so the cases below set a sense just when they refuse something.
  sense = kNoSense;
  // Shared by the commands whose first byte must be 1. On false the caller sets kBadField; the
  // bridge itself is not reset.
  auto byteZeroRule = [&]() {
    if (b[0] != 1) {
      emit(EventKind::Violation, frame.opcode, b[0], "descriptor-less command without byte 0 = 1");
      return false;
    }
    return true;
  };
  switch (frame.opcode) {
    case 0x00:
      sense = byteZeroRule() ? testUnitReady() : kBadField;
      break;
    case 0x15: {
      uint16_t v = be16(b.data());
      // The value is big-endian, so 04 B0 selects 1200. A refused value leaves the earlier base in
      // force.
      if (v == 150 || v == 300 || v == 600 || v == 1200 || v == 2400) {
        base = v;
      } else {
        sense = kBadValue;
      }
      break;
    }
    case 0x1B:
      if (b[0] != 0x40) {
        emit(EventKind::Violation, 0x1B, b[0], "START STOP SCAN byte 0 is not 0x40");
        sense = kBadField;
        break;
      }
      sense = startStop(ext);
      break;
    case 0x22: {
      // The low four bits choose the target: 2 and 3 each set one displayed value, and any other
      // number replaces the LCD text.
      uint8_t fn = b[0] & 0x0F;
      if (fn == 2) {
        panel[1] = b[41];
        emit(EventKind::Panel, 2, b[41], "value 1");
      } else if (fn == 3) {
        panel[2] = b[42];
        emit(EventKind::Panel, 3, b[42], "value 2");
      } else {
        // The text ends at the first zero byte or after 40 characters. The limit is needed because
        // a full-width text has no terminator.
        size_t n = 0;
        while (n < 40 && b[1 + n]) ++n;
        lcd.assign(reinterpret_cast<const char*>(b.data() + 1), n);
        emit(EventKind::Panel, fn, 0, "lcd \"" + lcd + "\"");
      }
      break;
    }
    case 0x23:
      panelOp = b[0] & 0x07;
      emit(EventKind::Panel, panelOp, 0, "operation");
      break;
    case 0x25: {
      Window w = decodeWindow(b.data());
      // Exactly one of the four scan methods must be set; none or two of them is a bad field.
      int methods = int(w.negative) + int(w.positive) + int(w.feeder) + int(w.flatbed);
      uint8_t bpp = w.bitsPerPixel;
      bool depthOk = bpp == 1 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 48;
      bool yccOk = !w.ycc || (bpp == 24 && w.packing && !w.feeder);
      // Logged before the checks, so a refused window can be read in the log too.
      emit(EventKind::Window, 0, 0, describe(w));
      // The sensor's optical resolution bounds both resolutions.
      bool resolutionOk = w.resolX && w.resolY && w.resolX <= 2400 && w.resolY <= 2400;
      if (methods != 1 || !depthOk || !yccOk || !resolutionOk || !w.width || !w.length ||
          ((w.negative || w.positive) && !cfg.adapterPresent) || (w.feeder && !cfg.feederPresent)) {
        sense = kBadField;
        break;
      }
      // Reached just for a valid window, so a refused one leaves the previous window and its
      // positioning state untouched.
      std::memcpy(windowBytes, b.data(), 37);
      win = w;
      haveWindow = true;
      // Starts the wait that testUnitReady ends. Both the time and the poll count begin anew with
      // each accepted window.
      positioning = true;
      windowMicros = now();
      positioningPolls = flt.notReadyPolls;
      break;
    }
    case 0xC0: {
      if ((b[0] & 0x0F) != 2) {
        sense = kBadField;
        break;
      }
      switch (b[1]) {
        case 0:
          for (int l = 1; l <= 2; ++l) {
            // Lamps that are already off produce no event.
            if (lamps[l].on) emit(EventKind::Lamp, l, 0);
            lamps[l].on = false;
          }
          break;
        case 1:
        case 2:
          if (b[1] == 2 && !cfg.adapterPresent) {
            sense = kBadField;
            break;
          }
          // Switching on a lamp that is already on must not touch since, or its warm-up would
          // begin again.
          if (!lamps[b[1]].on) {
            lamps[b[1]].on = true;
            lamps[b[1]].since = now();
            emit(EventKind::Lamp, b[1], 1);
          }
          break;
        case 3:
          lampTimeoutValue = b[2];
          emit(EventKind::Lamp, 0, b[2], "lamp time-out");
          break;
        default:
          sense = kBadField;
      }
      break;
    }
    case 0xF2:
      // The address is an offset within a 128-byte page, so 127 is the highest. It has to be set
      // before NVRAM can be read or written.
      if (b[0] > 0x7F) {
        sense = kBadField;
        break;
      }
      nvramOffset = b[0];
      nvramAddressSet = true;
      break;
    case 0xF1: {
      // Pages start at ext 3, so ext 4 with offset 16 addresses byte 144. A piece must end inside
      // its page: 28 bytes at offset 100 fit, 29 do not. The offset is not advanced by a transfer.
      int page = int(ext) - 3;
      if (!nvramAddressSet || page < 0 || page >= int(kNvramSize / 128) || nvramOffset + b.size() > 128) {
        emit(EventKind::Violation, 0xF1, ext, "NVRAM write outside its page");
        sense = kBadField;
        break;
      }
      size_t at = size_t(page) * 128 + nvramOffset;
      std::copy(b.begin(), b.end(), nvram.begin() + long(at));
      emit(EventKind::Nvram, uint32_t(at), uint32_t(b.size()), "write");
      break;
    }
    case 0xD6: {
      uint8_t m = b[0];
      // A number outside 1 to 4 is a bad value, whereas a valid method whose hardware is absent
      // gets another sense. In each case the earlier method stays.
      if (m < 1 || m > 4) {
        sense = kBadValue;
      } else if ((m == 1 || m == 2) && !cfg.adapterPresent) {
        sense = kBadField;
      } else if (m == 3 && !cfg.feederPresent) {
        sense = kNoFeeder;
      } else {
        method = m;
      }
      break;
    }
    case 0x40:
      // This is where the table types that expectedLength let through are refused.
      if (ext != 1 && ext != 2 && ext != 4) {
        sense = kBadField;
        break;
      }
      tables["table" + std::to_string(ext)] = b;
      emit(EventKind::Table, 0x40, uint32_t(b.size()), "table" + std::to_string(ext));
      break;
    case 0x13:
      for (int i = 0; i < 4; ++i) caliArea[i] = be16(b.data() + 2 * i);
      break;
    case 0x60:
      if (!byteZeroRule()) {
        sense = kBadField;
        break;
      }
      tables["diagnostic"] = b;
      // The test's result is its sense: an attached feeder with its hatch
      // open fails it; other failures come from the sense switches.
      if (cfg.feederPresent && cfg.hatchOpen) sense = kHatchOpen;
      break;
    case 0x42:
      if (ext != 1) {
        sense = kBadField;
        break;
      }
      // State 1 does more than read back: when nonzero, lampWarmNow takes a lit lamp as warm at
      // once.
      states[ext] = b[0];
      break;
    case 0x45:
      if (!byteZeroRule()) {
        sense = kBadField;
      } else if (platen() && glassSheet >= 0) {
        emit(EventKind::Command, 0x45, uint32_t(glassSheet), "sheet " + std::to_string(glassSheet) + " ejected");
        glassSheet = -1;
      }
      break;
    default:
      sense = kBadField;
  }
}

// Fills frame.bytes as soon as the command frame arrives. The buffer is zeroed and has the full
// length, so a refusal just sets the sense and the host still reads all the bytes.
void KelvoDevice::Impl::executeRead() {
  std::vector<uint8_t>& a = frame.bytes;
  const uint8_t ext = frame.ext;
  sense = kNoSense;
  switch (frame.opcode) {
    case 0x12: {
      // Each option has its own bit, so a device with adapter and feeder alone reports 0x03. Bit 7
      // tells the host which byte 2 the bulk setup header must carry.
      a[0] = uint8_t((cfg.adapterPresent ? 0x01 : 0) | (cfg.feederPresent ? 0x02 : 0) | (cfg.ccdToshiba ? 0x08 : 0) |
                     (cfg.bulkHeaderZero ? 0x80 : 0));
      std::memcpy(a.data() + 1, "ZORVANKL", 8);
      std::string p = productName().substr(0, 16);
      std::memcpy(a.data() + 9, p.data(), p.size());  // zero-filled: terminated below 16 characters
      std::string r = cfg.revision.substr(0, 4);
      std::memcpy(a.data() + 25, r.data(), r.size());
      const uint16_t words[10] = {2400, 2400, 2550, 3510, 600, 1200, 0x0100, 0, 0, 0};
      // Ten big-endian words fill bytes 30 to 49, the end of the answer; byte 29 stays zero.
      for (int i = 0; i < 10; ++i) putBe16(a.data() + 30 + 2 * i, words[i]);
      break;
    }
    case 0x20:
      putBe16(a.data(), buttonBits);
      if (buttonBits) emit(EventKind::Button, 0, buttonBits, "status read");
      // Reading consumes the presses. An injected sense skips this code, so they then remain for
      // the next read.
      buttonBits = 0;
      break;
    case 0x21: {
      std::memcpy(a.data(), lcd.data(), std::min<size_t>(40, lcd.size()));
      a[41] = panel[1];
      a[42] = panel[2];
      auto it = states.find(1);
      a[43] = it == states.end() ? 0 : it->second;
      break;
    }
    case 0x24:
      // The bits run against the lamp numbers: lamp 1 is bit 1 and lamp 2 is bit 0, so lamp 1
      // alone reads 0x02. Byte 2 reports warmth in the same layout.
      a[0] = uint8_t((lamps[2].on ? 0x01 : 0) | (lamps[1].on ? 0x02 : 0));
      a[1] = lampTimeoutValue;
      a[2] = uint8_t((lampWarmNow(2) ? 0x01 : 0) | (lampWarmNow(1) ? 0x02 : 0));
      break;
    case 0x34: {
      if (!haveWindow || !base) {
        sense = kBadSequence;
        break;
      }
      // While a scan runs its own geometry is reported, so a window or base set in the meantime
      // does not alter the figures.
      Geometry g = stream.active ? stream.geo : geometryNow();
      a[0] = stream.active ? 0x80 : 0x00;
      putBe32(a.data() + 2, uint32_t(uint64_t(g.lines) * g.d));
      putBe32(a.data() + 6, g.d);
      // The field holds 16 bits, so of a larger line count the low half is sent: 70000 appears as
      // 4464.
      putBe16(a.data() + 10, g.lines & 0xFFFF);
      break;
    }
    case 0xF0: {
      int page = int(ext) - 3;
      if (!nvramAddressSet || page < 0 || page >= int(kNvramSize / 128) || nvramOffset + a.size() > 128) {
        emit(EventKind::Violation, 0xF0, ext, "NVRAM read outside its page");
        sense = kBadField;
        break;
      }
      size_t at = size_t(page) * 128 + nvramOffset;
      std::copy_n(nvram.begin() + long(at), a.size(), a.begin());
      // Spoils the answer and not the memory: the first byte is inverted, so 0x5A reads as 0xA5. A
      // positive count runs down with each read, and a negative one goes on without limit.
      if (nvramWrongLeft != 0) {
        a[0] = uint8_t(~a[0]);
        if (nvramWrongLeft > 0) --nvramWrongLeft;
      }
      emit(EventKind::Nvram, uint32_t(at), uint32_t(a.size()), "read");
      break;
    }
    case 0x01:
      // A sheet on the glass counts as paper too, even when the tray is empty.
      a[0] = (cfg.feederPresent && (sidesLeft() > 0 || glassSheet >= 0)) ? 0x40 : 0x00;
      break;
    case 0x13:
      for (int i = 0; i < 6; ++i) putBe16(a.data() + 2 * i, cfg.gains[i]);
      a[12] = cfg.calibrationByte;
      break;
    case 0x43: {
      if (ext != 1) {
        sense = kBadField;
        break;
      }
      auto it = states.find(ext);
      a[0] = it == states.end() ? 0 : it->second;
      break;
    }
    // Although it is a read, this command can move paper. The glass is asked before the tray, so a
    // repeated call returns the same sheet's length, even if that sheet was the last one.
    case 0x44: {
      if (!cfg.feederPresent) {
        sense = kNoFeeder;
      } else if (platen() && glassSheet >= 0) {
        // A sheet is already on the glass: its length again.
        a[0] = tenthsOfInch(stack[size_t(glassSheet)].front);
      } else if (sidesLeft() == 0) {
        sense = kFeederEmpty;
      } else {
        // Length of the sheet now on the glass, in tenths of an inch; on the
        // platen the sheet moves there and leaves the tray.
        const uint32_t sheet = cursorNow() / 2;
        // The cursor counts sides, two to a sheet, so cursor 4 means sheet 2 counted from zero. A
        // front length of 3300 gives 110 tenths of an inch.
        a[0] = tenthsOfInch(stack[sheet].front);
        if (platen()) {
          glassSheet = sheet;
          // Skips both sides of the sheet that moved: after sheet 2 the cursor is 6.
          sideCursor = (sheet + 1) * 2;
          emit(EventKind::Command, 0x44, sheet, "sheet " + std::to_string(sheet) + " on the glass");
        }
      }
      break;
    }
    default:
      sense = kBadField;
  }
}

// The postponed half of a table command, called by bulkOut with the last byte. It sets the sense
// that the next GET RESPONSE reports.
void KelvoDevice::Impl::tableReceived() {
  emit(EventKind::Command, bulk.opcode, bulk.ext, std::string(commandName(bulk.opcode, true)) + " data complete");
  if (injectSense(bulk.opcode)) return;
  sense = kNoSense;
  std::string name;
  // The ext byte names one of three gamma tables, while the divider table accepts 0 alone.
  if (bulk.opcode == 0x2A && bulk.ext >= 1 && bulk.ext <= 3) {
    name = "gamma" + std::to_string(bulk.ext);
  } else if (bulk.opcode == 0x2B && bulk.ext == 0) {
    name = "divider";
  } else {
    sense = kBadField;
    return;
  }
  // The length is judged here and not when it is announced, so a table of another size must still
  // be sent in full before it is refused. The table stored earlier under that name is kept.
  if (bulk.total != 131072) {
    sense = kBadLength;
    return;
  }
  tables[name] = bulk.data;
  emit(EventKind::Table, bulk.opcode, bulk.total, name);
}

// --- SET WINDOW --------------------------------------------------------------------

Window decodeWindow(const uint8_t* p) {
  // Unpacks the 37 parameter bytes without judging them; the SET WINDOW case checks the result.
  // Words are big-endian, so 01 2C as a resolution is 300.
  Window w;
  auto bit = [&](int byte, int b) { return ((p[byte] >> b) & 1) != 0; };
  w.negative = bit(0, 0);
  w.positive = bit(0, 1);
  w.feeder = bit(0, 2);
  w.flatbed = bit(0, 3);
  w.linkType = bit(0, 4);
  w.duplex = bit(0, 6);
  w.singlePageFlow = bit(0, 7);
  w.resolX = be16(p + 1);
  w.resolY = be16(p + 3);
  w.left = be16(p + 5);
  w.top = be16(p + 7);
  w.width = be16(p + 9);
  w.length = be16(p + 11);
  w.brightness = p[13];
  w.threshold = p[14];
  w.contrast = p[15];
  // Two values share the byte: 0x25 means composition 5 and channelSelect 2.
  w.composition = p[16] & 0x0F;
  w.channelSelect = p[16] >> 4;
  w.bitsPerPixel = p[17];
  w.ycc = bit(18, 0);
  w.noGoHome = bit(18, 1);
  w.fixScan = bit(18, 2);
  w.packing = bit(18, 3);
  w.compression = bit(18, 4);
  w.lumping = bit(18, 5);
  w.shading = bit(18, 6);
  w.gamma = bit(18, 7);
  // Byte 19 packs three 2-bit motor values below two flags. For 0x64 that gives home 0, scan 1,
  // feed 2, convolution set and dither clear.
  w.motorHome = p[19] & 3;
  w.motorScan = (p[19] >> 2) & 3;
  w.motorFeed = (p[19] >> 4) & 3;
  w.convolution = bit(19, 6);
  w.dither = bit(19, 7);
  for (int i = 0; i < 3; ++i) w.exposure[i] = be16(p + 20 + 2 * i);
  std::memcpy(w.highlightShadow, p + 26, 6);
  w.calibration1 = bit(32, 0);
  w.calibration2 = bit(32, 1);
  w.preview = bit(32, 2);
  // Each byte is widened before the shift, since a top byte of 0x80 or more would not fit a signed
  // int.
  w.bytesPerLine = (uint32_t(p[33]) << 24) | (uint32_t(p[34]) << 16) | (uint32_t(p[35]) << 8) | p[36];
  return w;
}

// The arguments must keep the order of the format string. A text beyond the buffer would be cut
// off, not overrun it.
std::string describe(const Window& w) {
  char t[512];
  std::snprintf(t, sizeof t,
                "%s%s%s%s res %ux%u at %u,%u size %ux%u bpp %u chan %u comp %u thr %u bri %u con %u "
                "pack %d ycc %d lump %d shade %d gamma %d dither %d conv %d duplex %d single %d link %d "
                "exposure %u/%u/%u hs %u,%u,%u,%u,%u,%u motor %u/%u/%u nohome %d fix %d dcomp %d "
                "cal %d/%d preview %d bpl %u",
                w.negative ? "negative" : "", w.positive ? "positive" : "", w.feeder ? "feeder" : "",
                w.flatbed ? "flatbed" : "", w.resolX, w.resolY, w.left, w.top, w.width, w.length, w.bitsPerPixel,
                w.channelSelect, w.composition, w.threshold, w.brightness, w.contrast, w.packing, w.ycc, w.lumping,
                w.shading, w.gamma, w.dither, w.convolution, w.duplex, w.singlePageFlow, w.linkType, w.exposure[0],
                w.exposure[1], w.exposure[2], w.highlightShadow[0], w.highlightShadow[1], w.highlightShadow[2],
                w.highlightShadow[3], w.highlightShadow[4], w.highlightShadow[5], w.motorHome, w.motorScan,
                w.motorFeed, w.noGoHome, w.fixScan, w.compression, w.calibration1, w.calibration2, w.preview,
                w.bytesPerLine);
  return t;
}

// The result is not null, which matters because callers turn it into a std::string.
const char* commandName(uint8_t opcode, bool write) {
  if (opcode == 0xC5) return "GET RESPONSE";
  if (opcode == 0x03) return "REQUEST SENSE";
  const CommandRow* c = findCommand(opcode, write);
  // Falls back to the other direction, so an opcode used the wrong way round still gets a name;
  // 0x25 as a read gives "SET WINDOW".
  if (!c) c = findCommand(opcode, !write);
  return c ? c->name : "?";
}

}  // namespace zksim::kelvo
