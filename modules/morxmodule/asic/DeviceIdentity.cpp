#include "DeviceIdentity.h"

#include <cstring>

#include "ModelTables.h"

namespace morx {

void PassDeviceProperty(Asic& asic, INT model, BYTE sensorModel, BYTE* scratch, DeviceIdentity* id) {
  if (!id) return;
  BuildDeviceProperty(model, sensorModel, scratch, &id->property);
  BYTE size = 0;
  asic.LogDeviceProperty(&size, &id->property);
  id->ccdChanged = id->property.sensorModel != sensorModel;
  id->sensorModel = id->property.sensorModel;
}

INT IdentifyDevice(Asic& asic, BYTE* scratch, DeviceIdentity* id) {
  if (!id) return 1;
  // 1. Before identification the record describes model 0.
  PassDeviceProperty(asic, 0, id->sensorModel, scratch, id);
  // 2.
  AsicProperty p{};
  BYTE size = 0;
  asic.GetAsicProperty(&size, &p);
  id->vendorId = p.vendorId;
  id->productId = p.productId;
  id->connection = p.connection;
  // 3. Rows in order; the last one tried stays when none matches.
  INT matched = -1;
  for (INT m = 0; m < kModelCount && matched < 0; ++m) {
    id->model = m;
    std::memcpy(id->hardwareId, cHardwareID[m].hardwareId, sizeof id->hardwareId);
    if (cHardwareID[m].vendorId == id->vendorId && cHardwareID[m].productId == id->productId) matched = m;
  }
  if (matched < 0) return 1;
  // Configuration, then the record again with the model's values; the
  // CCD-changed flag is taken against the model's own sensor.
  const BYTE modelSensor = static_cast<BYTE>(cSensorModel[matched]);
  const bool changed = id->sensorModel != modelSensor;
  id->config = ComputeDeviceConfig(matched, changed);
  PassDeviceProperty(asic, matched, modelSensor, scratch, id);
  id->config = ComputeDeviceConfig(matched, id->ccdChanged);
  return 0;
}

}  // namespace morx
