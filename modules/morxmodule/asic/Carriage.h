// Carriage moves of the scan engine, built from the Asic motor operations.
// Distances are motor steps at the model's motor base resolution, step times
// milliseconds per step; every wait is bounded by the model's travel.
#pragma once

#include <cstdint>

#include "IAsicOps.h"

namespace morx {

class Carriage {
 public:
  static constexpr DWORD kSettleMs = 50;
  static constexpr DWORD kHomeAllowanceMs = 5000;
  // Once a wait ran out with the motor still moving, later waits give the
  // motor this long until one sees it stand again: a motor that never stops
  // costs one full deadline, not one for every move of a scan start.
  static constexpr DWORD kStuckWaitMs = 1000;

  Carriage(IAsicOps& ops, INT model) : m_Ops(ops) { SetModel(model); }

  void SetModel(INT model);
  INT Model() const { return m_nModel; }

  // Moves to an absolute position; answers the target, or 0 when no move was
  // needed. Step time 0 runs long moves on the model's motor slope.
  int16_t MoveCarriage(int16_t target, float stepTime);
  // 0 the motor stands, 1 time-out (motor power switched off).
  INT WaitMotorStill();
  // 0 home, 1 time-out (motor power switched off).
  INT MoveCarriageGoHome(float stepTime);
  // Home, out by the lock offset, home again.
  void ReturnCarriage(BYTE fast);

  int16_t Position() const { return m_wCarriagePos; }
  void SetPosition(int16_t p) { m_wCarriagePos = p; }
  DWORD Travel() const { return m_dwTravel; }
  float StepTime() const { return m_fStepTime; }
  DWORD StillDeadlineMs() const;
  DWORD HomeDeadlineMs(float stepTime) const;
  int16_t LockOffsetSteps() const;

 private:
  // Waits while the motor moves, at most `limit` ms (kStuckWaitMs after a
  // time-out until the motor is seen standing); false on time-out, with
  // motor power switched off.
  bool WaitWhileMoving(DWORD limit, const char* what);

  IAsicOps& m_Ops;
  INT m_nModel = 3;
  DWORD m_dwTravel = 0;
  float m_fStepTime = 0;
  int16_t m_wCarriagePos = 0;
  bool m_bMotorStuck = false;
};

}  // namespace morx
