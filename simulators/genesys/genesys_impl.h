// Inner state of the simulated controller, shared by its source files.
// Every member is guarded by `mu`; the helpers below assume it is held.
#pragma once
#include <deque>
#include <map>
#include <mutex>

#include "zksim_document.h"
#include "zksim_event_log.h"
#include "zksim_genesys.h"

namespace zksim::genesys {

// Multi-byte register values are big-endian across consecutive registers.
inline uint32_t be16(const uint8_t* r, int at) { return (uint32_t(r[at & 0xFF]) << 8) | r[(at + 1) & 0xFF]; }
inline uint32_t be24(const uint8_t* r, int at) {
  return (uint32_t(r[at & 0xFF]) << 16) | (uint32_t(r[(at + 1) & 0xFF]) << 8) | r[(at + 2) & 0xFF];
}

// A 93C46 on the GPIO byte: CS bit 0, SK bit 1, DI bit 2, DO bit 3.
struct Eeprom {
  enum class State { Idle, WaitStart, Command, Read, WriteData, Done };
  std::vector<uint16_t> words = std::vector<uint16_t>(64, 0xFFFF);
  bool writeEnabled = false;
  State state = State::Idle;
  bool cs = false, sk = false;
  uint32_t shift = 0;
  int bits = 0;
  uint8_t op = 0, address = 0;
  int readIndex = 0;
  bool doLevel = true;  // DO as driven by the chip (high-impedance reads high)
  uint32_t data = 0;
};

// The panel microcontroller on registers 0x6C (data) and 0x6E (direction).
struct Micro {
  bool strobe = true;           // strobe level as the micro sees it
  bool pendingLatch = false;    // a nibble latched on a falling edge, not yet confirmed
  uint8_t latched = 0;
  int lowWrites = 0;            // writes with the strobe held low since the falling edge
  bool haveHighNibble = false;
  uint8_t highNibble = 0;
  std::vector<uint8_t> command;
  std::deque<uint8_t> replyNibbles;  // front = the nibble presented
  std::vector<uint8_t> reply;        // whole reply, for the log
  bool replying = false;
  int slowCountdown = 0;
  uint8_t pendingFeederOp = 0;
  // Panel state the commands set.
  uint8_t errorCode = 0, led = 0, powerSave = 0, instantWarmup = 0, copyCount = 1;
  bool buttonResponse = false, cancelButton = false;
};

struct Lamp {
  double warmth = 0;          // 0 cold .. 1 fully warm
  bool on = false;
  uint64_t lastMicros = 0;
};

struct Motion {
  bool active = false;
  int32_t from = 0, to = 0;
  uint64_t t0 = 0, t1 = 0;    // start and end (virtual micros)
  bool backward = false;
  bool neverStops = false;
};

struct PendingBulk {
  bool active = false;
  uint8_t dir = 0;            // 0 read (device to host), 1 write
  uint8_t kind = 0;           // header byte 2
  uint32_t count = 0;         // announced bytes
  uint32_t done = 0;
  enum class Target { None, Memory, Sram, Image } target = Target::None;
  std::vector<uint8_t> readData;  // memory or SRAM reads: prepared at the header
  uint32_t address = 0;
};

struct GenesysDevice::Impl {
  mutable std::mutex mu;
  Config cfg;
  Faults flt;
  uint64_t faultBase = 0;
  bool dead = false;
  std::shared_ptr<const document::Document> doc;  // from cfg.document
  void loadDocument();  // deadAfterImageBytes reached: nothing answers any more

  uint8_t regs[256] = {};
  uint8_t usb[256] = {};
  uint16_t afeRegs[64] = {};
  uint8_t selected = 0;

  PendingBulk bulk;
  bool addressArmed = false;      // 0x2A/0x2B written since the last buffer transfer
  uint32_t writeRegion = 0;       // region being written
  size_t writeOffset = 0;
  bool sramArmed = false;
  uint32_t sramWriteWord = 0;
  std::map<uint32_t, std::vector<uint8_t>> memory;
  std::vector<uint16_t> sram = std::vector<uint16_t>(4096, 0);

  uint8_t gpioDir = 0, gpioOut = 0;
  bool line4 = true, line6 = true;
  bool cancelFired = false;
  Eeprom eeprom;
  Micro micro;

  int32_t position = 0;
  Motion motion;
  Lamp lamps[2];
  uint64_t watchdogDeadline = 0;
  bool watchdogArmed = false;

  bool scanning = false;
  bool restartArmed = false;  // 0x0D <- 1: the next scan enable starts a new stream
  ScanGeometry geo;
  uint64_t scanStartMicros = 0;
  double feedMicros = 0, lineMicros = 0;  // scan motion: the feed, then each line
  uint64_t imageRead = 0, imageTotal = 0;
  std::vector<uint32_t> colU;        // per output pixel: x in margin units
  std::vector<double> colResponse[3], colDark[3];
  // Image path of the scan, fixed when it starts: per output pixel the
  // shading pair (dark level, gain) when 0x01 bit 5 is set, the gain unit
  // (0x06 bit 3 clear: 0x2000, eight-fold; set: 0x4000), and gamma (0x05
  // bit 3) through the tables in gamma memory.
  bool shadingOn = false, gammaOn = false;
  double shadingUnit = 8192.0;
  std::vector<uint16_t> colShDark[3], colShGain[3];
  uint16_t imagePath(int c, uint32_t k, uint16_t v) const;
  std::vector<uint8_t> lineBuf;
  int64_t lineInBuf = -1;

  bool armed = false;
  int pendingButton = -1, lastButton = -1;
  int dmaBusyLeft = 0;

  EventLog<Event> log{300000};
  bool logReads = true;
  uint64_t requests = 0;
  uint64_t currentRequest = 0;

  // --- helpers (mu held) ---
  uint64_t now() const;
  void emit(EventKind kind, uint32_t a = 0, uint32_t b = 0, std::string text = {},
            std::vector<uint8_t> data = {});
  void violation(const std::string& text) { emit(EventKind::Violation, 0, 0, text); }
  void tick();  // lamps, watchdog, motor

  void writeReg(uint8_t r, uint8_t v);
  uint8_t readReg(uint8_t r, bool logIt);
  uint8_t statusByte();
  void writeUsb(uint8_t r, uint8_t v);
  uint8_t readUsb(uint8_t r);

  // Motor.
  int32_t positionNow() const;
  bool moving() const;
  void startMotor();
  void startMove(int32_t target, double microsPerStep, bool ignoreHome, const std::string& why);
  double afeClockMHz() const;
  double clockUnitMicros() const;  // T: scan-mode clocks / AFE clock
  uint32_t slopeLastEntry(bool fast) const;
  uint32_t slopeBase() const;
  double stepType(bool fast) const;

  // Lamps.
  void lampRegisterChanged(uint8_t oldValue, uint8_t newValue);
  void advanceLamps(uint64_t t);
  double lampLight(int lamp) const;  // relative light 0..~1 at the present PWM
  bool flatbedStatusLit() const;

  // Scan.
  void startScan();
  void stopScan(bool autoHome = true);
  void buildLine(uint64_t line);
  size_t readImage(uint8_t* out, size_t n);
  // The optical state of one moment (lamps, gains, offsets), taken once per
  // line so that a line is one exposure.
  struct Optics {
    double light[2];
    double gain[3];
    double darkShift[3];
  };
  Optics optics() const;
  double columnResponse(int c, double u) const;  // non-uniformity and fall-off
  double columnDark(int c, double u) const;      // fixed dark pattern
  uint16_t sample(const Optics& o, int c, double u, double y, uint64_t line, double response, double dark) const;
  double reflectance(int c, double u, double y) const;
  double transmittance(double u, double y) const;

  // Bus and GPIO.
  void busChanged();
  uint8_t busRead();
  void microAcceptNibble(uint8_t n);
  void microExecute();
  void gpioChanged();
  uint8_t gpioRead();
  void eepromClock(bool di);
  void eepromEndFrame();

  void powerOn();
};

}  // namespace zksim::genesys
