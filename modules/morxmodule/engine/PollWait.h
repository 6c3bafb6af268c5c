// The bound of every status poll of the engine: a pause of one tick (1/60 s
// on the one clock) between polls, so that a real scanner is not flooded
// with status requests and a clock that moves only with sleeps still reaches
// the deadline, and a cap on the passes that ends the wait even if the clock
// stood still.
#pragma once

#include "MacFunctions.h"
#include "WinTypes.h"

namespace morx {

class PollWait {
 public:
  // Milliseconds one pause lasts at least (one tick).
  static constexpr DWORD kPauseMs = 16;

  explicit PollWait(DWORD limitMs) : m_dwStart(GetTickCount()), m_dwLimit(limitMs), m_dwCap(limitMs / kPauseMs + 2) {}

  // After a poll that has to be repeated: false once the time limit or the
  // pass cap is reached, else pauses a tick and gives true.
  bool Again() {
    if (GetTickCount() - m_dwStart > m_dwLimit || m_dwPasses >= m_dwCap) return false;
    ++m_dwPasses;
    Sleep(1);
    return true;
  }
  DWORD Passes() const { return m_dwPasses; }

 private:
  DWORD m_dwStart;
  DWORD m_dwLimit;
  DWORD m_dwCap;
  DWORD m_dwPasses = 0;
};

}  // namespace morx
