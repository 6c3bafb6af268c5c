/*
 * Plays the scanner's end of the bridge protocol as a state machine that refuses any step out of
 * order. control() checks each request against state_, frame() starts a command, and complete()
 * records it and settles the sense that the following GET RESPONSE reports. A command with bulk
 * OUT data stays open past its handshake until bulkOut() has gathered the announced length. Each
 * bulk transfer needs its own header, and that header needs an EPP address written since the last
 * command frame.
 */
#include "KelvoWire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quisttest {

namespace {

constexpr uint8_t kGetResponse = 0xC5;
constexpr uint8_t kRequestSense = 0x03;

// These commands complete with their bulk OUT data instead of at the handshake.
bool IsBulkCommand(uint8_t opcode) { return opcode == 0x2A || opcode == 0x2B; }

}  // namespace

std::vector<uint8_t> KelvoWire::opcodes() const {
  std::vector<uint8_t> out;
  for (const auto& c : commands) out.push_back(c.opcode);
  return out;
}

size_t KelvoWire::count(uint8_t opcode) const {
  return std::count_if(commands.begin(), commands.end(), [&](const WireCommand& c) { return c.opcode == opcode; });
}

int KelvoWire::init(uint16_t* first, uint16_t* second) {
  *first = 1;
  *second = 4096;
  return zksim::kOk;
}

// Only state_ is reset. A response still due or a bulk command still open stays so, and one
// mistake can cause further refusals; the first entry in violations is the one to look at.
int KelvoWire::refuse(const std::string& what) {
  violations.push_back(what);
  state_ = State::Idle;
  return zksim::kErrPipe;
}

void KelvoWire::complete() {
  const WireCommand& c = current_;
  // GET RESPONSE and REQUEST SENSE only settle what an earlier command left behind, so they are
  // not recorded and do not reach onCommand.
  if (c.opcode == kGetResponse) {
    responseDue_ = false;
    return;
  }
  if (c.opcode == kRequestSense) {
    sensePending_ = false;
    return;
  }
  commands.push_back(c);
  // The hook runs before the sense lookup, so it can still queue sense for the command that has
  // just completed.
  if (onCommand) onCommand(c);
  Sense s{};
  bool pending = false;
  auto q = senseQueue.find(c.opcode);
  if (q != senseQueue.end() && !q->second.empty()) {
    s = q->second.front();
    q->second.pop_front();
    pending = true;
  } else if (auto st = standingSense.find(c.opcode); st != standingSense.end()) {
    s = st->second;
    pending = true;
  }
  // A sense of three zero bytes counts as none. Queued ahead of a standing sense, it lets one
  // command of that opcode succeed.
  sensePending_ = pending && (s[0] | s[1] | s[2]) != 0;
  sense_ = s;
  responseDue_ = c.opcode != 0x28;
}

void KelvoWire::frame(const uint8_t* f) {
  current_ = {};
  current_.type = f[0];
  current_.ext = f[2];
  current_.opcode = f[3];
  // The length is little-endian: bytes 0x10, 0x01 give 16 + 256 = 272.
  current_.length = f[6] | (f[7] << 8);
  remaining_ = current_.length;
  anyPiece_ = false;
  if (current_.type == 0x40) {
    state_ = State::WritePieces;
    return;
  }
  // The answer is fixed when the frame arrives.
  if (current_.opcode == kGetResponse) {
    // The second byte is 2 while sense is pending, which is the only time REQUEST SENSE is
    // accepted.
    answer_ = {0, static_cast<uint8_t>(sensePending_ ? 2 : 0)};
  } else if (current_.opcode == kRequestSense) {
    answer_ = {sense_[0], sense_[1], sense_[2]};
  } else {
    answer_ = answer ? answer(current_) : std::vector<uint8_t>{};
  }
  // The answer gets exactly the length the frame asked for, so ReadPieces can copy from it without
  // a bounds check.
  answer_.resize(current_.length, 0);
  answered_ = 0;
  state_ = State::ReadPieces;
}

int KelvoWire::control(const zksim::SetupPacket& s, uint8_t* data) {
  char text[96];
  std::snprintf(text, sizeof text, "type %02X request %02X value %02X length %u in state %d", s.requestType,
                s.request, s.value, unsigned(s.length), static_cast<int>(state_));
  const bool out = s.requestType == 0x40;
  if ((s.requestType != 0x40 && s.requestType != 0xC0) || s.request != 0x0C || s.index != 0) {
    return refuse(std::string("not a bridge request: ") + text);
  }
  switch (state_) {
    case State::Idle:
      if (out && s.value == 0x8F && s.length == 8) {
        const uint8_t op = data[3];
        // This comes before the other frame checks and changes no state, so the next request is
        // judged as if the frame had not been sent.
        if (failOpcodes.count(op)) return zksim::kErrPipe;
        if ((data[0] != 0x40 && data[0] != 0xC0) || data[1] != 0x04 || data[4] || data[5]) {
          return refuse(std::string("bad frame: ") + text);
        }
        // The response comes first: even REQUEST SENSE has to wait until GET RESPONSE has been
        // read.
        if (responseDue_ && op != kGetResponse) return refuse(std::string("response not read: ") + text);
        if (op == kRequestSense && !sensePending_) return refuse("REQUEST SENSE without sense");
        if (bulkCommandOpen_) return refuse("command frame before bulk data");
        // A new frame drops the EPP selection, but a bulk header does not, so several headers can
        // follow one address write.
        eppSelected_ = false;
        frame(data);
        return zksim::kOk;
      }
      if (out && s.value == 0x83 && s.length == 1) {
        if (data[0] != 0x24) return refuse("EPP address not 0x24");
        eppSelected_ = true;
        return zksim::kOk;
      }
      if (out && s.value == 0x82 && s.length == 8) {
        if (!eppSelected_) return refuse("bulk header without EPP address");
        if (data[0] > 1 || data[1] != 0 || data[2] != expectHeaderByte2 || data[3] != 0) {
          return refuse(std::string("bad bulk header: ") + text);
        }
        bulkOutHeaders.push_back(data[2]);
        bulkIn_ = data[0] == 0;
        // The copy takes the length in the host's own byte order.
        std::memcpy(&bulkLength_, data + 4, 4);
        state_ = State::BulkPending;
        return zksim::kOk;
      }
      return refuse(std::string("unexpected: ") + text);
    case State::WritePieces: {
      // A length of 20 goes as pieces of 8, 8 and 4. A length of 0 still takes one empty piece,
      // because the end is tested only after a piece has arrived.
      const uint32_t piece = std::min<uint32_t>(8, remaining_);
      if (!out || s.value != 0x8F || s.length != piece) return refuse(std::string("bad piece: ") + text);
      current_.params.insert(current_.params.end(), data, data + piece);
      remaining_ -= piece;
      anyPiece_ = true;
      if (remaining_ == 0) state_ = State::WriteAck;
      return zksim::kOk;
    }
    case State::WriteAck:
      if (out || s.value != 0x90 || s.length != 1) return refuse(std::string("bad handshake: ") + text);
      data[0] = 0;
      state_ = State::Idle;
      if (IsBulkCommand(current_.opcode) && current_.params.size() >= 3) {
        // Completes with its data: the parameters are its length, big-endian.
        bulkCommandOpen_ = true;
        // Parameters 0x00, 0x12, 0x34 announce 0x1234 = 4660 bytes.
        bulkExpected_ = uint32_t(current_.params[0]) << 16 | uint32_t(current_.params[1]) << 8 | current_.params[2];
        payload_.clear();
      } else {
        complete();
      }
      return zksim::kOk;
    case State::ReadPieces: {
      const uint32_t piece = std::min<uint32_t>(8, remaining_);
      if (out || s.value != 0x90 || s.length != piece) return refuse(std::string("bad answer piece: ") + text);
      // An empty answer may have no storage, so nothing is copied for the empty piece.
      if (piece) std::memcpy(data, answer_.data() + answered_, piece);
      answered_ += piece;
      remaining_ -= piece;
      if (remaining_ == 0) state_ = State::ReadDone;
      return zksim::kOk;
    }
    case State::ReadDone:
      if (!out || s.value != 0x8F || s.length != 1 || data[0] != 0) {
        return refuse(std::string("bad read handshake: ") + text);
      }
      state_ = State::Idle;
      // A read command counts as completed only once the host has confirmed its last piece.
      complete();
      return zksim::kOk;
    case State::BulkPending:
      return refuse(std::string("control before bulk data: ") + text);
  }
  return refuse("unknown state");
}

int KelvoWire::bulkOut(const uint8_t* data, uint32_t* count) {
  if (state_ != State::BulkPending || bulkIn_ || *count != bulkLength_ || !bulkCommandOpen_) {
    *count = 0;
    return refuse("unexpected bulk OUT of " + std::to_string(*count));
  }
  state_ = State::Idle;
  payload_.insert(payload_.end(), data, data + *count);
  // The data may come in several transfers, each after its own header. With 4660 bytes announced,
  // 4096 leave the command open and the next 564 complete it.
  if (payload_.size() >= bulkExpected_) {
    payloads.push_back(std::move(payload_));
    // A moved-from vector has no specified content, so it is emptied explicitly.
    payload_.clear();
    bulkCommandOpen_ = false;
    complete();
  }
  return zksim::kOk;
}

int KelvoWire::bulkIn(uint8_t* data, uint32_t* count) {
  if (state_ != State::BulkPending || !bulkIn_ || *count != bulkLength_) {
    *count = 0;
    return refuse("unexpected bulk IN of " + std::to_string(*count));
  }
  state_ = State::Idle;
  bulkInRequests.push_back(*count);
  // With the value 2, two transfers are served and the third fails; a negative value turns this
  // off. The failed request is still listed in bulkInRequests.
  if (failBulkInAfter >= 0 && bulkInServed_ >= failBulkInAfter) {
    *count = 0;
    return zksim::kErrPipe;
  }
  ++bulkInServed_;
  uint32_t n = *count;
  if (emptyReads) n = 0;
  // A per-transfer cap replaces maxPerRead for that transfer: with caps {100} and maxPerRead 64,
  // two requests for 512 bytes yield 100 and then 64. Under emptyReads n stays 0, yet a cap is
  // used up.
  if (!readSizes.empty()) {
    n = std::min(n, readSizes.front());
    readSizes.pop_front();
  } else if (maxPerRead) {
    n = std::min(n, maxPerRead);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (stream.empty()) {
      data[i] = 0;
    } else {
      data[i] = stream.front();
      stream.pop_front();
    }
  }
  *count = n;
  return zksim::kOk;
}

}  // namespace quisttest
