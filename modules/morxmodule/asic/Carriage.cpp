/*
 * Runs the carriage by giving the motor relative distances from a tracked absolute position and
 * then polling until the motor stands. Every wait goes through WaitWhileMoving, with a limit
 * worked out from the model's travel and a step time. The tracked position is the last one
 * requested, not a measured one, and a home run resets it to 0. A time-out cuts motor power and is
 * remembered, which shortens later waits until the motor is seen standing.
 */
#include "Carriage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "DeviceRecord.h"
#include "MacFunctions.h"
#include "ModelTables.h"
#include "PollWait.h"

namespace morx {

void Carriage::SetModel(INT model) {
  m_nModel = (model >= 0 && model < kModelCount) ? model : 3;
  m_dwTravel = CarriageTravel(m_nModel);
  m_fStepTime = static_cast<float>(cMotorSteppingTime[m_nModel][1]);
  m_wCarriagePos = 0;
}

DWORD Carriage::StillDeadlineMs() const {
  return static_cast<DWORD>(m_dwTravel * cMotorSteppingTime[m_nModel][0]);
}

DWORD Carriage::HomeDeadlineMs(float stepTime) const {
  // With step time 0 the travel term vanishes and the allowance alone is the limit, so a fast
  // return waits at most 5000 ms; 10000 steps at 0.5 ms would give 10000 ms.
  const double ms = m_dwTravel * static_cast<double>(stepTime) + kHomeAllowanceMs;
  return ms > 0 ? static_cast<DWORD>(ms) : kHomeAllowanceMs;
}

int16_t Carriage::LockOffsetSteps() const {
  return static_cast<int16_t>(RoundHalfUp(cCarriageLockOffset / 25.4 * cBasicResolution[m_nModel][1]));
}

bool Carriage::WaitWhileMoving(DWORD limit, const char* what) {
  if (m_bMotorStuck) limit = std::min(limit, kStuckWaitMs);
  PollWait wait(limit);
  while (m_Ops.GetMotorStatus()) {
    if (!wait.Again()) {
      m_Ops.SwitchMotorPower(0);
      m_bMotorStuck = true;
      char text[96];
      std::snprintf(text, sizeof text, "%s: motor still moving after %u ms, power off\n", what, limit);
      OutputDebugString(text);
      return false;
    }
  }
  m_bMotorStuck = false;
  return true;
}

int16_t Carriage::MoveCarriage(int16_t target, float stepTime) {
  INT d = static_cast<INT>(target) - m_wCarriagePos;
  if (d == 0) return 0;
  // A single step is stretched to two, yet the position is still recorded as the target.
  if (d == 1) d = 2;
  if (d == -1) d = -2;
  if (std::abs(d) <= 600 && stepTime == 0) stepTime = m_fStepTime;
  // The distance of a 16-bit position pair fits 16 bits only within the
  // travel; longer requests are cut to what the mechanism has.
  if (d > 32767) d = 32767;
  if (d < -32767) d = -32767;
  m_Ops.SwitchHomeSensor(0);
  m_Ops.SwitchMotorPower(1);
  m_Ops.AutoRunMotor(stepTime, static_cast<int16_t>(d));
  // The move is bounded like WaitMotorStill: a motor that never stops is
  // switched off and the caller goes on.
  if (WaitWhileMoving(StillDeadlineMs(), "MoveCarriage")) Sleep(kSettleMs);
  m_Ops.SwitchHomeSensor(1);
  m_wCarriagePos = target;
  return target;
}

INT Carriage::WaitMotorStill() {
  if (!WaitWhileMoving(StillDeadlineMs(), "WaitMotorStill")) return 1;
  Sleep(kSettleMs);
  return 0;
}

INT Carriage::MoveCarriageGoHome(float stepTime) {
  m_wCarriagePos = 0;
  m_Ops.SwitchHomeSensor(1);
  // A motor already moving gets no new command; its present run is only waited for.
  if (!m_Ops.GetMotorStatus()) {
    if (m_Ops.GetHomeSensorStatus()) return 0;
    m_Ops.StartAutoGoHome(stepTime);
  }
  if (!WaitWhileMoving(HomeDeadlineMs(stepTime), "MoveCarriageGoHome")) return 1;
  Sleep(kSettleMs);
  return 0;
}

void Carriage::ReturnCarriage(BYTE fast) {
  MoveCarriageGoHome(fast == 1 ? 0.0f : m_fStepTime);
  MoveCarriage(LockOffsetSteps(), m_fStepTime);
  MoveCarriageGoHome(m_fStepTime);
}

}  // namespace morx
