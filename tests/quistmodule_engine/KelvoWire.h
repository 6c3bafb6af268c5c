// A small strict double of the Kelvo scanner behind its bridge, for tests of
// the command set, scan control and the readers before (and beside) the
// simulated scanner. It speaks the bridge's wire protocol exactly: command
// frames, ceil(n / 8) pieces (one empty piece for 0), the one-byte
// handshake, GET RESPONSE after every command but 0x28 and after bulk data,
// REQUEST SENSE only while sense is pending, the EPP address before bulk
// transfers and one transfer of each bulk header's length and direction.
// Anything else is refused and noted in violations.
//
// Commands are decoded into `commands`; read commands are answered by
// `answer`, sense comes from per-opcode queues or standing values, and bulk
// IN serves `stream` (zero bytes after it ends), optionally in short pieces.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zksim_usb.h"

namespace quisttest {

struct WireCommand {
  uint8_t type = 0;  // 0x40 write, 0xC0 read
  uint8_t opcode = 0;
  uint8_t ext = 0;
  uint32_t length = 0;
  std::vector<uint8_t> params;  // written bytes (write commands)
};

using Sense = std::array<uint8_t, 3>;

class KelvoWire : public zksim::Device {
 public:
  static constexpr uint16_t kProduct = 0x1805;

  // Answer bytes for a read command (cut or zero-padded to its length).
  std::function<std::vector<uint8_t>(const WireCommand&)> answer;
  // Called when a command completes (after its handshake or its bulk data).
  std::function<void(const WireCommand&)> onCommand;

  // Sense for the next commands of an opcode, in order; then the standing one.
  std::map<uint8_t, std::deque<Sense>> senseQueue;
  std::map<uint8_t, Sense> standingSense;

  std::vector<WireCommand> commands;  // every command but GET RESPONSE and REQUEST SENSE
  std::vector<std::string> violations;
  std::vector<std::vector<uint8_t>> payloads;  // bulk OUT data, one per bulk command
  std::vector<uint8_t> bulkOutHeaders;        // byte 2 of each bulk header
  std::vector<uint32_t> bulkInRequests;       // lengths asked for

  // Image bytes for bulk IN, and the most one transfer hands out (0: all asked).
  std::deque<uint8_t> stream;
  uint32_t maxPerRead = 0;
  std::deque<uint32_t> readSizes;  // per transfer caps, before maxPerRead
  bool emptyReads = false;         // every bulk IN succeeds with 0 bytes
  int failBulkInAfter = -1;        // transfers served before bulk IN fails
  uint8_t expectHeaderByte2 = 0x82;
  // Frames of these opcodes fail at the bridge (a lost transfer, no violation).
  std::set<uint8_t> failOpcodes;

  // Opcodes of the completed commands, in order.
  std::vector<uint8_t> opcodes() const;
  size_t count(uint8_t opcode) const;
  void feed(const std::vector<uint8_t>& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }

  // zksim::Device
  uint16_t vendorId() const override { return 0x0A00; }
  uint16_t productId() const override { return kProduct; }
  int init(uint16_t* first, uint16_t* second) override;
  int control(const zksim::SetupPacket& setup, uint8_t* data) override;
  int bulkOut(const uint8_t* data, uint32_t* count) override;
  int bulkIn(uint8_t* data, uint32_t* count) override;

 private:
  enum class State { Idle, WritePieces, WriteAck, ReadPieces, ReadDone, BulkPending };
  int refuse(const std::string& what);
  void complete();
  void frame(const uint8_t* f);

  State state_ = State::Idle;
  WireCommand current_;
  uint32_t remaining_ = 0;
  bool anyPiece_ = false;
  std::vector<uint8_t> answer_;
  uint32_t answered_ = 0;
  bool responseDue_ = false;
  bool sensePending_ = false;
  Sense sense_{};
  bool eppSelected_ = false;
  bool bulkIn_ = false;
  uint32_t bulkLength_ = 0;
  bool bulkCommandOpen_ = false;  // a bulk command's data is still to come
  int bulkInServed_ = 0;
  uint32_t bulkExpected_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace quisttest
