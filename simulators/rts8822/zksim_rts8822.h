// Simulated RTS8822 scanner controller, as the chip driver reaches it through
// the IOKit USB stand-in: vendor requests by command byte (registers, NVRAM,
// DMA set-up, abort and reset), the register file with its input and strobe
// bits, chip RAM with the interleaved shading banks, runs of the motor with
// carriage and home sensor, and the image stream sized from the programmed
// registers, fed to the bulk IN pipe through the FIFO.
//
// One device per process (shared()): registers, RAM, carriage and NVRAM stay
// across opens and USB resets until powerCycle(); NVRAM survives even that.
// Everything runs on zk::clock; every call locks the device and none blocks
// (a bulk read ahead of the data answers kErrWouldBlock, which the IOKit face
// keeps pending). Requests the chip does not take are refused, logged as
// violations and counted.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZKVendor.h"
#include "zksim_usb.h"

#if defined(__GNUC__)
#define ZKSIM_RTS8822_API __attribute__((visibility("default")))
#else
#define ZKSIM_RTS8822_API
#endif

namespace zksim::rts8822 {

inline constexpr uint16_t kVendorId = kZKUsbVendorId;
inline constexpr uint16_t kProductId = kZKRts8822ProductId;
inline constexpr const char* kFactoryName = "rts8822";

// The register file the host mirrors: 0xE800 .. 0xEF18 (1,817 bytes).
inline constexpr uint16_t kRegFirst = 0xE800;
inline constexpr uint16_t kRegLast = 0xEF18;
inline constexpr size_t kRegCount = kRegLast - kRegFirst + 1;
inline constexpr size_t kNvramSize = 128;
// Carriage travel in motor steps at 2400 per inch (12.0 inches).
inline constexpr int32_t kCarriageTravel = 28800;

struct Config {
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductId;
  bool usb2 = true;              // 0xFE11 bit 0
  uint8_t ccdType = 1;           // 0xE969 bit 0: 1 Sony, 0 Toshiba
  bool adapterAttached = false;  // 0xE969 bit 1 reads 0 when attached
  uint8_t modelId = 0x01;        // 0xFE3C
  uint8_t revision = 0x20;       // 0xFE3E
  // Sensor rows (what the driver's software arrangement undoes when the
  // chip's line delays are 0): colour rows this many sensor lines apart at
  // 2400 per inch; odd pixels this many lines later (0: no stagger).
  uint16_t lineDistance = 12;
  uint16_t staggerLines = 4;
  // Channel of each sensor row for grey scans (the profile's RGBChannelOrder).
  std::array<uint8_t, 3> rgbOrder = {0, 1, 2};
  uint16_t motorResolution = 2400;
  int32_t carriageTravel = kCarriageTravel;
  // Virtual time: a scan line, a free-move step, every control request.
  uint32_t lineMicros = 200;
  uint32_t stepMicros = 20;
  uint32_t minRunMicros = 1000;
  uint32_t controlCostMicros = 50;
  bool nvramFormatted = false;   // fresh NVRAM reads 0xFF; formatted 0x00
  // The optical model (platen, front end, lamps, uploaded shading and
  // gamma). Off, scans carry the coded test image byte for byte.
  bool optical = false;
  uint32_t noiseSeed = 1;        // seeds the optical model's noise
};

struct Faults {
  // Control requests: the next n fail with a stall and have no effect
  // (-1: every one). Fewer than 8 are hidden by the driver's retries.
  int failControl = 0;
  // The next n one-byte register reads (wLength 2) fail.
  int failOneByteReads = 0;
  // The device is not on the bus under its ids (it answers product id 0).
  bool absent = false;
  // Opens refused as held by another client: the next n (-1: every one).
  int heldOpens = 0;
  // Bulk IN: the next n reads answer "not responding" without data, stall
  // the pipe, or fail hard (-1: every one).
  int bulkNotResponding = 0;
  int bulkStall = 0;
  int bulkError = 0;
  // Image bytes a not-responding read still moves (reported as its length).
  uint32_t notRespondingBytes = 0;
  bool fifoNeverFills = false;       // a scan produces no data
  bool ramNeverReady = false;        // 0xEF09 bit 0 stays 0
  int shadingReadBackDiffers = 0;    // the next n shading rows are stored with one byte changed (-1: all)
  bool homeNeverSet = false;         // the home sensor never reports
  bool darkLamp = false;             // the lamp gives no light
  bool neverReady = false;           // 0xF910 bit 3 stays 0
  int nvramFailAddress = -1;         // NVRAM requests touching this address fail
  bool buttonHeld = false;           // a pressed button keeps reporting after it was read
  // NVRAM requests touching any of these addresses fail (beside nvramFailAddress).
  std::vector<int> nvramFailAddresses;
  // Optical model switches.
  bool offsetIgnored = false;        // the offset registers do not move the black level
  bool flatPlaten = false;           // no reference frame: the strip's white goes on below it
  bool lampNeverSettles = false;     // the lamp keeps drifting after its warm-up
  bool weakLamp = false;             // the lamp gives kWeakLamp of its light
  bool adapterAbsent = false;        // the adapter neither reports nor lights, whatever the configuration
};

// One count of the lamp-off timer (0xE947): 22.37 s.
inline constexpr uint64_t kLampTimerUnitMicros = 22'370'000;

// The optical model's fixed data. Geometry in inches: x from the first
// effective pixel across the line, y from home down the bed. Levels are 8-bit
// sample levels (16-bit samples carry 256 times as much).
namespace optics {
inline constexpr uint32_t kSensorResolution = 2400;
inline constexpr uint32_t kDummyPixelsSony = 50;     // dummy pixels at scan resolution before x = 0
inline constexpr uint32_t kDummyPixelsToshiba = 24;
// No sensor mode of its own: a pixel at this resolution is the mean of two at
// twice it, each shaded with its own entry, and the dummies count those.
inline constexpr uint32_t kPairedResolution = 100;
inline constexpr double kShieldedEnd = 0.1;     // x below: shielded, black with the lamp lit
inline constexpr double kStripEnd = 0.375;      // y below: the white strip
inline constexpr double kFrameEnd = 0.175;      // x below (y past the strip): the dark reference frame
// x beyond, y beyond kBedLength: off the bed. The bed holds the frame and a
// document as wide as the driver offers (8.50 in), so a full-width window
// reads the document to its right edge.
inline constexpr double kBedWidth = kFrameEnd + 8.5;
inline constexpr double kBedLength = 11.7;
inline constexpr double kStripReflectance = 0.90;
inline constexpr double kFrameReflectance = 0.03;
// The document's top margin: the paper's white below the strip's end, over
// the test image's first lines, so that in the reference search's lines past
// the strip the frame's edge steps more than the shielded zone's.
inline constexpr double kDocumentMargin = 0.01;
inline constexpr double kMarginReflectance = 0.85;
// Transparency adapter: its lamp lights this window only; a clear strip at
// the top of the window, the film (the test image) from kTaFilmTop on.
inline constexpr double kTaLeft = 0.175, kTaRight = 2.675;
inline constexpr double kTaTop = 3.6, kTaFilmTop = 3.95, kTaBottom = 9.0;
inline constexpr double kTaWhite = 160.0;       // adapter lamp through clear film, unity gains, full drive
inline constexpr double kFullWhite = 220.0;     // flatbed lamp on white, unity gains, full drive and exposure
inline constexpr double kLampColour[3] = {1.00, 0.95, 0.85};
inline constexpr double kFallOff = 0.15;        // lamp at the bed's edges this much below its middle
inline constexpr double kBedMiddle = 4.25;
inline constexpr double kPixelResponse = 0.03;  // per-pixel response within ±3 %
inline constexpr double kPixelDark = 0.3;       // per-pixel dark level within ±0.3
inline constexpr double kNoise = 1.0;           // noise within ±1 level
inline constexpr double kDarkLevel = -1.0;      // CCD black before the offsets, below the converter's 0
inline constexpr double kFirstSetStep = 0.1;    // black level per code of the first offset set
inline constexpr double kSecondSetStep = 0.025; // per code of the second set
inline constexpr double kPga[4] = {1.0, 1.2, 1.4, 1.6};
inline constexpr double kDutyFloor = 0.35;      // light at duty 0 (the lamp is lit); full duty gives 1
inline constexpr double kWeakLamp = 0.3;
// Warm-up: light 1 − kWarmDrop × e^(−t / kWarmTau) after lighting a cold
// lamp, exactly 1 from kSettleMicros on; a lamp that never settles swings by
// kDrift with period kDriftPeriodMicros. A lamp put out cools: the drop it
// would show comes back towards kWarmDrop with kCoolTauMicros, and lit again
// it warms on from there, so a short dark spell (the dark-shading scan) costs
// no light.
inline constexpr double kWarmDrop = 0.25;
inline constexpr double kWarmTauMicros = 2e6;
inline constexpr uint64_t kSettleMicros = 10'000'000;
inline constexpr double kCoolTauMicros = 60e6;
inline constexpr double kDrift = 0.08;
inline constexpr double kDriftPeriodMicros = 1.7e6;

enum class Zone { Dummy, Shielded, Strip, Frame, Document, OffBed };
// The platen under scan-resolution index q (dummy pixels included) at X dpi,
// line position y (inches from home), for a CCD type (1 Sony, 0 Toshiba).
ZKSIM_RTS8822_API Zone platenZone(double q, uint32_t xDpi, double y, uint8_t ccdType, bool flatPlaten);
// A(g) = 40 / (44 − g) for an ADC gain code 0-31.
ZKSIM_RTS8822_API double adcGain(uint32_t code);
// What a first-set (base 256) or second-set (base 64) offset register adds,
// in codes: r − base from the base up, −r below it.
ZKSIM_RTS8822_API int offsetCode(uint32_t reg, uint32_t base);
// The lamp's relative light across the bed.
ZKSIM_RTS8822_API double lampProfile(double x);
// The warm-up time a lamp lit again starts from: `warmMicros` lit (capped at
// kSettleMicros), then `darkMicros` out. 0 for a cold lamp.
ZKSIM_RTS8822_API uint64_t warmthAfterDark(uint64_t warmMicros, uint64_t darkMicros);
}  // namespace optics

enum class EventKind {
  RegWrite,     // a = first register, b = bytes; data
  RegRead,      // a = first register, b = bytes
  NvramWrite,   // a = address, b = bytes; data
  NvramRead,
  DmaSetup,     // a = RAM address (16-byte units), b = bytes; text: ram/test/fifo/dark/white, read/write
  DmaReset,     // a = index
  DmaAbort,     // b = data bytes
  RamWrite,     // a = RAM byte address, b = bytes
  RamRead,
  ShadingRow,   // a = channel, b = bytes; text dark/white and the bank count
  ImageRead,    // a = stream offset, b = bytes
  RunStart,     // text: scan geometry or free move
  RunEnd,       // a = carriage position; text: ended / stopped / reset
  WarmReset,
  LampChange,   // a = lamp (0 flatbed, 1 transparency), b = on
  SetConfiguration,  // a = configuration
  UsbReset,
  PowerCycle,
  Violation,    // the host broke the protocol; text says how
  Failed,       // a request failed on a fault switch
};

struct Event {
  EventKind kind;
  uint32_t a = 0;
  uint32_t b = 0;
  uint64_t timeMicros = 0;
  std::vector<uint8_t> data;  // first bytes only (at most 64)
  std::string text;
};

ZKSIM_RTS8822_API std::string describe(const Event& e);

// What the registers programmed when the run started.
struct RunGeometry {
  bool freeMove = false;
  bool forward = true;
  uint32_t steps = 0;            // free move: motor steps
  uint32_t lineMultiplier = 1;   // 0xE8D6 bits 4-7
  uint32_t firstLine = 0, lastLine = 0, delayLines = 0;
  uint32_t lines = 0;            // (last − first) / m − delay
  uint32_t ratio = 1;            // 0xE8C0 bits 0-4
  uint32_t startPixel = 0, endPixel = 0;
  uint32_t pixels = 0;           // (end − start) / ratio
  uint32_t channels = 3;         // samples per pixel as sent (true grey: 1)
  uint32_t bits = 8;             // 8, 12 (packed), 16, or 1 (line art)
  bool trueGrey = false;
  bool chipKeepsData = false;    // 0xEE0B bit 4: nothing is sent
  bool aligned = false;          // line delays set: rows arrive aligned
  uint32_t yDpi = 0;             // from the motor registers
  uint32_t rowDistance = 0;      // lines between colour rows when not aligned
  uint32_t stagger = 0;          // lines odd pixels lag when not aligned
  std::array<uint8_t, 3> rows = {0, 1, 2};  // sensor row of each sample slot
  uint32_t lineBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t durationMicros = 0;
};

// Computes the geometry the register file programs (registers indexed from
// 0xE800, kRegCount bytes).
ZKSIM_RTS8822_API RunGeometry geometryFromRegisters(const uint8_t* regs, const Config& config);

// The test image: the 16-bit sample of colour channel c (0 red, 1 green,
// 2 blue) at document line `line` (from the first line of the scan) and
// output pixel `column`. 8-bit samples are its high byte, 12-bit ones its top
// 12 bits, line-art bits 1 when the high byte is at least 0xE9A1; chip true
// grey is (30 R + 59 G + 11 B) / 100 of the 16-bit samples. Lines before the
// first read black (0).
ZKSIM_RTS8822_API uint16_t testSample(int channel, int64_t line, uint32_t column);

// A motor table as the spy decodes it from chip RAM.
struct MotorTable {
  uint32_t pointer = 0;           // byte address (pointer registers)
  uint32_t speed = 0;             // its speed triple
  std::vector<uint32_t> entries;  // 3 bytes each, most significant first
};

struct Impl;  // the device's state (inside the library)

class ZKSIM_RTS8822_API Rts8822Device : public zksim::Device {
 public:
  explicit Rts8822Device(Config config = {});
  ~Rts8822Device() override;

  // zksim::Device
  uint16_t vendorId() const override;
  uint16_t productId() const override;
  int control(const SetupPacket& setup, uint8_t* data) override;
  int bulkOut(const uint8_t* data, uint32_t* count) override;
  int bulkIn(uint8_t* data, uint32_t* count) override;
  void resetDevice() override;
  int openDevice() override;
  void closeDevice() override;
  bool stalled(uint8_t endpoint) const override;
  int clearStall(uint8_t endpoint) override;
  void abortPipe(uint8_t endpoint) override;

  Config config() const;
  void setConfig(const Config& config);
  Faults faults() const;
  void setFaults(const Faults& faults);

  // Registers and RAM start afresh, the carriage is at home, lamps off;
  // NVRAM keeps its bytes.
  void powerCycle();
  void setCarriagePosition(int32_t steps);
  // Front-panel button 1-4: sets the latch 0xE964 bit 7 (until the host
  // writes it clear) and shows in 0xE96A (bit 2, 3, 1, 0 for buttons 1, 2,
  // 3, 4) until a read of 0xE96A has reported it (fault.buttonHeld: always).
  void pressButton(int button);

  // Inspection.
  uint8_t reg(uint16_t address) const;        // as the host would read it
  void setReg(uint16_t address, uint8_t value);  // test set-up, no side effects
  std::vector<uint8_t> nvram() const;
  void setNvram(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ram(uint32_t byteAddress, size_t n) const;
  void setRam(uint32_t byteAddress, const std::vector<uint8_t>& bytes);
  // The seven motor tables (1 scan acc., 2 buffer-full dec., 3 smearing acc.,
  // 4 smearing dec., 5 normal dec., 6 park acc., 7 park dec.; index 0 unused)
  // from the pointer and speed registers and RAM; a table ends where the next
  // one starts or at the end of the last RAM write that held it.
  std::array<MotorTable, 8> motorTables() const;
  int32_t carriagePosition() const;
  bool atHome() const;
  bool running() const;
  RunGeometry currentRun() const;   // the last run started
  uint64_t imageBytesSent() const;  // of the last scan
  uint64_t imageBytesProduced() const;
  bool lampOn(int lamp) const;      // 0 flatbed, 1 transparency
  uint8_t configuration() const;
  uint64_t controlRequests() const;
  uint64_t violations() const;
  uint64_t refusedRequests() const;  // violations plus failures on switches

  // Decoded event log (bounded; the oldest are dropped).
  std::vector<Event> events() const;
  std::vector<Event> events(EventKind kind) const;
  size_t count(EventKind kind) const;
  void clearEvents();
  void setEventLimit(size_t maxEvents);  // 100,000 by default
  void setLogReads(bool on);  // register reads are logged by default
  std::string eventText(size_t lastN = 200) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Settings text: entries separated by ',' or ';', each name=value (booleans
// 0/1, rgbOrder as three digits "123"). Names are the Config and Faults
// members, faults with the prefix "fault.", e.g.
//   "usb2=0,ccdType=0,adapterAttached=1,fault.failControl=3,fault.darkLamp=1"
// Returns false (and changes nothing) when an entry is unknown or its value
// does not parse.
ZKSIM_RTS8822_API bool applySettings(Config& config, Faults& faults, const std::string& text);

// The device of this process, made on first use; the "rts8822" factory hands
// out this one. When it is made, ZK_SIM_RTS8822 (settings text) sets it up.
ZKSIM_RTS8822_API std::shared_ptr<Rts8822Device> shared();
ZKSIM_RTS8822_API std::shared_ptr<Rts8822Device> replaceShared(Config config = {});
ZKSIM_RTS8822_API void registerRts8822Factory();

}  // namespace zksim::rts8822
