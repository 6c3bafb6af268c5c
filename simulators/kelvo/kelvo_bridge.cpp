// The USB-to-parallel bridge in front of the controller: vendor requests,
// the EPP2USB command frame with its pieces and acknowledgements, the
// response protocol and the bulk pipe behind its setup header. A request the
// protocol does not allow at that moment fails and is logged as a violation;
// the bridge then starts over at Idle, so one fault is counted once.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo_impl.h"
#include "zkclock.h"

namespace zksim::kelvo {

namespace {

// These two opcodes carry just a 3-byte table length in their parameters. The table follows over
// the bulk pipe, so bypassWrite leaves their execution to tableReceived and finishCommand opens a
// PendingBulk instead of asking for a response.
bool isBulkCommand(uint8_t opcode) { return opcode == 0x2A || opcode == 0x2B; }

}  // namespace

uint64_t KelvoDevice::Impl::now() const { return zk::clock::nowMicros(); }

void KelvoDevice::Impl::emit(EventKind kind, uint32_t a, uint32_t b, std::string text, std::vector<uint8_t> data) {
  if (!log.keeps()) return;
  Event e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.timeMicros = now();
  e.text = std::move(text);
  e.data = std::move(data);
  log.push(std::move(e));
}

// Drops the whole protocol position: current frame, owed response or sense, EPP address, announced
// transfer and a half-received table. Controller state such as lamps, window and NVRAM stays, and
// so does the sense value, which the next executed command overwrites.
void KelvoDevice::Impl::resetBridge() {
  phase = Phase::Idle;
  frame = Frame{};
  responseDue = false;
  senseDue = false;
  eppArmed = false;
  headerActive = false;
  bulk = PendingBulk{};
}

// Returns the pipe error so that callers can write "return violation(...)". State read after this
// call is already reset, so the text must be built before it.
int KelvoDevice::Impl::violation(const std::string& text) {
  emit(EventKind::Violation, 0, 0, text);
  resetBridge();
  return kErrPipe;
}

void KelvoDevice::Impl::chargeControl() { zk::clock::charge(cfg.controlCostMicros); }

void KelvoDevice::Impl::chargeBulk(uint64_t bytes) {
  // Bytes divided by bytes per millisecond, times 1000, gives microseconds: 61440 bytes at a rate
  // of 1000 cost 61440. A rate of 0 means that transfers take no time, and the test also keeps the
  // division from failing.
  if (cfg.bulkBytesPerMilli) zk::clock::charge(bytes * 1000 / cfg.bulkBytesPerMilli);
}

int KelvoDevice::Impl::control(const SetupPacket& s, uint8_t* data) {
  chargeControl();
  // Counted before any check, so requests that fail, or that reach an absent device, also move the
  // number the failure switch compares with.
  ++requests;
  if (flt.absent) return kErrNoDevice;
  uint64_t nth = requests - requestBase;
  // A failRequestAt of 0 turns the switch off. With 3, the third request since requestBase fails;
  // with failAllFrom set as well, the fourth and later ones fail too.
  if (flt.failRequestAt && (nth == flt.failRequestAt || (flt.failAllFrom && nth > flt.failRequestAt))) {
    emit(EventKind::Failed, s.value, s.length, "control request failed by switch");
    // The host abandons whatever the request belonged to.
    resetBridge();
    return kErrPipe;
  }
  const bool in = (s.requestType & 0x80) != 0;
  if (s.requestType != 0x40 && s.requestType != 0xC0) return violation("request type is not vendor 0x40/0xC0");
  if (s.request != 0x0C) return violation("bRequest is not 0x0C");
  if (s.index != 0) return violation("wIndex is not 0");
  // A null buffer passes when the length is 0, as for an empty parameter piece. The cases below
  // must therefore check the length before they touch data.
  if (s.length && !data) return violation("data phase without a buffer");
  switch (s.value) {
    case kRegBulkSetup: {
      if (in || s.length != 8) return violation("bulk setup must be 8 bytes out");
      uint8_t dir = data[0];
      uint32_t n = uint32_t(data[4]) | (uint32_t(data[5]) << 8) | (uint32_t(data[6]) << 16) |
                   (uint32_t(data[7]) << 24);
      // Logged ahead of the checks, so a refused header still shows in the log with its bytes. The
      // length is little-endian: 00 F0 00 00 in bytes 4 to 7 is 61440.
      emit(EventKind::BulkHeader, dir, n, "", std::vector<uint8_t>(data, data + 8));
      if (phase != Phase::Idle || responseDue || senseDue) return violation("bulk setup inside a command");
      if (headerActive) return violation("bulk setup before the previous transfer");
      // The address must come after the last command frame, because startFrame disarms it.
      if (!eppArmed) return violation("bulk setup without the EPP address written first");
      if (dir > 1 || data[1] != 0 || data[3] != 0) return violation("malformed bulk setup header");
      uint8_t kind = cfg.bulkHeaderZero ? 0x00 : 0x82;
      if (data[2] != kind) {
        char t[80];
        std::snprintf(t, sizeof t, "bulk setup byte 2 is 0x%02X, this device wants 0x%02X", data[2], kind);
        return violation(t);
      }
      // A table goes out in full chunks with just the last one shorter: 131072 bytes are sent as
      // 61440, 61440 and 8192. Since n cannot exceed what is left, bulk.done cannot pass
      // bulk.total.
      if (dir == 1) {
        if (!bulk.table) return violation("bulk out with no table owed");
        uint32_t left = bulk.total - bulk.done;
        if (n > kBulkOutChunk) return violation("bulk out chunk above 61440 bytes");
        if (n > left) return violation("bulk out chunk beyond the table's length");
        if (n != left && n != kBulkOutChunk) return violation("bulk out chunk short before the table's end");
      } else {
        if (bulk.table) return violation("bulk in while a table is owed");
        if (!stream.active) return violation("image read while not scanning");
        if (n > kBulkInChunk) return violation("bulk in chunk above 2097152 bytes");
      }
      // From here one transfer of exactly this length and direction is owed. Until bulkOut or
      // bulkIn consumes it, another header, an EPP address write or a command frame is a
      // violation.
      headerActive = true;
      headerDir = dir;
      headerLength = n;
      return kOk;
    }
    case kRegEppAddress:
      if (in || s.length != 1) return violation("EPP address write must be 1 byte out");
      if (data[0] != kEppDataPort) return violation("EPP address is not the data port 0x24");
      // An owed table does not block the address write: finishCommand leaves the bridge at Idle
      // with no response due, which is when the host has to arm the pipe for the table.
      if (phase != Phase::Idle || responseDue || senseDue) return violation("EPP address write inside a command");
      if (headerActive) return violation("EPP address write before the announced transfer");
      eppArmed = true;
      return kOk;
    case kRegBypassWrite:
      if (in) return violation("bypass write with a device-to-host request type");
      if (s.length > 8) return violation("bypass write above 8 bytes");
      return bypassWrite(data, s.length);
    case kRegBypassRead:
      if (!in) return violation("bypass read with a host-to-device request type");
      if (s.length < 1 || s.length > 8) return violation("bypass read of other than 1 to 8 bytes");
      return bypassRead(data, s.length);
    default: {
      char t[64];
      std::snprintf(t, sizeof t, "unknown bridge request 0x%02X", s.value);
      return violation(t);
    }
  }
}

// What a write means depends on the phase: a new frame at Idle, parameter bytes in WritePieces, or
// the closing zero byte of a read command in ReadAck. In the other phases the device owes the host
// bytes, so a write is a violation.
int KelvoDevice::Impl::bypassWrite(const uint8_t* data, uint16_t n) {
  switch (phase) {
    case Phase::Idle:
      if (n != 8) return violation("bypass write outside a command that is no 8-byte frame");
      return startFrame(data);
    case Phase::WritePieces: {
      uint32_t left = frame.length - frame.pos;
      // Parameters come in pieces of 8 with the rest last, so 37 bytes arrive as 8, 8, 8, 8 and 5.
      // A command with no parameters still needs one empty piece, as this is where it gets
      // executed.
      uint32_t want = std::min<uint32_t>(8, left);
      if (n != want) {
        char t[96];
        std::snprintf(t, sizeof t, "parameter piece of %u bytes where %u are due (%u of %u sent)", n, want,
                      frame.pos, frame.length);
        return violation(t);
      }
      if (n) std::memcpy(frame.bytes.data() + frame.pos, data, n);
      frame.pos += n;
      if (frame.length == 0) frame.emptyPieceDone = true;
      if (frame.pos == frame.length) {
        // Logged once the last piece is in, so that the event holds the complete parameters.
        emit(EventKind::Command, frame.opcode, frame.ext, commandName(frame.opcode, true), frame.bytes);
        if (!isBulkCommand(frame.opcode)) {
          // An injected sense takes the place of execution: the command is acknowledged as usual
          // but changes nothing.
          if (!injectSense(frame.opcode)) executeWrite();
        }
        phase = Phase::WriteAck;
      }
      return kOk;
    }
    case Phase::ReadAck:
      if (n != 1 || data[0] != 0) return violation("a read command must end with one zero byte written");
      // This has to come before finishCommand, which clears the frame whose opcode the check
      // reads.
      if (lostAcknowledgement()) return kErrPipe;
      finishCommand();
      return kOk;
    default:
      return violation("bypass write while answer bytes or an acknowledgement are due");
  }
}

// Serves the one-byte acknowledgement after a write command and the answer pieces of a read
// command. The answer was prepared in startFrame; this just hands it out.
int KelvoDevice::Impl::bypassRead(uint8_t* data, uint16_t n) {
  switch (phase) {
    case Phase::WriteAck:
      if (n != 1) return violation("acknowledgement read of other than 1 byte");
      if (lostAcknowledgement()) return kErrPipe;
      data[0] = 0;
      finishCommand();
      return kOk;
    case Phase::ReadPieces: {
      uint32_t left = frame.length - frame.pos;
      uint32_t want = std::min<uint32_t>(8, left);
      if (n != want) {
        char t[96];
        std::snprintf(t, sizeof t, "answer piece of %u bytes where %u are due (%u of %u read)", n, want, frame.pos,
                      frame.length);
        return violation(t);
      }
      // Tested at position 0 so that the loss hits before any byte is delivered. The count was
      // already raised when the GET RESPONSE frame arrived, so a value of 1 loses the first
      // response since responseBase.
      if (frame.opcode == 0xC5 && frame.pos == 0 && flt.loseResponseAt &&
          responseCount - responseBase == flt.loseResponseAt) {
        emit(EventKind::Failed, 0xC5, 0, "response lost by switch");
        resetBridge();
        return kErrPipe;
      }
      std::memcpy(data, frame.bytes.data() + frame.pos, n);
      frame.pos += n;
      // The read command is not over yet: the host must still write the zero byte that leads to
      // finishCommand.
      if (frame.pos == frame.length) phase = Phase::ReadAck;
      return kOk;
    }
    default:
      return violation("bypass read with no answer or acknowledgement due");
  }
}

// On true the bridge is already reset and the caller must return at once. The command itself may
// have taken effect, since writes execute before their acknowledgement and reads before their
// answer. For a table command no table is owed afterwards, because finishCommand does not run.
bool KelvoDevice::Impl::lostAcknowledgement() {
  bool own = frame.opcode != 0xC5 && frame.opcode != 0x03;  // responses and sense have their own switch
  if (!own || !flt.loseAckAt || commandCount - commandBase != flt.loseAckAt) return false;
  emit(EventKind::Failed, frame.opcode, 0, "acknowledgement lost by switch");
  resetBridge();
  return true;
}

// The frame holds direction, 0x04, ext, opcode, two zero bytes and a little-endian length. For
// example 40 04 00 25 00 00 25 00 is a write of opcode 0x25 with 37 parameter bytes.
int KelvoDevice::Impl::startFrame(const uint8_t* f) {
  if ((f[0] != 0x40 && f[0] != 0xC0) || f[1] != 0x04 || f[4] != 0 || f[5] != 0) {
    return violation("malformed command frame");
  }
  if (headerActive || bulk.table) return violation("command frame while bulk data is owed");
  Frame fr;
  fr.write = f[0] == 0x40;
  fr.ext = f[2];
  fr.opcode = f[3];
  fr.length = uint32_t(f[6]) | (uint32_t(f[7]) << 8);
  char t[96];
  // After each command the host has to follow a fixed order: GET RESPONSE first, then REQUEST
  // SENSE if the response announced it. Anything else in between is a violation.
  if (senseDue && fr.opcode != 0x03) {
    std::snprintf(t, sizeof t, "command 0x%02X while pending sense was not fetched", fr.opcode);
    return violation(t);
  }
  if (responseDue && fr.opcode != 0xC5) {
    std::snprintf(t, sizeof t, "command 0x%02X before GET RESPONSE of the last one", fr.opcode);
    return violation(t);
  }
  eppArmed = false;
  if (fr.opcode == 0xC5) {
    if (fr.write || fr.length != 2) return violation("GET RESPONSE must read 2 bytes");
    if (!responseDue) return violation("GET RESPONSE with no command to answer");
    ++responseCount;
    responseDue = false;
    // The second byte is 2 when the last command left a sense and 0 otherwise. finishCommand
    // applies the same test to decide whether REQUEST SENSE is due.
    fr.bytes = {0x00, uint8_t(sense.any() ? 2 : 0)};
    emit(EventKind::Response, 0, fr.bytes[1]);
  } else if (fr.opcode == 0x03) {
    if (fr.write || fr.length != 3) return violation("REQUEST SENSE must read 3 bytes");
    if (!senseDue) return violation("REQUEST SENSE with no sense pending");
    fr.bytes = {sense.key, sense.asc, sense.ascq};
    emit(EventKind::Sense, 0, 0, "", fr.bytes);
    // The answer bytes were copied just above, so the sense can be cleared before the host has
    // read them.
    sense = kNoSense;
    senseDue = false;
  } else {
    // Negative means an unknown opcode for this direction, positive a wrong length, and 0 a frame
    // that may go ahead.
    int bad = expectedLength(fr.opcode, fr.write, fr.ext, fr.length);
    if (bad < 0) {
      std::snprintf(t, sizeof t, "unknown command 0x%02X (%s)", fr.opcode, fr.write ? "write" : "read");
      return violation(t);
    }
    if (bad > 0) {
      std::snprintf(t, sizeof t, "command 0x%02X with %u parameter bytes", fr.opcode, fr.length);
      return violation(t);
    }
    // GET RESPONSE and REQUEST SENSE do not get here, so the switches that pick the nth command
    // count ordinary commands alone.
    ++commandCount;
    // Sizes the buffer for the parameter pieces and zeroes it. A read command that is refused or
    // gets an injected sense therefore answers with zeros of the full length.
    fr.bytes.assign(fr.length, 0);
    // Must happen before execution, since executeRead fills frame.bytes; fr is not to be used
    // after the move.
    frame = std::move(fr);
    if (frame.write) {
      phase = Phase::WritePieces;
      return kOk;
    }
    emit(EventKind::Command, frame.opcode, frame.ext, commandName(frame.opcode, false));
    if (!injectSense(frame.opcode)) executeRead();
    emit(EventKind::Answer, frame.opcode, 0, commandName(frame.opcode, false), frame.bytes);
    phase = frame.length ? Phase::ReadPieces : Phase::ReadAck;
    return kOk;
  }
  frame = std::move(fr);
  phase = Phase::ReadPieces;
  return kOk;
}

// Runs after either kind of acknowledgement and decides what the host owes next: a sense fetch, a
// table or GET RESPONSE.
void KelvoDevice::Impl::finishCommand() {
  phase = Phase::Idle;
  uint8_t op = frame.opcode;
  if (op == 0xC5) {
    senseDue = sense.any();
  } else if (op == 0x03) {
    // nothing more is due
  } else if (frame.write && isBulkCommand(op)) {
    bulk = PendingBulk{};
    bulk.table = true;
    bulk.opcode = op;
    bulk.ext = frame.ext;
    // The length is big-endian, unlike the one in the frame: 02 00 00 is 131072. No response is
    // due yet; bulkOut sets that once the table is complete.
    bulk.total = (uint32_t(frame.bytes[0]) << 16) | (uint32_t(frame.bytes[1]) << 8) | frame.bytes[2];
    bulk.data.reserve(bulk.total);
  } else {
    responseDue = true;
  }
  // Cleared last, because the table branch still reads ext and the parameter bytes.
  frame = Frame{};
}

// Takes one announced chunk of a table. The chunk has to match its header exactly, and the one
// that completes the table also executes the command.
int KelvoDevice::Impl::bulkOut(const uint8_t* data, uint32_t* count) {
  uint32_t n = *count;
  chargeBulk(n);
  if (flt.absent) return kErrNoDevice;
  if (flt.failBulkOut) {
    emit(EventKind::Failed, 1, n, "bulk out failed by switch");
    resetBridge();
    *count = 0;
    return kErrPipe;
  }
  if (!headerActive || headerDir != 1) {
    *count = 0;
    return violation("bulk out without a bulk setup for it");
  }
  if (n != headerLength) {
    *count = 0;
    return violation("bulk out of another length than its setup announced");
  }
  // A null buffer is reported to the caller without a reset, so the announced transfer stays owed
  // and can be repeated.
  if (n && !data) return kErrBadArgument;
  bulk.data.insert(bulk.data.end(), data, data + n);
  bulk.done += n;
  // The EPP address stays armed between chunks, so the next one needs a new header but no new
  // address write.
  headerActive = false;
  emit(EventKind::BulkOut, 1, n);
  // tableReceived reads the collected bytes from bulk, so the reset has to follow it. A table
  // announced with length 0 gets here through one empty transfer.
  if (bulk.done == bulk.total) {
    tableReceived();
    bulk = PendingBulk{};
    eppArmed = false;
    responseDue = true;
  }
  return kOk;
}

int KelvoDevice::Impl::bulkIn(uint8_t* data, uint32_t* count) {
  uint32_t asked = *count;
  if (flt.absent) return kErrNoDevice;
  if (flt.failBulkIn) {
    emit(EventKind::Failed, 0, asked, "bulk in failed by switch");
    resetBridge();
    *count = 0;
    return kErrPipe;
  }
  if (!headerActive || headerDir != 0) {
    *count = 0;
    return violation("bulk in without a bulk setup for it");
  }
  if (asked != headerLength) {
    *count = 0;
    return violation("bulk in of another length than its setup announced");
  }
  if (asked && !data) return kErrBadArgument;
  uint32_t want = asked;
  // Both switches cut what is delivered, not what was announced: with shortBulkIn at 512 a
  // 4096-byte read returns at most 512. If both are set, the empty one wins.
  if (flt.emptyBulkIn) want = 0;
  if (flt.shortBulkIn) want = std::min(want, flt.shortBulkIn);
  size_t got = readStream(data, want);
  headerActive = false;
  // A full-size chunk may be followed by the next chunk of the same
  // transfer; after a shorter one the host writes the address again.
  if (headerLength < kBulkInChunk) eppArmed = false;
  // Charged after the read, for the bytes really delivered.
  chargeBulk(got);
  *count = uint32_t(got);
  return kOk;
}

}  // namespace zksim::kelvo
