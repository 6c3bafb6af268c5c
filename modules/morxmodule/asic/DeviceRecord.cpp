/*
 * Turns the built-in model tables into the values the engine works with: property records,
 * configuration, carriage travel and fresh data records. Table lengths are in millimetres and
 * become inches or steps by dividing by 25.4 and multiplying by the model's basic resolution. The
 * data record is guarded by a version field and a check sum, so whoever changes a field must
 * update the sum before the record is stored.
 */
#include "DeviceRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "MacFunctions.h"
#include "ModelTables.h"

namespace morx {

// The row position is the model index used with the other model tables, so rows can't be reordered
// alone. Each hardware id has 19 characters, which with the closing zero fills its 20 bytes.
const HardwareIdRow cHardwareID[kModelCount] = {
    {kMakerVendorId, 0x0901, "NUSK----/GL/SONY---", "Fenk", 2},
    {kMakerVendorId, 0x0A01, "LUMPA---/GL/SONY---", "Gosk", 2},
    {kMakerVendorId, 0x1405, "MIVRON--/GL/NEC----", "Harl", 3},
    {kMakerVendorId, 0x1605, "MIRABEX-/GL/TOSHIBA", "Morx", 6},
};

const char cErrorMessage[kErrorMessageCount][kErrorMessageSize] = {
    "None error.",
    "Failed to create file handle to scanner.",
    "The target device model is not supported/exist.",
    "The Asic version ID is not identical to the name of DLL.",
    "Command issue is not acceptable because of error condition.",
    "Incorrect size of parameters structure.",
    "Illegal/invalid scanning parameters.",
    "Make sure the specified scanner is connected.",
    "Make sure the transparency adaptor is placed correctly.",
    "Failed to test the data memory of Asic.",
    "The lamp response/performance is abnormal.",
    "The motor/home-sensor has being malfunction.",
    "Make sure the carriage is unlocked.",
    "The paper couldn't be fed/rejected normally.",
    "Scanning had been terminated unexpectedly!",
    "Make sure the cover is positioned correctly.",
    "Failed to find the home sensor and position the carriage.",
    "The carriage is not in home position, it's maybe locked.",
    "The home sensor position is abnormal, it's too forward.",
    "Failed to find reference mark, use default values.",
    "Failed to optimize the AFE's parameters.",
    "The project file of Kessto is missing.",
    "The initial file of Kessto is missing.",
    "The version of Kessto.reg and Kessto.dll aren't consistent.",
    "Failed to load related asic driver module.",
    "The internal programming problem occurred.",
};

INT FindHardwareModel(WORD vendorId, WORD productId) {
  for (INT m = 0; m < kModelCount; ++m)
    if (cHardwareID[m].vendorId == vendorId && cHardwareID[m].productId == productId) return m;
  return -1;
}

namespace {
// An index outside the table falls back to model 3, so the -1 of FindHardwareModel also lands
// there instead of reading before a table.
INT ValidModel(INT m) { return (m >= 0 && m < kModelCount) ? m : 3; }
}  // namespace

// The whole record is overwritten. The scratch pointer is only stored, so the buffer stays the
// caller's and must outlive the record's use; sensorModel is taken from the caller, not from the
// model's table.
void BuildDeviceProperty(INT model, BYTE sensorModel, BYTE* scratch, DeviceProperty* out) {
  if (!out) return;
  const INT m = ValidModel(model);
  *out = DeviceProperty{};
  out->deviceHandle = 0;
  out->scratch = scratch;
  out->glassWidth = static_cast<float>(cPlatformDimension[m][0] / 25.4);
  out->glassLength = static_cast<float>(cPlatformDimension[m][1] / 25.4);
  out->opticalResolution = static_cast<WORD>(cBasicResolution[m][0]);
  out->motorResolution = static_cast<WORD>(cBasicResolution[m][1]);
  out->stepTime = static_cast<float>(cMotorSteppingTime[m][1]);
  out->aspChipSet = static_cast<BYTE>(cAspChipSet[m]);
  out->sensorModel = sensorModel;
  out->model = static_cast<BYTE>(m);
}

DWORD RecordChecksum(const BYTE* record) {
  DWORD sum = 0;
  if (!record) return 0;
  // The sum skips the check sum itself and the four reserved bytes at the end. At most 376 * 255 =
  // 95880, it can't overflow a DWORD.
  for (DWORD i = 4; i < 380; ++i) sum += record[i];
  return sum;
}

void UpdateRecordChecksum(DeviceDataRecord* record) {
  if (record) record->checksum = RecordChecksum(reinterpret_cast<const BYTE*>(record));
}

bool RecordChecksumValid(const DeviceDataRecord& record) {
  return record.checksum == RecordChecksum(reinterpret_cast<const BYTE*>(&record));
}

bool RecordValid(const DeviceDataRecord& record) {
  // The expected version is padded with zeros to the full field, just as BuildNewRecord writes it,
  // and all 12 bytes are compared. Leftover bytes behind a matching text therefore make the record
  // invalid.
  char expected[sizeof record.version] = {};
  std::memcpy(expected, cDriverVersion, std::min(std::strlen(cDriverVersion), sizeof expected - 1));
  return std::memcmp(record.version, expected, sizeof expected) == 0 && RecordChecksumValid(record);
}

void MakeSignature(char out[20]) {
  char date[9] = {}, time[9] = {};
  _strdate(date);
  _strtime(time);
  std::memset(out, 0, 20);
  // Two brackets, a dash and twice eight characters make 19, so the text and its zero exactly fill
  // the buffer.
  std::snprintf(out, 20, "[%.8s-%.8s]", date, time);
}

void BuildNewRecord(DeviceDataRecord* r, INT model, bool ccdChanged, WORD templateLine, WORD lightBoxLine,
                    const char* signature) {
  if (!r) return;
  const INT m = ValidModel(model);
  // Clearing first gives the two text fields their closing zero, since the copies below stop one
  // byte short of the field.
  std::memset(r, 0, sizeof *r);
  if (signature) std::strncpy(r->signature, signature, sizeof r->signature - 1);
  std::memcpy(r->version, cDriverVersion, std::min(std::strlen(cDriverVersion), sizeof r->version - 1));
  r->lampPwm[0] = cDefaultLampPWMCode[m][ccdChanged ? 1 : 0][0];
  r->lampPwm[1] = cDefaultLampPWMCode[m][ccdChanged ? 1 : 0][1];
  r->templateLine = templateLine;
  r->lightBoxLine = lightBoxLine;
  r->flatbedMargin = 0.24f;
  for (auto& ref : r->lampReference) ref = 30000;
  // Only the first channel gets the undecided mark; the other two stay zero.
  r->defaultOffset[0] = kUndecidedOffset;
  // This has to come last, because any field set afterwards would make the record fail its own
  // check.
  UpdateRecordChecksum(r);
}

// The flatbed origin must be computed before the transparency origin and the light box line, which
// are offsets added to it. Origins are rounded but the two lines are truncated: 8 mm at 600 steps
// per inch is 188.98, which gives 189 as an origin and 188 as a line.
DeviceConfig ComputeDeviceConfig(INT model, bool ccdChanged) {
  const INT m = ValidModel(model);
  DeviceConfig c;
  const double bx = cBasicResolution[m][0], by = cBasicResolution[m][1];
  c.aspChipSet = static_cast<BYTE>(cAspChipSet[m]);
  c.sensorModel = static_cast<BYTE>(cSensorModel[m]);
  c.sensorType = cSensorType[c.sensorModel & 7];
  c.lightType = cLightType[c.sensorModel & 7];
  c.buttonCount = cHardwareID[m].buttons;
  c.resMaskX = cNativeResolution[m][0];
  c.resMaskY = cNativeResolution[m][1];
  c.lampPwm[0] = cDefaultLampPWMCode[m][ccdChanged ? 1 : 0][0];
  c.lampPwm[1] = cDefaultLampPWMCode[m][ccdChanged ? 1 : 0][1];
  c.flatbedOrigin[0] = static_cast<WORD>(RoundHalfUp(cPlatformDimension[m][2] / 25.4 * bx));
  c.flatbedOrigin[1] = static_cast<WORD>(RoundHalfUp(cPlatformDimension[m][3] / 25.4 * by));
  const double t = cTemplateDimension[m][0] / 25.4 * by;
  // The test keeps a negative length away from the cast, since converting a negative double to an
  // unsigned type is undefined.
  c.templateLine = static_cast<WORD>(t > 0 ? static_cast<DWORD>(t) : 0);
  c.xpaOrigin[0] = static_cast<WORD>(c.flatbedOrigin[0] + RoundHalfUp(cTransKitDimension[m][2] / 25.4 * bx));
  c.xpaOrigin[1] = static_cast<WORD>(c.flatbedOrigin[1] + RoundHalfUp(cTransKitDimension[m][3] / 25.4 * by));
  const double lb = cLightBoxDimension[m][0] / 25.4 * by;
  c.lightBoxLine = static_cast<WORD>(c.flatbedOrigin[1] + (lb > 0 ? static_cast<DWORD>(lb) : 0));
  return c;
}

DWORD CarriageTravel(INT model) {
  const INT m = ValidModel(model);
  const double by = cBasicResolution[m][1];
  // Each part is rounded by itself, so the sum can be one above the rounded total: 10.5 and 10.5
  // give 22, not 21.
  return RoundHalfUp(cPlatformDimension[m][1] / 25.4 * by) + RoundHalfUp(cPlatformDimension[m][3] / 25.4 * by);
}

}  // namespace morx
