// Calibration entry points the scan start calls, until the calibration
// passes are built: the flow leaves the front end and the shading tables as
// the start prepared them and reports success, the reference search finds
// nothing (the start then keeps the profile's fixed reference). The front
// end comes back at its reset values. The strip position is read from the
// calibration profile as the flow will.
#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

namespace {
void resetFrontEnd(_AFE_INFO& afe) {
  for (int c = 0; c < 3; ++c) {
    afe.EvenOffset1[c] = afe.OddOffset1[c] = 256;
    afe.EvenOffset2[c] = afe.OddOffset2[c] = 0;
    afe.PGAGain[c] = 0;
    afe.Gain1[c] = afe.Gain2[c] = 4;
  }
}
}  // namespace

u32 CFitApi::CalibrateScanner(SCAN_PARAMETER*, const _RTS8822REGISTER&, _SCAN_IMAGE_INFO*, _CAL_INFO* cal, u16) {
  resetFrontEnd(afeInfo);
  if (cal) cal->afe = afeInfo;
  return 0;
}

u32 CFitApi::TMA_CalibrateScanner(SCAN_PARAMETER*, const _RTS8822REGISTER&, _SCAN_IMAGE_INFO*, _CAL_INFO* cal,
                                  u16) {
  resetFrontEnd(afeInfo);
  if (cal) cal->afe = afeInfo;
  return 0;
}

int CFitApi::GetCalibPos(u8 src, u16& x, u16& y) {
  const char* group = src == 1 ? "CalibReflective" : src == 2 ? "CalibTransparent" : "CalibNegativeFilm";
  x = u16(GetInitializeData(group, "WStripXPos", 0, "FitCalibrate.ini"));
  y = u16(GetInitializeData(group, "WStripYPos", 0, "FitCalibrate.ini"));
  return 1;
}

int CFitApi::FindRefPosition(SCAN_PARAMETER*, _RTS8822REGISTER*, u16, u16, int) { return 0; }

}  // namespace velkdriver
