// The calibration strip position of a source, read from the calibration
// profile; the start moves the carriage there before calibrating.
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
