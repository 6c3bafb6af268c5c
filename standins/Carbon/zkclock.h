// One process-wide clock behind every wait and time reading of the suite.
//
// Modes (chosen once per process, before anything waits):
//   real    - CLOCK_MONOTONIC, real sleeps (production)
//   scaled  - origin + k * real elapsed; a sleep of d waits d / k for real
//   manual  - time moves only through sleeps, advance(), charge() and the
//             optional per-read quantum; a sleep advances and returns at once
//   stepped - time moves only through advance() and charge(); a sleep blocks
//             until the clock has been moved past its end, so a test drives
//             background threads' timers step by step (sleepers() tells how
//             many threads are waiting)
//
// In test builds ZK_CLOCK=real|scaled:<k>|manual[:<quantum_us>]|stepped selects the
// mode at first use; ZK_CLOCK_ORIGIN_US sets where the clock starts.
// The clock starts above 5000 ms, as a machine that has been up a while.
#pragma once
#include <cstdint>

#if defined(__GNUC__)
#define ZKCLOCK_API __attribute__((visibility("default")))
#else
#define ZKCLOCK_API
#endif

namespace zk::clock {

enum class Mode { Real, Scaled, Manual, Stepped };

// Monotonic microseconds since the clock's origin (plus the configured start).
ZKCLOCK_API uint64_t nowMicros();
// Block (or, in manual mode, advance) for the given microseconds.
ZKCLOCK_API void sleepMicros(uint64_t us);
// Simulated devices charge modelled transfer time: manual mode advances,
// the other modes ignore it (the real transfer already took its time).
ZKCLOCK_API void charge(uint64_t us);

// Test control.
ZKCLOCK_API void setMode(Mode mode, double scale = 1.0);
ZKCLOCK_API Mode mode();
ZKCLOCK_API void advance(uint64_t us);             // manual and stepped modes; ignored otherwise
// Stepped mode: how many threads are blocked in sleepMicros now, and a wait
// (in real time, at most realTimeoutMs) until at least n are.
ZKCLOCK_API unsigned sleepers();
ZKCLOCK_API bool waitForSleepers(unsigned n, unsigned realTimeoutMs);
ZKCLOCK_API void setStartMicros(uint64_t us);       // value nowMicros() reads right now
ZKCLOCK_API void setReadQuantum(uint64_t us);       // manual: each nowMicros() advances this much
ZKCLOCK_API uint64_t sleptMicros();                 // total requested through sleepMicros (for tests)

// Wall-clock seconds since the epoch with fraction (local time is the caller's job).
ZKCLOCK_API double wallSeconds();

}  // namespace zk::clock
