// Carriage moves and motor current of the scanner core.
#include <memory>

#include "FitApi.h"

namespace velkdriver {

// Runs the carriage a number of steps with one of the profile's move records and sets the motor
// current bits for a resolution. A move uses a copy of the register image and waits up to 15
// seconds for its end; the caller learns nothing of a failure. GetMotorCurrent chooses the level
// that SetMotorCurrent puts into the register.
void CFitApi::MoveMotor(u16* motorMove, u16 direction, u32 steps) {
  // Record numbers count from 1: 0 (or one past the records) names none.
  const u16 number = motorMove ? *motorMove : 0;
  if (number == 0 || number > kMotorMoveRecords) return;
  auto copy = std::make_unique<_RTS8822REGISTER>(regImage);
  const _MOVE_MOTOR& record = scanParam.MotorMove[number - 1];
  _MOVE_MOTOR move{};
  if (record.MotorCurveSet == 1) {
    move = record;
  } else {
    move.MotorCurveSet = 0;
    move.ScanMotorStepType = record.ScanMotorStepType;
    move.CTPC = record.CTPC;
    move.SystemClock = record.SystemClock;
  }
  move.MoveDirection = direction == 1 ? 8 : 0;
  move.StopAtHome = 0;
  move.WaitForEnd = 1;
  move.MoveSteps = steps;
  chip.CdMotorMove(copy.get(), &move);
  chip.CdWaitScanEnd(15000);
}

u8 CFitApi::GetMotorCurrent(u16 dpi) {
  if (source < 1 || source > 3) return 3;
  if (!usb2) return dpi >= 600 ? 0 : 3;
  if (source == 1) return dpi >= 1200 ? 0 : 3;
  return dpi >= 600 ? 0 : 3;
}

u32 CFitApi::SetMotorCurrent(_RTS8822REGISTER* reg, u8 level) {
  u32 st = chip.CdRegRead(reg, 0xE954, 2);
  if (st != kStatusOk) return st;
  u8& r = reg->at(0xE954);
  // The level sits in bits 4 and 5: level 3 gives 0x30, and a level outside 1 to 3 gives 0.
  r = u8((r & ~0x30) | ((level >= 1 && level <= 3 ? level : 0) << 4));
  return chip.CdRegWrite(reg, 0xE954, 2);
}

}  // namespace velkdriver
