// Calibration entry points the scan start calls, until the calibration
// passes are built: the flow leaves the front end and the shading tables as
// the start prepared them and reports success, the reference search finds
// nothing (the start then keeps the profile's fixed reference). The strip
// position is read from the calibration profile as the flow will.
#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

int CFitApi::GetCalibPos(u8 src, u16& x, u16& y) {
  const char* group = src == 1 ? "CalibReflective" : src == 2 ? "CalibTransparent" : "CalibNegativeFilm";
  x = u16(GetInitializeData(group, "WStripXPos", 0, "FitCalibrate.ini"));
  y = u16(GetInitializeData(group, "WStripYPos", 0, "FitCalibrate.ini"));
  return 1;
}

}  // namespace velkdriver
