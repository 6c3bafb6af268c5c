// What every benchmark measures the same way: the heap a run holds at most
// (every operator new of the process, loaded bundles included), and runs of
// the scan tool as a person types them, with the most memory the process
// held resident.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zkbench {

// Live and peak bytes of the process's operator new. Under AddressSanitizer
// the sanitizer owns the allocation functions (a bundle loaded later would
// pair its operator new with ours), so nothing is counted: HeapCounted()
// says whether the figures mean anything.
bool HeapCounted();
int64_t LiveHeapBytes();
int64_t PeakHeapBytes();
// Starts a new peak from what is live now.
void ResetHeapPeak();
// Bytes malloc holds for the process now, its arenas and the blocks it maps
// on its own: the heap of code that allocates with malloc rather than
// operator new (operator new's blocks are in it too). A snapshot: a peak is
// the most of the snapshots a benchmark takes.
int64_t MallocInUseBytes();

// One run of a shell command line in its own process; the line must end in
// an exec of the program named (as "exec zkscan ..." does).
struct ChildRun {
  int exitCode = -1;     // -1 when it did not exit by itself
  long peakRssKiB = 0;   // the most the program held resident
  double seconds = 0;    // wall time
  double cpuSeconds = 0; // user and system time of the process
};
// The peak is the program's own high-water mark, sampled every millisecond
// from /proc while it runs: the kernel's figure at exit would start from the
// benchmark's, which the forked shell inherits.
ChildRun RunChild(const std::string& commandLine, const std::string& program);

// Runs the command line once per iteration of a manual-time benchmark:
// the iteration's time is the run's wall time; counters "peak_rss_MiB" (the
// most of every run) and "cpu_s" (per run). False, with the state skipped,
// when a run fails.
bool MeasureChild(benchmark::State& state, const std::string& commandLine, const std::string& program);

// CPU seconds of the calling thread, and of the whole process.
double ThreadCpuSeconds();
double ProcessCpuSeconds();
// CPU time of one ThreadCpuSeconds() call, so that a benchmark timing calls
// one by one can take the timer's own cost off what it measured.
double TimerReadSeconds();

// A fresh scratch root under /tmp (its name starts with `prefix`) holding a
// copy of the access bundle where modules look for it; ZK_ROOT points at it,
// ZK_CLOCK is manual and no simulated device is named by the environment.
// The root's path.
std::string MakeAccessRoot(const std::string& prefix, const std::string& accessBundle);

// CPU seconds and calls of a simulated device's handlers, summed over the
// threads that call them (TimedDevice.h).
struct HandlerTime {
  std::atomic<uint64_t> nanos{0};
  std::atomic<uint64_t> calls{0};
  double seconds() const { return double(nanos.load()) * 1e-9; }
};

// Single-quoted for the shell.
std::string Quoted(const std::string& s);

}  // namespace zkbench
