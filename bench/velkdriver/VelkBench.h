// What both velkdriver benchmarks hand the driver: the profile names the
// profile choice gives the chip layer, and the simulated controller with its
// handlers timed.
#pragma once

#include <string>

#include "FitApi.h"
#include "TimedDevice.h"
#include "zksim_rts8822.h"

namespace velkbench {

struct Names {
  std::string main = "s_RtIniFile.ini", timings, curves;
  velkdriver::_INI_FILE file{};
  Names() {
    for (int i = 1; i <= 12; ++i) timings += "s_Timing" + std::to_string(i) + ".ini" + '\0';
    for (int i = 1; i <= 8; ++i) curves += "MotorCurve" + std::to_string(i) + ".ini" + '\0';
    file.MainProfileName = main.data();
    file.TimingFileNames = timings.data();
    file.MotorCurveFileNames = curves.data();
  }
};

using TimedDevice = zkbench::TimedDevice<zksim::rts8822::Rts8822Device>;

}  // namespace velkbench
