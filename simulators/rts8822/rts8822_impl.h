// Inside the simulated RTS8822: the state one device keeps and the pieces
// the request decoder, the RAM and the stream share.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "zkclock.h"
#include "zksim_rts8822.h"

namespace zksim::rts8822 {

// Register numbers the model gives meaning to.
enum : uint16_t {
  kRegControl = 0xE800,    // bits 0-3 clock, 5 reset, 6 warm reset, 7 run
  kRegRunFlags = 0xE801,   // bit 1 a scan returns home, bit 2 stop at home, bit 4 free move
  kRegChannels = 0xE812,   // bits 6-7 count, 0-5 row order
  kRegPowerOn = 0xE829,    // 16-bit marker, 0 after power-on
  kRegPixelStart = 0xE8B0, // 0xE8B0-B3 start and end pixel
  kRegRatio = 0xE8C0,      // bits 0-4
  kRegLineWindow = 0xE8D0, // 0xE8D0-D4
  kRegLineMult = 0xE8D6,   // bits 4-7
  kRegMotorDir = 0xE8D9,   // bits 4-5 step type, 7 forward, 0-3 scan flags
  kRegStepDivider = 0xE8E0,
  kRegPga = 0xE813,        // bits 0-1, 2-3, 4-5 R, G, B
  kRegGain1 = 0xE814,      // 0xE814-16 first-stage, 0xE817-19 second-stage, bits 0-4
  kRegOffsets = 0xE81A,    // 4 bytes per channel: even low, even high/second, odd low, odd high/second
  kRegLinePeriod = 0xE830, // 24 bits
  kRegMultiExposure = 0xE8E1,  // 24 bits: one exposure period of a multiple-exposure line, less 1
  kRegExposure = 0xE833,   // per slot 6 bytes: MEXPT (24 bits), EXPT (24 bits)
  kRegLamp = 0xE946,       // bit 6 lamp on, bit 4 lamp-off timer armed
  kRegLampTimer = 0xE947,  // lamp-off timer count, in units of kLampTimerUnitMicros
  kRegPwm = 0xE948,        // bits 0-5 duty, 6 drive (6-bit mode) or duty bit 6
  kRegPwm8 = 0xE9E0,       // bit 7 drive (8-bit mode), 6 duty bit 7
  kRegGammaAddress = 0xE9B4,  // 0xE9B4-B9, 14 bits per channel
  kRegGamma = 0xE9D0,      // bit 6 on, bits 2-3 size, 0 one more entry
  kRegDelays = 0xE949,     // 0xE949-4D bits 0-5
  kRegInputs = 0xE969,     // bit 0 CCD type, bit 1 adapter (0 = attached)
  kRegHome = 0xE96F,       // bit 6 home
  kRegButtonLatch = 0xE964,  // bit 7 a button was pressed
  kRegButtons = 0xE96A,    // bits 0-3 pressed buttons
  kRegThreshold = 0xE9A1,
  kRegShadingBase0 = 0xE9BA,
  kRegShadingBase1 = 0xE9BB,
  kRegShadingBase2 = 0xE9BD,
  kRegShadingBanks = 0xE9BF,  // bits 3-4 arrangement; bit 0, 1-2 base high bits
  kRegDepth = 0xE9CF,      // bits 4-5 depth, 2 white, 3 dark
  kRegLampSelect = 0xE955, // bit 4 transparency lamp
  kRegChipData = 0xEE0B,   // bit 4 chip keeps data, 6 true grey, 2-3 grey depth
  kRegRamReady = 0xEF09,   // bit 0
  kRegFifoCount = 0xEF16,  // 0xEF16-18
  kRegReady = 0xF910,      // bit 3
  kRegUsbSpeed = 0xFE11,   // bit 0
  kRegModelId = 0xFE3C,
  kRegRevision = 0xFE3E,
};

// A pending DMA set-up: what the next bulk transfers move.
enum class Dma { None, RamRead, RamWrite, Fifo, Shading };

struct Impl {
  mutable std::mutex lock;
  Config config;
  Faults faults;

  std::vector<uint8_t> regs = std::vector<uint8_t>(0x10000, 0);
  std::vector<uint8_t> nvram = std::vector<uint8_t>(kNvramSize, 0xFF);
  // Two memories, both by 16-byte unit: the table RAM the RAM set-ups
  // (wValue 0) reach, holding the gamma and motor tables, and the shading
  // RAM of the banks, which the shading rows fill and the test set-ups
  // (wValue 4) read and write.
  std::map<uint32_t, std::array<uint8_t, 16>> ram;
  std::map<uint32_t, std::array<uint8_t, 16>> shadingRam;
  bool dmaShadingRam = false;  // the RAM set-up in force reaches the shading RAM
  // RAM writes in byte addresses (start, end), for the motor spy.
  std::vector<std::pair<uint32_t, uint32_t>> ramWrites;

  // DMA.
  Dma dma = Dma::None;
  uint32_t dmaUnit = 0;        // RAM address in 16-byte units
  uint64_t dmaBytesLeft = 0;
  uint32_t dmaOffset = 0;      // bytes moved since the set-up
  bool shadingWhite = false;
  uint8_t shadingChannel = 0;
  std::vector<uint8_t> shadingRow;

  // Runs.
  bool running = false;
  RunGeometry run;
  uint64_t runStart = 0;
  uint64_t runEnd = 0;
  int32_t position = 0;        // carriage, motor steps from home
  int32_t runFrom = 0;
  int32_t runTo = 0;
  // A scan started with 0xE801 bit 1 brings the carriage back home when it ends.
  bool runReturnsHome = false;
  uint64_t produced = 0;       // image bytes the chip has made
  uint64_t sent = 0;           // image bytes read by the host
  bool stallIn = false;
  uint8_t configuration = 0;
  bool lampLit[2] = {false, false};
  uint64_t litSince[2] = {0, 0};  // when each lamp was lit
  uint64_t warmAtLight[2] = {0, 0};  // the warm-up time it was lit with (0 cold)
  uint64_t outSince[2] = {0, 0};     // when each lamp was put out
  bool everLit[2] = {false, false};
  // The lamp-off timer counts from the last write of 0xE946-0xE947 or the
  // end of the last run, whichever came later.
  uint64_t timerFrom = 0;
  // The last dark [0] and white [1] shading row of each channel, as uploaded.
  std::array<std::array<std::vector<uint16_t>, 3>, 2> shadingTables;
  uint8_t buttons = 0;         // 0xE96A bits of pressed buttons

  // Counters and log.
  uint64_t controlRequests = 0;
  uint64_t violations = 0;
  uint64_t refused = 0;
  std::deque<Event> log;
  size_t logLimit = 100000;
  bool logReads = true;

  explicit Impl(Config c);
  void powerOn();
  uint64_t now() const { return zk::clock::nowMicros(); }
  void event(EventKind kind, uint32_t a = 0, uint32_t b = 0, std::string text = {},
             const uint8_t* data = nullptr, size_t n = 0);
  int violation(const std::string& text);
  // Consumes one from a fault counter (n > 0 counts down, -1 always).
  static bool take(int& counter);

  // Registers (rts8822_device.cpp).
  uint8_t readReg(uint16_t address);
  void writeReg(uint16_t address, uint8_t value);
  void refreshInputs();

  // RAM and DMA (rts8822_ram.cpp).
  int dmaSetup(uint16_t value, uint16_t index, const uint8_t* block);
  void ramStore(uint32_t byteAddress, const uint8_t* data, size_t n, bool shading = false);
  void ramLoad(uint32_t byteAddress, uint8_t* data, size_t n, bool shading = false) const;
  void storeShadingRow();
  std::array<MotorTable, 8> motorTables() const;

  // Runs and the stream (rts8822_stream.cpp).
  void update();  // ends a run whose time is up, produces data, runs the lamp-off timer
  void startRun();
  void stopRun(const char* why);
  void setLamp(uint8_t lampReg, uint8_t selectReg);
  uint32_t fifoUnits();
  int readImage(uint8_t* data, uint32_t* count);
  void renderLine(uint32_t line, std::vector<uint8_t>& out) const;
  // The 16-bit samples of a line from a source of one sample (colour
  // channel, sample slot, output pixel, document line).
  using SampleSource = std::function<uint16_t(int, uint32_t, uint32_t, int64_t)>;
  void fillSamples(uint32_t line, std::vector<uint16_t>& samples, const SampleSource& sample) const;
  // The optical model (rts8822_optics.cpp): the 16-bit samples of a line.
  void renderOptical(uint32_t line, std::vector<uint16_t>& samples) const;
  int32_t positionNow() const;
};

}  // namespace zksim::rts8822
