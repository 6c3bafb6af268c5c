// A test stand-in for velkdriver: a bundle named velkdriver.bundle that
// exports RTFlowCtrl and answers by the driver's contract (result classes,
// raw statuses, the NVRAM window with its serial path), records every call,
// and lets a test inject a status per operation and set the scanner's
// state. The test reaches that state through FakeVelkControl, exported by
// the same bundle and resolved from the same loaded code.
//
// Both sides are built from this header by the same compiler, so the state
// is shared as a C++ object. Single-threaded, like the driver's callers.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "RTFlowCtrl.h"
#include "ZKVendor.h"

namespace fakevelk {

// One RTFlowCtrl call as it arrived, and what it answered.
struct Call {
  uint8_t op = 0;
  uintptr_t hDev = 0;
  uintptr_t bufValue = 0;      // buf as a value (the device id of 0xA0, the handle of 0x06)
  std::vector<uint8_t> buf;    // the op's input record at buf, as it was on entry
  std::vector<uint8_t> data;   // NVRAM writes: the bytes at Data (Length of them, at most 128)
  bool hasLen = false;
  uint32_t len = 0;            // *pLen on entry
  bool hasDone = false;
  uint32_t done = 0;           // *pDone on entry
  bool lenIsDone = false;      // pLen and pDone are the same pointer
  bool hasCc = false;
  uint32_t ccCode = 0;         // cc->Code on entry
  int status = 0;
};

// A status answered in place of the operation, which then does nothing.
struct Injection {
  int status = RT_FAILED;
  int times = -1;  // calls it holds for; negative: every call
};

struct State {
  // --- the scanner, set by the test -------------------------------------
  RT_DEVICE_ID deviceId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | kZKRts8822ProductId;  // the only id 0xA0 opens
  bool present = true;        // false: every open fails
  uint8_t ccdType = 0;        // 0 Sony, 1 Toshiba (0x15 answers 2 while closed)
  uint8_t modelId = 0x22;
  bool xpaAttached = false;
  uint8_t button = 0;         // 0 none, else 1-4
  bool calibrationFails = false;  // 0x30 fails and sets the calibration-error byte
  int64_t failAtLine = -1;        // a read that reaches this line of the scan fails
  bool nvramFails = false;        // NVRAM transfers fail

  // --- driver state, read (and set) by the test --------------------------
  bool open = false;
  bool invokedByModule = false;  // set by 0xA0, cleared by 0x00/0x01
  bool lampOn = false;
  bool lampXpa = false;          // the selector: the lit lamp is the transparency lamp
  uint16_t lampTimer = 13;       // minutes
  uint8_t preview = 0;
  uint8_t calibError = 0;
  uint16_t maxResolution = 0, maxWidth = 0, maxLength = 0;  // from the capability read
  RT_SCAN_PARAM kept{};          // the last request copied by 0x20
  bool windowAccepted = false;
  uint32_t bytesPerLine = 0, lines = 0;
  bool scanning = false;
  uint64_t readPos = 0;          // bytes delivered since the start
  uint8_t nvram[RT_NVRAM_SIZE] = {};
  RT_GAMMA_TABLE gamma{};
  bool gammaAllocated = false;
  char iniName[256] = {};

  std::vector<Call> calls;
  std::map<uint8_t, Injection> inject;

  void Inject(uint8_t op, int status, int times = -1) { inject[op] = Injection{status, times}; }
  std::vector<uint8_t> Ops() const {
    std::vector<uint8_t> ops;
    for (const Call& c : calls) ops.push_back(c.op);
    return ops;
  }
  size_t Count(uint8_t op) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
  }
  const Call* Last(uint8_t op) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->op == op) return &*it;
    return nullptr;
  }
  template <class Record>
  static Record As(const Call& c) {
    Record r{};
    std::memcpy(&r, c.buf.data(), c.buf.size() < sizeof r ? c.buf.size() : sizeof r);
    return r;
  }
};

// Byte pos of a scan's image stream.
inline uint8_t ImageByte(uint64_t pos) { return static_cast<uint8_t>((pos * 7u) ^ (pos >> 8)); }

using PFN_Control = State* (*)();

}  // namespace fakevelk

extern "C" RTFLOWCTRL_API fakevelk::State* FakeVelkControl();
