// Inner state of the simulated Kelvo scanner, shared by its source files:
// kelvo_bridge.cpp (the bridge's state machine, responses, bulk pipe),
// kelvo_commands.cpp (the controller's commands and state),
// kelvo_stream.cpp (scene, geometry, image stream) and kelvo_settings.cpp
// (settings text, public surface, the process's device). Every member is
// guarded by `mu`; the helpers assume it is held.
#pragma once
#include <deque>
#include <map>
#include <mutex>

#include "zksim_event_log.h"
#include "zksim_kelvo.h"

namespace zksim::kelvo {

// Sense codes the controller answers (key, ASC, ASCQ).
struct Sense {
  uint8_t key = 0, asc = 0, ascq = 0;
  bool any() const { return key || asc || ascq; }
};
inline constexpr Sense kNoSense{};
inline constexpr Sense kNotReady{2, 0x04, 0x01};        // becoming ready (lamp warming, busy)
inline constexpr Sense kLampOff{0x0B, 0x80, 0x01};
inline constexpr Sense kLampFailed{4, 0x60, 0x00};
inline constexpr Sense kFeederJam{3, 0x80, 0x00};
inline constexpr Sense kHatchOpen{3, 0x80, 0x01};
inline constexpr Sense kFeederEmpty{3, 0x80, 0x02};
inline constexpr Sense kNoFeeder{3, 0x80, 0x05};
inline constexpr Sense kPickFailure{3, 0x80, 0x06};
inline constexpr Sense kBadLength{5, 0x1A, 0x00};       // parameter list length
inline constexpr Sense kBadField{5, 0x24, 0x00};        // invalid field in the parameters
inline constexpr Sense kBadValue{5, 0x26, 0x00};        // parameter value out of range
inline constexpr Sense kBadSequence{5, 0x2C, 0x00};     // command sequence error

// The bridge's protocol position.
enum class Phase {
  Idle,         // expecting a command frame, an EPP address or a bulk setup
  WritePieces,  // parameter pieces of a write command due
  WriteAck,     // the 1-byte acknowledgement read due
  ReadPieces,   // answer pieces of a read command due
  ReadAck,      // the one zero byte written due
};

struct Frame {
  bool write = false;
  uint8_t opcode = 0, ext = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;  // parameters received or answer prepared
  uint32_t pos = 0;
  bool emptyPieceDone = false;
};

// A bulk transfer the host still owes: a table after its command, or image
// data while scanning.
struct PendingBulk {
  bool table = false;        // the data of a bulk command (0x2A, 0x2B)
  uint8_t opcode = 0, ext = 0;
  uint32_t total = 0, done = 0;
  std::vector<uint8_t> data;
};

struct Segment {
  uint32_t page = 0;       // scene page (sheet x 2 + side)
  uint64_t firstLine = 0;  // stream line of its first line
  uint64_t lines = 0;
  uint8_t endStatus = 0;
};

struct Stream {
  bool active = false;
  bool feeder = false;
  Geometry geo;
  uint8_t channelSelect = 0;
  std::vector<Segment> segments;
  uint64_t units = 0;      // lines (YCC: pairs) with data
  uint64_t dataBytes = 0;  // units x geo.lineBytes; padding after
  uint64_t pos = 0;        // next byte to send
  uint32_t firstSide = 0;  // feeder side index of the first segment
  std::vector<uint8_t> unit;  // the unit being sent
  int64_t unitIndex = -1;
};

struct Lamp {
  bool on = false;
  uint64_t since = 0;
};

const char* commandName(uint8_t opcode, bool write);

struct KelvoDevice::Impl {
  mutable std::mutex mu;
  Config cfg;
  Faults flt;
  uint64_t requests = 0, requestBase = 0;  // control requests
  uint64_t commandCount = 0, commandBase = 0;
  uint64_t responseCount = 0, responseBase = 0;
  int senseLeft = 0, startRefusedLeft = 0, nvramWrongLeft = 0;
  uint64_t faultMicros = 0;

  // Bridge.
  Phase phase = Phase::Idle;
  Frame frame;
  bool responseDue = false;   // GET RESPONSE must come next
  bool senseDue = false;      // GET RESPONSE said 2: REQUEST SENSE must come next
  Sense sense;                // of the last command
  bool eppArmed = false;
  bool headerActive = false;
  uint8_t headerDir = 0;
  uint32_t headerLength = 0;
  PendingBulk bulk;           // table data owed after a bulk command

  // Controller.
  std::vector<uint8_t> nvram = std::vector<uint8_t>(kNvramSize, 0);
  uint8_t nvramOffset = 0;
  bool nvramAddressSet = false;
  uint16_t base = 0;
  uint8_t method = 4;
  bool haveWindow = false;
  uint8_t windowBytes[37] = {};
  Window win;
  bool positioning = false;     // since SET WINDOW, until a TEST UNIT READY found it done
  uint64_t windowMicros = 0;
  int positioningPolls = 0;
  Lamp lamps[3];  // 1 flatbed, 2 adapter
  uint8_t lampTimeoutValue = 0;
  std::map<uint8_t, uint8_t> states;
  std::map<std::string, std::vector<uint8_t>> tables;
  std::string lcd;
  uint8_t panel[4] = {};  // values 1 to 3
  uint8_t panelOp = 0;
  uint16_t caliArea[4] = {};
  uint16_t buttonBits = 0;
  std::deque<uint16_t> buttonEvents;
  uint16_t lastButtonId = 0;
  bool armed = false;
  std::vector<Sheet> stack;
  uint32_t sideCursor = 0;  // next feeder side (sheet x 2 + side)
  // Vessum's feeder is a platen: PAPER FEED moves the next sheet onto the
  // glass, EJECT takes it off; a feeder scan reads the sheet there.
  int64_t glassSheet = -1;
  bool platen() const { return cfg.model == Model::Vessum && cfg.feederPresent; }
  Stream stream;
  uint64_t imageSent = 0;

  EventLog<Event> log{400000};

  // --- helpers (mu held) ---
  uint64_t now() const;
  void emit(EventKind kind, uint32_t a = 0, uint32_t b = 0, std::string text = {}, std::vector<uint8_t> data = {});
  int violation(const std::string& text);  // logs, resets the bridge, answers a stall
  void resetBridge();
  void powerOn();
  void chargeControl();
  void chargeBulk(uint64_t bytes);

  // Bridge (kelvo_bridge.cpp).
  int control(const SetupPacket& s, uint8_t* data);
  int bypassWrite(const uint8_t* data, uint16_t n);
  int bypassRead(uint8_t* data, uint16_t n);
  int startFrame(const uint8_t* f);
  bool lostAcknowledgement();  // the switch hits this command's closing exchange
  void finishCommand();
  int bulkOut(const uint8_t* data, uint32_t* count);
  int bulkIn(uint8_t* data, uint32_t* count);

  // Controller (kelvo_commands.cpp).
  static int expectedLength(uint8_t opcode, bool write, uint8_t ext, uint32_t length);
  void executeWrite();                 // frame.bytes hold the parameters
  void executeRead();                  // fills frame.bytes with the answer
  void tableReceived();                // bulk table complete
  bool injectSense(uint8_t opcode);  // an injected sense replaces the command's effect
  Sense testUnitReady();
  Sense startStop(uint8_t ext);
  bool lampWarmNow(int lamp) const;
  int scanLamp() const { return (method == 1 || method == 2) ? 2 : 1; }
  std::string productName() const;

  // Stream (kelvo_stream.cpp).
  Geometry geometryNow() const;
  Sense startStream();
  void stopStream(uint8_t ext);
  uint32_t cursorNow() const;  // the feeder's next side, the running stream's progress included
  uint32_t sidesLeft() const;
  uint64_t feederLines(uint32_t side) const;
  void buildUnit(uint64_t index);
  size_t readStream(uint8_t* out, size_t n);
  uint8_t statusOf(uint64_t line, int channel) const;
};

}  // namespace zksim::kelvo
