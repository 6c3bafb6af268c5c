// The device-identification steps of the engine's bring-up: the property
// records exchanged with the Asic layer, the match against the hardware-id
// table, and the model's configuration with the CCD-changed flag.
#pragma once

#include "Asic.h"

namespace morx {

struct DeviceIdentity {
  INT model = 0;                // index into cHardwareID; 3 when nothing matched
  char hardwareId[20] = {};
  WORD vendorId = 0, productId = 0;
  BYTE connection = 0;          // 1 full speed, 2 high speed
  BYTE sensorModel = 0;         // the CCD the scanner reported (2 Sony, 3 Toshiba)
  bool ccdChanged = false;      // the reported CCD differs from the model's
  DeviceConfig config;          // valid after a match
  DeviceProperty property{};    // the last record passed
};

// Fills the device property record of `model` and passes it; the CCD the
// scanner reports comes back. ccdChanged compares it with `sensorModel`.
void PassDeviceProperty(Asic& asic, INT model, BYTE sensorModel, BYTE* scratch, DeviceIdentity* id);

// Steps 1 to 3 of the bring-up: 0 a supported model matched and is
// configured, 1 no match (the identity then names model 3).
INT IdentifyDevice(Asic& asic, BYTE* scratch, DeviceIdentity* id);

}  // namespace morx
