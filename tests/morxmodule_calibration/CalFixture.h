// A calibration engine for model 3 (Toshiba CCD, type-3 AFE) over the
// scripted optical fake, on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "OpticalFake.h"
#include "ToolkitCalibration.h"
#include "zkclock.h"

namespace morx::test {

class CalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    fake = std::make_unique<OpticalFake>(3);
    cal = std::make_unique<ToolkitCalibration>(*fake);
    cal->m_nModel = 3;
    cal->m_nSensorModel = 3;
    cal->m_nAspChipSet = 3;
    cal->m_byLampPWM[0] = 72;
    cal->m_byLampPWM[1] = 200;
    cal->m_wResX = cal->m_wResY = 600;
    cal->DecideTimingMode();
    // A new record: lamp references 300.00.
    for (DWORD off : {kRecLampStable, kRecLampStable + 2, kRecLampSteady, kRecLampSteady + 2})
      fake->SetRecordWord(off, 30000);
  }
  void LightFlatbed(BYTE pwm = 255) {
    fake->SwitchLampPower(0, 1);
    fake->SetLampLuminance(pwm);
  }
  std::unique_ptr<OpticalFake> fake;
  std::unique_ptr<ToolkitCalibration> cal;
};

}  // namespace morx::test
