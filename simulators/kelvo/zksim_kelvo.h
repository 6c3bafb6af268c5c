// Simulated Kelvo scanner as it sits behind the USB access bundle: a
// USB-to-parallel bridge (vendor requests 0x82 bulk setup, 0x83 EPP address,
// 0x8F bypass write, 0x90 bypass read) in front of a SCSI-like controller
// that takes 8-byte command frames, answers GET RESPONSE and REQUEST SENSE,
// keeps lamps, NVRAM, buttons, front panel, tables and a scan window, and
// sends the image stream through the bridge's bulk pipe.
//
// The bridge is a strict state machine: every request the protocol does not
// allow at that moment fails and is logged as a violation, so a clean host
// run shows none. One device per process (shared()) outlives module sessions;
// powerCycle() starts it afresh except for the NVRAM. Everything runs on
// zk::clock, which each transfer is charged to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZKVendor.h"
#include "zksim_usb.h"

#if defined(__GNUC__)
#define ZKSIM_KELVO_API __attribute__((visibility("default")))
#else
#define ZKSIM_KELVO_API
#endif

namespace zksim::kelvo {

inline constexpr uint16_t kVendorId = kZKUsbVendorId;
inline constexpr uint16_t kProductId = 0x1805;
inline constexpr const char* kFactoryName = "kelvo";

// Bridge registers (wValue of the vendor request, bRequest 0x0C, wIndex 0).
inline constexpr uint16_t kRegBulkSetup = 0x82;
inline constexpr uint16_t kRegEppAddress = 0x83;
inline constexpr uint16_t kRegBypassWrite = 0x8F;
inline constexpr uint16_t kRegBypassRead = 0x90;
inline constexpr uint8_t kEppDataPort = 0x24;
inline constexpr uint32_t kBulkOutChunk = 61440;
inline constexpr uint32_t kBulkInChunk = 2097152;
inline constexpr size_t kNvramSize = 2048;

// Personalities, chosen by the product text INQUIRY answers.
enum class Model {
  Quist,   // product "Xandor"
  Ulbrin,  // product "Yelpo"
  Vessum,  // any other product (ours: "Morvane")
  Dovrel,  // product "Dovrel": a Vessum-class device with its own paper path
};
ZKSIM_KELVO_API const char* productText(Model m);

// One sheet of the feeder stack; lengths in 1/300 inch.
struct Sheet {
  uint32_t front = 3300;
  uint32_t back = 0;  // 0: as long as the front (two-sided scans only)
};

struct Config {
  Model model = Model::Ulbrin;
  std::string product;         // INQUIRY product text; empty: the model's
  std::string revision = "1.07";
  bool adapterPresent = true;  // INQUIRY byte 0 bit 0
  bool feederPresent = false;  // INQUIRY byte 0 bit 1
  bool ccdToshiba = true;      // INQUIRY byte 0 bit 3
  bool bulkHeaderZero = false; // INQUIRY byte 0 bit 7: bulk-setup byte 2 must be 0, else 0x82
  std::vector<Sheet> stack;    // feeder stack, first sheet first
  bool hatchOpen = false;      // feeder hatch: START of a feeder scan answers 3/80/01
  uint32_t lampWarmupMillis = 5000;
  // Device bytes per line D reported by GET DATA STATUS and used by the
  // stream; 0: derived from the window geometry.
  uint32_t deviceBytesPerLine = 0;
  uint8_t lineStatus = 0x00;   // status byte of an ordinary line
  uint8_t jamStatus = 0x2F;    // status byte of a jammed line
  uint8_t hatchStatus = 0x4F;  // status byte of a line that found the hatch open
  bool flatbedEndMark = true;  // the last flatbed line carries 0xFF (an ordinary line there)
  uint16_t gains[6] = {0x0120, 0x0118, 0x0110, 0x0100, 0x0100, 0x0100};  // INQUIRY CALIBRATION
  uint8_t calibrationByte = 0x01;
  // Modelled transfer cost charged to zk::clock.
  uint32_t controlCostMicros = 120;
  uint32_t bulkBytesPerMilli = 8000;  // 0: bulk transfers cost nothing
};

// Sense that a command answers instead of its own (GET RESPONSE byte 1 = 2).
struct SenseInjection {
  int opcode = -1;       // every command with this opcode (-1: none)
  uint64_t nth = 0;      // or the n-th command frame from the last setFaults (1-based; 0: none)
  int times = 1;         // how many commands get it (-1: every matching one)
  uint8_t key = 0, asc = 0, ascq = 0;
};

struct Faults {
  // Control requests: the n-th request from now (1-based, counted from the
  // last setFaults; 0 = off) fails with a stall and has no effect;
  // failAllFrom: that one and every later one.
  uint64_t failRequestAt = 0;
  bool failAllFrom = false;
  bool failBulkIn = false;      // every bulk IN stalls
  bool failBulkOut = false;     // every bulk OUT stalls
  uint32_t shortBulkIn = 0;     // at most this many bytes per bulk IN, reported as success (0 = off)
  bool emptyBulkIn = false;     // every bulk IN moves 0 bytes and succeeds
  uint64_t loseAckAt = 0;       // the n-th command's acknowledgement read (read command: its closing
                                // zero byte) fails (1-based from setFaults, responses not counted; 0 = off)
  uint64_t loseResponseAt = 0;  // the n-th GET RESPONSE answer read fails (1-based; 0 = off)
  // After SET WINDOW the carriage positions for the window; TEST UNIT READY
  // answers not ready (2/04/01) until it is there:
  bool neverReady = false;      // never
  int notReadyPolls = 0;        // for this many polls
  uint32_t notReadyMillis = 0;  // for this long
  bool lampNeverWarm = false;   // a lit lamp stays warming for ever
  bool lampFailed = false;      // TEST UNIT READY answers 4/60/00
  bool startRefused = false;    // START answers 2/04/01 for ever
  int startRefusedTries = 0;    // ... for this many tries after setFaults
  uint32_t startRefusedMillis = 0;  // ... for this long after setFaults
  int nvramReadBackWrong = 0;   // READ NVRAM answers its first byte inverted: n times, -1 always
  int32_t dOffset = 0;          // D reported and sent = the window's (or configured) D plus this
  int64_t cancelAtLine = -1;    // this stream line carries 0x0F (all channels)
  bool cancelChannel3Only = false;  // ... in channel 3 alone
  // These stream lines carry the jam or hatch status (an ordinary line to a
  // flatbed reader); a cancel, jam or hatch line is the stream's last.
  int64_t jamAtLine = -1;
  int64_t hatchAtLine = -1;
  bool pickFailure = false;     // START of a feeder scan answers 3/80/06
  bool buttonNeverDrains = false;  // the bundle's button event reports the last button for ever
  bool absent = false;          // no scanner: the factory attaches nothing; init and every request fail
  SenseInjection sense;
};

enum class EventKind {
  Command,     // a = opcode, b = extension code, data = parameter bytes (write), text = name
  Answer,      // a = opcode, data = answer bytes (read command)
  Response,    // b = GET RESPONSE byte 1
  Sense,       // data = key, ASC, ASCQ as REQUEST SENSE hands them out
  Window,      // text = the SET WINDOW fields decoded
  Table,       // a = opcode, b = bytes, text = which table
  BulkHeader,  // a = direction, b = length, data = the 8 bytes
  BulkOut,     // b = bytes
  ImageRead,   // a = first stream line touched, b = bytes delivered, text = line range
  LineStatus,  // a = stream line, b = status byte (lines with a status other than ordinary)
  ScanStart,   // text = geometry
  ScanStop,    // a = extension code
  Lamp,        // a = lamp (1 flatbed, 2 adapter), b = on
  Nvram,       // a = address, b = bytes, text = read/write
  Panel,       // text = what changed
  Button,      // a = index, b = bundle id or status word
  PowerCycle,
  Violation,   // the host broke the wire protocol; text says how
  Failed,      // a request failed by a fault switch
};

struct Event {
  EventKind kind;
  uint32_t a = 0;
  uint32_t b = 0;
  uint64_t timeMicros = 0;
  std::vector<uint8_t> data;
  std::string text;
};
ZKSIM_KELVO_API std::string describe(const Event& e);

// The window as SET WINDOW decoded it, field by field.
struct Window {
  bool negative = false, positive = false, feeder = false, flatbed = false;
  bool linkType = false, duplex = false, singlePageFlow = false;
  uint16_t resolX = 0, resolY = 0, left = 0, top = 0, width = 0, length = 0;
  uint8_t brightness = 0, threshold = 0, contrast = 0;
  uint8_t composition = 0, channelSelect = 0, bitsPerPixel = 0;
  bool ycc = false, noGoHome = false, fixScan = false, packing = false;
  bool compression = false, lumping = false, shading = false, gamma = false;
  uint8_t motorHome = 0, motorScan = 0, motorFeed = 0;
  bool convolution = false, dither = false;
  uint16_t exposure[3] = {0, 0, 0};
  uint8_t highlightShadow[6] = {};  // bytes 26 to 31
  bool calibration1 = false, calibration2 = false, preview = false;
  uint32_t bytesPerLine = 0;
};
ZKSIM_KELVO_API Window decodeWindow(const uint8_t bytes[37]);
ZKSIM_KELVO_API std::string describe(const Window& w);

// Geometry of the scan a START began (or the window set up now).
struct Geometry {
  uint32_t lines = 0;       // Length x Resol_Y / base
  uint32_t pixels = 0;      // Width x Resol_X / base
  uint32_t d = 0;           // device bytes per line (GET DATA STATUS bytes 6-9)
  uint32_t lineBytes = 0;   // one device line on the wire, status bytes included (YCC: one pair)
  uint8_t bitsPerPixel = 0;
  bool ycc = false;
  bool delayed = false;     // no hardware packing: channels 24 and 48 lines apart
};

// The scene the scanner sees, coded by page, channel, line and pixel, so
// that channel delays, mirroring and straddled refills show. page counts the
// sides of the feeder stack from its first sheet (sheet i: 2i front, 2i + 1
// back; flatbed 0); channel 1 to 3 for colour, the window's channel select
// (1 to 4) for grey; line and pixel in device terms from the window's start.
ZKSIM_KELVO_API uint8_t scene8(uint32_t page, int channel, int64_t line, uint32_t pixel);
ZKSIM_KELVO_API uint16_t scene16(uint32_t page, int channel, int64_t line, uint32_t pixel);
// Line art: device byte k of a line (8 packed pixels).
ZKSIM_KELVO_API uint8_t sceneBits(uint32_t page, int64_t line, uint32_t byteIndex);
// YCC: the colour difference pair and luminance the device sends for the
// scene's RGB (8-bit) of the 2 x 2 block at pair row j, group g.
struct YccGroup {
  uint8_t y1[2], y2[2];  // luminance of line 1 and 2 at pixels 2g, 2g + 1
  int8_t dr, db;
};
ZKSIM_KELVO_API YccGroup yccGroup(uint32_t page, int64_t pairRow, uint32_t group, uint32_t pixels);

class ZKSIM_KELVO_API KelvoDevice : public zksim::Device {
 public:
  explicit KelvoDevice(Config config = {});
  ~KelvoDevice() override;

  // zksim::Device
  uint16_t vendorId() const override;
  uint16_t productId() const override;
  int init(uint16_t* first, uint16_t* second) override;
  int control(const SetupPacket& setup, uint8_t* data) override;
  int bulkOut(const uint8_t* data, uint32_t* count) override;
  int bulkIn(uint8_t* data, uint32_t* count) override;
  int armButtons() override;
  int checkButton(uint16_t* id) override;
  void resetDevice() override;
  int finalize() override;

  Config config() const;
  void setConfig(const Config& config);
  Faults faults() const;
  void setFaults(const Faults& faults);
  // Power cycle: everything starts afresh except the NVRAM.
  void powerCycle();

  // Buttons 0 to 4 (status bits 2, 1, 9, 15, 14; bundle ids 1 to 5).
  void pressButton(int index);
  void setStack(const std::vector<Sheet>& sheets);
  size_t sheetsLeft() const;

  // Inspection.
  std::vector<uint8_t> nvram(size_t address, size_t n) const;
  void setNvram(size_t address, const std::vector<uint8_t>& bytes);
  Window window() const;
  bool windowSet() const;
  uint16_t baseResolution() const;
  uint8_t scanMethod() const;
  Geometry geometry() const;   // of the scan running, else of the window set
  bool scanning() const;
  uint64_t imageBytesSent() const;
  uint64_t streamBytes() const;  // image bytes of the running stream, padding excluded
  uint8_t lampBits() const;      // as GET LAMP STATUS byte 0: 0x1 adapter lamp, 0x2 flatbed lamp
  bool lampWarm(int lamp) const;
  uint8_t lampTimeout() const;
  uint8_t state(uint8_t id) const;  // SET STATE values (id 1: instant warm-up)
  std::string lcdText() const;
  uint8_t panelValue(int which) const;  // 1 to 3
  uint8_t panelOperation() const;
  uint16_t calibrationArea(int i) const;
  // Downloaded tables: "gamma1".."gamma3", "divider", "table1", "table2", "table4", "diagnostic".
  std::vector<uint8_t> table(const std::string& name) const;
  uint64_t commands() const;  // command frames taken

  // Decoded transcript (bounded; oldest dropped).
  std::vector<Event> events() const;
  std::vector<Event> events(EventKind kind) const;
  size_t count(EventKind kind) const;
  size_t violations() const { return count(EventKind::Violation); }
  void clearEvents();
  void setEventLimit(size_t maxEvents);
  std::string eventText(size_t lastN = 200) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Settings text for hosts that cannot call this API: entries separated by
// ',' or ';', each name=value (booleans 0/1, numbers decimal or 0x hex).
// Names are the Config and Faults members, faults with the prefix "fault.";
// besides:
//   model=Quist|Ulbrin|Vessum|Dovrel
//   stack=3300+3300/2900+1500   sheets in 1/300 inch, '/' gives a back length
//   fault.sense=3/0x80/2        with fault.senseOpcode=0x1B or fault.senseAt=n,
//                               fault.senseTimes=k
// Returns false (and changes nothing) when an entry is unknown or its value
// does not parse.
ZKSIM_KELVO_API bool applySettings(Config& config, Faults& faults, const std::string& text);

// The device of this process, made on first use from ZK_SIM_KELVO; the
// "kelvo" factory hands out this one (nothing while fault.absent is set).
ZKSIM_KELVO_API std::shared_ptr<KelvoDevice> shared();
ZKSIM_KELVO_API std::shared_ptr<KelvoDevice> replaceShared(Config config = {});
ZKSIM_KELVO_API std::shared_ptr<KelvoDevice> replaceSharedFromEnvironment();
ZKSIM_KELVO_API void registerKelvoFactory();

}  // namespace zksim::kelvo
