// One scan as the host runs it through a module's IScanner, the same for
// every module benchmark: parameters, buffer information, start, reads of a
// fixed number of whole lines into one buffer, stop. The start (with its
// calibration) is timed apart from the reads; the reads are timed on the
// reading thread and on the whole process (a driver's transfer task runs on
// a thread of its own), with the simulated device's share of them when its
// handlers are timed. The heap the scan holds is measured above what was
// held before the start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Quillon.h"
#include "ScanningHost.h"

namespace zkbench {

// A device module loaded by path as the host loads it, opened for a
// product id, with one session on the simulated device the caller attached.
// Close (also run by the destructor) closes the session and the module and
// detaches every simulated device.
struct HostSession {
  std::unique_ptr<zkhost::Module> module;
  IScanner* scanner = nullptr;
  DWORD id = 0;
  DWORD openError = 0;
  bool sessionOpen = false;

  bool Open(const std::string& bundlePath, DWORD productId);
  void Close();
  ~HostSession() { Close(); }
};

struct HostScanOptions {
  DWORD linesPerRead = 64;
  // The simulated device's handlers, when they are timed.
  const HandlerTime* device = nullptr;
  // Also samples what malloc holds after the start and after every read
  // (for code that allocates with malloc, which operator new does not see).
  bool sampleMalloc = false;
  // Reads one piece of `length` bytes; ReadScanEx when empty.
  std::function<HRESULT(BYTE* buffer, DWORD length, DWORD* read, DWORD* err)> read;
};

struct HostScanResult {
  DWORD err = 0;             // device error of the call that failed
  bool started = false;
  BUFFER_INFO info{};
  uint64_t bytes = 0;        // delivered by the reads
  double startWall = 0;      // the start, wall seconds
  double readCpu = 0;        // the reads: the reading thread's CPU
  double readProcessCpu = 0; // every thread's
  double readWall = 0;
  double deviceCpu = 0;      // of the reads, inside the device's handlers
  uint64_t deviceCalls = 0;
  int64_t peakRise = 0;      // operator new's peak above what was live before the start
  int64_t mallocRise = 0;    // the most malloc held above it (sampleMalloc)
  bool whole() const { return started && bytes == uint64_t(info.dwBytesPerLine) * info.dwPixelHeight; }
};

// A colour window from the origin: width and length in the units of the
// resolution the module takes them in, the green channel for grey.
SCANNER_PARAMETERS ColourWindow(INT width, INT length, WORD dpi, BYTE bitsPerChannel);

HostScanResult ScanOnHost(IScanner* scanner, DWORD id, const SCANNER_PARAMETERS& params, std::vector<uint8_t>& buf,
                          const HostScanOptions& options = {});

// The reading thread's CPU seconds for memcpy of `bytes` from an
// image-sized source into buf, in buf.size() pieces as the reads came: the
// fastest of `passes`.
double MemcpySeconds(uint64_t bytes, std::vector<uint8_t>& buf, int passes = 1);

}  // namespace zkbench
