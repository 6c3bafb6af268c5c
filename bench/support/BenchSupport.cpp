/*
 * Measures time and memory for the benchmarks. The operator new and delete at the end keep a
 * running total of live heap bytes and its peak for the whole process; a caller resets the peak,
 * does its work and reads the peak to get the rise. RunChild runs a shell command and samples its
 * memory until it exits, and MeasureChild does so once per benchmark iteration. The rest reads CPU
 * clocks and prepares shell words and a scratch root.
 */
#include "BenchSupport.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

namespace zkbench {
namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

}  // namespace

// Under the address sanitizer the operators below are compiled out and both counters stay at 0.
bool HeapCounted() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}
int64_t LiveHeapBytes() { return g_live.load(); }
int64_t PeakHeapBytes() { return g_peak.load(); }
void ResetHeapPeak() { g_peak = g_live.load(); }
// Asks glibc instead of the counters, so blocks taken with malloc directly are included, both
// those in the arenas and those mapped on their own.
int64_t MallocInUseBytes() {
  const struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
}

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// VmHWM of the process, in KiB; 0 when it cannot be read.
long HighWaterKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

ChildRun RunChild(const std::string& commandLine, const std::string& program) {
  ChildRun r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  const std::string name = program.substr(0, 15);  // the kernel keeps 15 characters
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return r;
    // Sampling waits until the process carries the program's name, which keeps the shell's memory
    // out; the command should therefore exec the program so that it takes over this pid. The
    // kernel's mark is cumulative, so a spike between two samples still shows in the next.
    if (FirstLine(comm) == name) r.peakRssKiB = std::max(r.peakRssKiB, HighWaterKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return r;
}

bool MeasureChild(benchmark::State& state, const std::string& commandLine, const std::string& program) {
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    const ChildRun run = RunChild(commandLine, program);
    if (run.exitCode != 0) {
      state.SkipWithError((program + " failed").c_str());
      return false;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peakRssKiB);
    cpu += run.cpuSeconds;
  }
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  state.counters["cpu_s"] = cpu / double(std::max<benchmark::IterationCount>(1, state.iterations()));
  return true;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The average cost of one clock read, for callers that subtract it from spans timed in many small
// pieces. Summing the readings keeps the loop from being optimised away.
double TimerReadSeconds() {
  constexpr int kReads = 200000;
  const double start = ThreadCpuSeconds();
  double sink = 0;
  for (int i = 0; i < kReads; ++i) sink += ThreadCpuSeconds();
  benchmark::DoNotOptimize(sink);
  return (ThreadCpuSeconds() - start) / kReads;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped one
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string MakeAccessRoot(const std::string& prefix, const std::string& accessBundle) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::string root;
  if (char* p = ::mkdtemp(tmpl.data())) root = p;
  ::setenv("ZK_ROOT", root.c_str(), 1);
  ::setenv("ZK_CLOCK", "manual", 1);
  ::unsetenv("ZK_SIM_DEVICE");
  namespace fs = std::filesystem;
  const fs::path target = fs::path(root) / "Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle";
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::copy(accessBundle, target, fs::copy_options::recursive, ec);
  return root;
}

}  // namespace zkbench

// The process's allocation functions, malloc and free underneath.
#if !defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // new must give a non-null pointer even for size 0, where malloc may return null.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size, which can exceed the request, because delete can read the same figure
  // back from the pointer alone.
  const int64_t live = zkbench::g_live += int64_t(malloc_usable_size(p));
  int64_t peak = zkbench::g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (live > peak && !zkbench::g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before free, after which the pointer is invalid.
  zkbench::g_live -= int64_t(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#endif
