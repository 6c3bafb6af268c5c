/*
 * Runs one scan through a module's IScanner and measures its time and heap. HostSession supplies
 * the scanner and session id, ColourWindow the parameters, and ScanOnHost sizes the caller's
 * buffer to one read. MemcpySeconds takes its piece size from that buffer, so it belongs after the
 * scan.
 */
#include "HostScan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zksim_usb.h"

namespace zkbench {

// On failure the members stay as far as they got; Close copes with each stage, since it checks
// sessionOpen and module separately.
bool HostSession::Open(const std::string& bundlePath, DWORD productId) {
  std::string error;
  module = zkhost::Module::Load(bundlePath, &error);
  if (!module || !module->Open(productId)) return false;
  scanner = module->Scanner();
  sessionOpen = scanner->OpenScannerSession(nullptr, 0, &id, &openError) == S_OK;
  return sessionOpen;
}

// The session goes first because scanner comes from the module and is unusable once that is reset.
// A second call, as from the destructor, finds both gone and only detaches.
void HostSession::Close() {
  DWORD err = 0;
  if (sessionOpen) scanner->CloseScannerSession(id, &err);
  sessionOpen = false;
  if (module) module->Close();
  module.reset();
  scanner = nullptr;
  zksim::detachAll();
}

SCANNER_PARAMETERS ColourWindow(INT width, INT length, WORD dpi, BYTE bitsPerChannel) {
  SCANNER_PARAMETERS p{};
  p.PixelWidth = width;
  p.PixelLength = length;
  p.dwScanMode = Q_COLOR;
  p.byBitsPerChannel = bitsPerChannel;
  p.wXResolution = p.wYResolution = dpi;
  p.wGreyChannel = Q_GREY_GREEN;
  return p;
}

HostScanResult ScanOnHost(IScanner* scanner, DWORD id, const SCANNER_PARAMETERS& params, std::vector<uint8_t>& buf,
                          const HostScanOptions& options) {
  HostScanResult r;
  DWORD err = 0;
  SCANNER_PARAMETERS p = params;
  if (scanner->SetScannerParameters(id, &p, &err) != S_OK || scanner->GetBufferInfo(id, &p, &r.info, &err) != S_OK)
    return r.err = err, r;
  const BUFFER_INFO& info = r.info;
  // Sized before the baselines are taken, so the read buffer itself is not counted in either rise.
  buf.resize(size_t(options.linesPerRead) * info.dwBytesPerLine);
  const int64_t base = LiveHeapBytes();
  const int64_t mallocBase = MallocInUseBytes();
  const auto sample = [&] {
    if (options.sampleMalloc) r.mallocRise = std::max(r.mallocRise, MallocInUseBytes() - mallocBase);
  };
  ResetHeapPeak();
  const auto wall0 = std::chrono::steady_clock::now();
  if (scanner->StartScan(id, &err) != S_OK) return r.err = err, r;
  r.started = true;
  r.startWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  sample();
  const double device0 = options.device ? options.device->seconds() : 0;
  const uint64_t calls0 = options.device ? options.device->calls.load() : 0;
  // The clocks start wall, process, thread and are read back in reverse, so each narrower figure
  // lies inside the wider one.
  const auto read1 = std::chrono::steady_clock::now();
  const double process0 = ProcessCpuSeconds();
  const double cpu0 = ThreadCpuSeconds();
  // The last piece may be shorter: 100 lines at 64 per read gives 64, then 36.
  for (DWORD y = 0; y < info.dwPixelHeight; y += options.linesPerRead) {
    const DWORD length = std::min<DWORD>(options.linesPerRead, info.dwPixelHeight - y) * info.dwBytesPerLine;
    DWORD read = 0;
    const HRESULT hr = options.read ? options.read(buf.data(), length, &read, &err)
                                    : scanner->ReadScanEx(id, buf.data(), length, &read, &err);
    if (hr != S_OK) {
      r.err = err;
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    r.bytes += read;
    sample();
    // A short read ends the scan with err left at 0; whole() then reports false.
    if (read < length) break;
  }
  r.readCpu = ThreadCpuSeconds() - cpu0;
  r.readProcessCpu = ProcessCpuSeconds() - process0;
  r.readWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - read1).count();
  if (options.device) {
    r.deviceCpu = options.device->seconds() - device0;
    r.deviceCalls = options.device->calls.load() - calls0;
  }
  scanner->StopScan(id, &err);
  r.peakRise = PeakHeapBytes() - base;
  return r;
}

double MemcpySeconds(uint64_t bytes, std::vector<uint8_t>& buf, int passes) {
  // An empty buffer would make the copy loop step by 0 and never finish.
  if (buf.empty()) return 0;
  std::vector<uint8_t> src(size_t(bytes), 0x5A);
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const double start = ThreadCpuSeconds();
    for (uint64_t done = 0; done < bytes; done += buf.size()) {
      std::memcpy(buf.data(), src.data() + done, size_t(std::min<uint64_t>(buf.size(), bytes - done)));
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
    const double t = ThreadCpuSeconds() - start;
    // The first pass must set best, as the initial 0 would win every min.
    best = pass == 0 ? t : std::min(best, t);
  }
  return best;
}

}  // namespace zkbench
