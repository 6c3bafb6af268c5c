// Simulated Genesys Logic GL841 scanner controller, as it sits behind the USB
// access bundle: vendor control requests, chip and USB-side registers with
// their side effects and status bits, buffer memory and gamma memory, the
// image stream produced from a scene with the geometry the registers
// program, motor and carriage with home sensor, lamps and analog front end,
// the panel microcontroller on its nibble bus, the GPIO byte with a 93C46
// serial EEPROM and the button lines, and the interrupt pipe.
//
// One device per process (shared()) outlives module sessions: chip
// registers, buffer memory, gamma memory and the chip power bit survive until
// powerCycle(); the EEPROM survives even that. Everything runs on zk::clock.
//
// The device keeps a decoded event log (register writes in request order,
// AFE writes, memory and bulk transfers, bus bytes, EEPROM frames, motor
// runs, lamp changes, protocol violations) for tests to assert on, and a
// switch for every device fault (Faults).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZKVendor.h"
#include "zksim_usb.h"

#if defined(__GNUC__)
#define ZKSIM_GENESYS_API __attribute__((visibility("default")))
#else
#define ZKSIM_GENESYS_API
#endif

namespace zksim::genesys {

// The maker's USB vendor id. The engine's hardware-identification table must
// carry the same value; the id itself is ours, not a registered one.
inline constexpr uint16_t kVendorId = kZKUsbVendorId;
inline constexpr uint16_t kProductModel3 = 0x1605;
inline constexpr const char* kFactoryName = "genesys";

// Carriage travel of the model-3 mechanism in motor-base steps (2400 dpi).
inline constexpr int32_t kCarriageTravel = 29149;

struct Config {
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductModel3;
  uint16_t releaseNumber = 0x0100;
  bool highSpeed = true;           // USB register 0x00 bit 3 clear: 512-byte packets
  uint8_t ccdType = 0;             // reply to {5B 00}: 0 Toshiba row, nonzero Sony row
  uint8_t firmwareVersion = 45;    // reply to {56 00}, decimal digits
  uint8_t copyCount = 1;           // reply to {52 00} until {53 v} sets it
  bool adapterPresent = false;     // transparency adapter behind the micro
  bool feederPresent = false;      // document feeder behind the micro
  // Feeder: pages in the tray, hatch, status byte of {50 06}, error code of
  // a failing feed/eject (0 = none), measured page length in tenths of an inch.
  int feederPages = 1;
  bool feederHatchOpen = false;
  uint8_t feederStatus = 0;
  uint8_t feedError = 0;
  uint8_t ejectError = 0;
  bool feederClearWorks = true;   // {50 05} + {51 01} reports the error cleared
  uint16_t pageLengthTenths = 117;
  int32_t carriageTravel = kCarriageTravel;
  uint32_t seed = 0x6E5A11u;       // noise of the scene
  // Distance of the sensor's colour rows in motor-base steps: red sees the
  // scene this far ahead of green, blue this far behind (0: one row).
  int32_t colourRowSteps = 24;
  // Staggered sensor: one of the two pixel rows sees the scene this many steps
  // behind the other (odd pixels on the Toshiba CCD, even ones on the Sony).
  int32_t staggerSteps = 4;
  // Exposure: 0 leaves the signal independent of the line time (the model
  // tables keep lump × exposure in a narrow band, and no register carries
  // the lump); otherwise light scales with line period × T × tg over this
  // reference time in microseconds.
  double exposureReferenceMicros = 0;
  // Shading table in buffer memory at 0: this many neutral pixels lead it
  // before the pair of the sensor's first pixel (the model's shading offset).
  int32_t shadingOffsetPixels = 2;
  // The document on the glass: empty for the built-in colour chart, else the
  // path of a PNG or BMP file, placed at its own resolution. Its top-left
  // corner lies at documentLeft optical pixels and documentTop motor steps,
  // the glass origin that the engine finds from the reference mark.
  std::string document;
  int32_t documentLeft = 912;
  int32_t documentTop = 1060;
  // Modelled transfer cost charged to zk::clock.
  uint32_t controlCostMicros = 100;    // per control request (4× at full speed)
  uint32_t bulkBytesPerMilli = 40000;  // high speed; full speed uses 1/20 of it (at least 20)
};

enum class MicroMode {
  Normal,
  Silent,      // takes nibbles, never answers: ready stays high, no reply nibble
  NeverReady,  // ready line stuck low: every send waits out its polls
  Slow,        // ready and reply nibbles come only after microSlowPolls reads
};

struct Faults {
  // Control requests: the n-th request from now (1-based, counted from the
  // last setFaults; 0 = off) fails with a stall and has no effect;
  // failAllFrom: that one and every later one.
  uint64_t failRequestAt = 0;
  bool failAllFrom = false;
  // A device that stops answering mid-scan: once one scan has streamed this
  // many image bytes (0 = off), every control request and bulk transfer
  // fails until the switches are set again.
  uint64_t deadAfterImageBytes = 0;
  // Bulk in: at most this many bytes per transfer (0 = off); every transfer
  // moves nothing but succeeds; the count reported exceeds what was moved.
  uint32_t shortBulkIn = 0;
  bool zeroLengthBulkIn = false;
  uint32_t oversizeBulkIn = 0;
  bool failBulkIn = false;
  bool failBulkOut = false;
  MicroMode micro = MicroMode::Normal;
  int microSlowPolls = 50;
  bool eepromAbsent = false;       // DO pulled low: words read 0x0000
  bool eepromDoStuckHigh = false;  // DO always high: words read 0xFFFF
  int dmaBusyPolls = 0;            // USB register 0x18 reads busy this many times
  bool motorNeverStops = false;
  bool homeNeverFound = false;     // home sensor never reports
  bool handshakeStuck = false;     // 0x41 holds bit 4 clear and bit 6 set
  bool memoryDropsWrites = false;  // buffer-memory writes are accepted and lost
  bool noReadLead = false;         // buffer reads come without their 2-byte lead
  bool lampDead = false;
  double lampStrength = 1.0;       // below 1: weak lamp
  bool lampNeverSettles = false;   // brightness keeps drifting by a few percent
  bool lightBoxDark = false;       // transparency lamp gives no light
  bool flatDarkResponse = false;   // AFE offset does not move the dark level
  bool markAbsent = false;         // no reference mark in the calibration area
  double markRise = 1.0;           // contrast of the mark edge (below ~0.15: rise < 40)
  int64_t cancelAtLine = -1;       // GPIO bit 4 goes low once this line was read
  bool buttonHeld = false;         // the last pressed button keeps reporting
};

enum class EventKind {
  RegWrite,      // a = register, b = value; request = control-request number
  RegRead,       // a = register, b = value
  UsbRegWrite,   // a = USB register, b = value
  UsbRegRead,
  AfeWrite,      // a = AFE register, b = 16-bit value
  AfeRead,
  GpioDir,       // b = direction byte
  GpioWrite,     // b = output byte
  GpioRead,      // b = byte read
  BulkHeader,    // a = direction (0 read, 1 write), b = count, data = 8 header bytes
  MemWrite,      // a = buffer address, b = bytes stored (data: first bytes)
  MemRead,       // a = buffer address, b = bytes returned (lead included)
  SramWrite,     // a = word address, b = bytes
  SramRead,
  ImageRead,     // a = first line touched, b = bytes
  BusByte,       // b = a byte the micro received
  BusCommand,    // data = complete command
  BusReply,      // data = reply presented
  EepromFrame,   // text = "READ"/"WRITE"/"EWEN"/"EWDS"/..., a = address, b = word
  MotorRun,      // a = direction (0 forward, 1 backward), b = base steps; text details
  MotorStop,
  ScanStart,     // text = geometry
  ScanStop,
  LampChange,    // a = lamp (0 flatbed, 1 transparency), b = on
  Button,        // b = id reported
  Descriptor,
  Reset,
  PowerCycle,
  Violation,     // the host broke the wire protocol; text says how
  Failed,        // a request failed on a fault switch or an unknown request
};

struct Event {
  EventKind kind;
  uint32_t a = 0;
  uint32_t b = 0;
  uint64_t request = 0;  // number of the control request that caused it (0: none)
  uint64_t timeMicros = 0;
  std::vector<uint8_t> data;
  std::string text;
};

ZKSIM_GENESYS_API std::string describe(const Event& e);

// Geometry of the scan the registers programmed when scanning was enabled.
struct ScanGeometry {
  uint32_t lines = 0;          // 0x25-0x27
  uint32_t pixels = 0;         // (end − start) × dpi / optical
  uint32_t bytesPerLine = 0;
  uint32_t channels = 3;       // 1 for one-channel scans
  int channel = -1;            // the channel of a one-channel scan
  uint32_t bitsPerSample = 8;  // 1, 8 or 16
  uint32_t dpi = 0, optical = 0;
  uint32_t start = 0, end = 0, dummyPixels = 0;
  uint32_t lump = 1;           // optical pixels per margin unit (see geometryFromRegisters)
  uint32_t dummyLines = 0;     // 0x1E low nibble
  uint32_t linePeriod = 0;     // 0x38-0x39
  bool moving = false;         // motor power with the scan
  double stepsPerLine = 0;     // motor-base steps between lines
  double firstLineY = 0;       // carriage position of line 0
  double lineMicros = 0;       // time the carriage takes per line while scanning
};

// Computes the geometry of the register file as the controller reads it when
// scanning starts.
ZKSIM_GENESYS_API ScanGeometry geometryFromRegisters(const uint8_t regs[256]);

class ZKSIM_GENESYS_API GenesysDevice : public zksim::Device {
 public:
  explicit GenesysDevice(Config config = {});
  ~GenesysDevice() override;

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

  // Configuration and switches; both may change at any time.
  Config config() const;
  void setConfig(const Config& config);
  Faults faults() const;
  void setFaults(const Faults& faults);

  // Power cycle: registers, buffer and gamma memory, AFE, power bit, lamps,
  // micro and carriage state start afresh; the EEPROM keeps its words.
  void powerCycle();
  void setCarriagePosition(int32_t steps);

  // Buttons: button i (0-based) reports id 2(i + 1) once per press.
  void pressButton(int index);
  // GPIO line 4 (cancel) and 6 held low or released.
  void setGpioLine(int bit, bool high);

  // EEPROM contents (64 words; blank is 0xFFFF).
  void setEepromWords(const std::vector<uint16_t>& words);
  std::vector<uint16_t> eepromWords() const;
  bool eepromWriteEnabled() const;

  // Inspection.
  uint8_t reg(uint8_t r) const;          // chip register as last written
  uint8_t readStatusRegister(uint8_t r);  // as the host would read it (no log)
  uint8_t usbReg(uint8_t r) const;
  uint16_t afe(uint8_t a) const;
  uint8_t gpioDirection() const;
  uint8_t gpioOutput() const;
  std::vector<uint8_t> memory(uint32_t address, size_t n) const;  // region store, zeros past it
  void setMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint32_t> memoryRegions() const;
  std::vector<uint16_t> sram(uint32_t wordAddress, size_t words) const;
  int32_t carriagePosition() const;
  bool motorMoving() const;
  bool atHome() const;
  bool chipPowered() const;
  bool scanning() const;
  ScanGeometry currentScan() const;
  uint64_t imageBytesRead() const;
  uint64_t imageBytesTotal() const;
  double lampBrightness(int lamp) const;  // 0..1 of full light at the present PWM
  bool lampOn(int lamp) const;
  uint8_t microInstantWarmup() const;
  uint8_t microErrorCode() const;
  uint8_t microLed() const;
  bool microButtonResponse() const;
  bool microReady() const;
  uint64_t controlRequests() const;

  // Decoded event log (bounded; oldest dropped).
  std::vector<Event> events() const;
  std::vector<Event> events(EventKind kind) const;
  size_t count(EventKind kind) const;
  void clearEvents();
  void setEventLimit(size_t maxEvents);
  // Logging of register reads (bus polls are many); on by default.
  void setLogReads(bool on);
  // The log as text, one decoded event a line (for failure messages).
  std::string eventText(size_t lastN = 200) const;

  // One output sample as the AFE would deliver it (16-bit), for tests of the
  // scene: channel c, optical pixel u, carriage position y in motor steps,
  // line index for the noise.
  uint16_t sampleAt(int c, double u, double y, uint64_t line) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Settings text for hosts that cannot call this API: entries separated by
// ',' or ';', each name=value (booleans 0/1). Names are the Config and Faults
// member names, faults with the prefix "fault.", e.g.
//   "highSpeed=0,ccdType=1,adapterPresent=1,fault.lampDead=1,fault.micro=silent"
// fault.micro takes normal, silent, never-ready or slow. Returns false (and
// changes nothing) when an entry is unknown or its value does not parse.
ZKSIM_GENESYS_API bool applySettings(Config& config, Faults& faults, const std::string& text);

// The device of this process, made on first use; the "genesys" factory hands
// out this one, so its state survives detach and re-attach. When it is made,
// the environment variable ZK_SIM_GENESYS (settings text as above) sets its
// configuration and switches.
ZKSIM_GENESYS_API std::shared_ptr<GenesysDevice> shared();
// Replaces the process's device by a fresh one (a different scanner).
ZKSIM_GENESYS_API std::shared_ptr<GenesysDevice> replaceShared(Config config = {});
// Replaces it by a fresh one set up from ZK_SIM_GENESYS.
ZKSIM_GENESYS_API std::shared_ptr<GenesysDevice> replaceSharedFromEnvironment();
// Registers the factory (also done when the library loads).
ZKSIM_GENESYS_API void registerGenesysFactory();

}  // namespace zksim::genesys
