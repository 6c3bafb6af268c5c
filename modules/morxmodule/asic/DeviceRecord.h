// Model identification, the engine's message table, the property records
// exchanged between the engine and the Asic layer, and the 384-byte device
// data record that the engine keeps in the controller's buffer memory to
// carry calibration results across sessions while the scanner stays powered.
#pragma once

#include <cstddef>

#include "WinTypes.h"
#include "ZKVendor.h"

namespace morx {

#pragma pack(push, 1)
struct HardwareIdRow {
  WORD vendorId;
  WORD productId;
  char hardwareId[20];  // codename, "/GL/", CCD maker
  char modelNumber[5];
  BYTE buttons;
};
#pragma pack(pop)
static_assert(sizeof(HardwareIdRow) == 30);

// The maker's USB vendor id, shared by every model row. It is this suite's
// own value, not a registered one.
inline constexpr WORD kMakerVendorId = kZKUsbVendorId;

inline constexpr int kModelCount = 4;
extern const HardwareIdRow cHardwareID[kModelCount];

inline constexpr int kErrorMessageCount = 26;
inline constexpr int kErrorMessageSize = 70;
extern const char cErrorMessage[kErrorMessageCount][kErrorMessageSize];

// Model index whose ids match, or -1. The engine leaves its model at 3 on no
// match, which the caller does.
INT FindHardwareModel(WORD vendorId, WORD productId);

// Device property record (28 bytes on the original 32-bit layout); the
// scratch pointer makes it a plain struct here, never copied as bytes.
struct DeviceProperty {
  DWORD deviceHandle = 0;
  BYTE* scratch = nullptr;
  float glassWidth = 0;   // inches
  float glassLength = 0;  // inches
  WORD opticalResolution = 0;
  WORD motorResolution = 0;
  float stepTime = 0;     // carriage step time, ms
  BYTE aspChipSet = 0;
  BYTE sensorModel = 0;   // written back: 2 Sony CCD, 3 Toshiba CCD
  BYTE model = 0;
  BYTE reserved = 0;
};
inline constexpr BYTE kDevicePropertySize = 28;

// Controller property record, byte-exact.
#pragma pack(push, 1)
struct AsicProperty {
  char name[8];
  WORD value;
  WORD vendorId;
  WORD productId;
  BYTE connection;  // 1 full speed, 2 high speed
  BYTE byte15;
  DWORD word16;
  DWORD word20;
  DWORD capabilities;
};
#pragma pack(pop)
static_assert(sizeof(AsicProperty) == 28);

// Fills a device property record from the model tables for model index m.
void BuildDeviceProperty(INT model, BYTE sensorModel, BYTE* scratch, DeviceProperty* out);

// The device data record. Every field sits at its natural alignment, so the
// struct has the byte layout of the record without packing.
struct DeviceDataRecord {
  DWORD checksum;           // 0: sum of bytes 4..379
  char signature[20];       // 4
  char version[12];         // 24
  DWORD timingMode;         // 36
  DWORD scanCount;          // 40: 0 = unknown, take it from NVRAM
  BYTE resetPending;        // 44
  BYTE xpaSelected;         // 45
  BYTE instantWarmup;       // 46
  BYTE lumenDone;           // 47
  BYTE xpaLumenDone;        // 48
  BYTE lampPwm[2];          // 49: flatbed, transparency
  BYTE refMarkDone;         // 51
  BYTE lightBoxDone;        // 52
  BYTE reserved53;
  WORD flatbedOrigin[2];    // 54
  WORD xpaOrigin[2];        // 58
  WORD templateLine;        // 62
  WORD lightBoxLine;        // 64
  BYTE reserved66[2];
  float flatbedMargin;      // 68, inches
  WORD lampReference[4];    // 72: stable flatbed, stable XPA, steady flatbed, steady XPA (x 100)
  WORD calibratedModes[3];  // 80: flatbed grey, flatbed colour or preview, transparency
  BYTE clamp[12][3];        // 86
  WORD offsetColour[12][3]; // 122
  BYTE gainColour[12][3];   // 194
  WORD offsetXpa[12][3];    // 230
  BYTE gainXpa[12][3];      // 302
  WORD offsetGrey[12];      // 338
  BYTE gainGrey[12];        // 362
  WORD defaultOffset[3];    // 374: 4095 = not yet decided
  BYTE reserved380[4];      // outside the check sum
};
static_assert(sizeof(DeviceDataRecord) == 384);
static_assert(offsetof(DeviceDataRecord, version) == 24 && offsetof(DeviceDataRecord, resetPending) == 44 &&
              offsetof(DeviceDataRecord, flatbedOrigin) == 54 && offsetof(DeviceDataRecord, flatbedMargin) == 68 &&
              offsetof(DeviceDataRecord, calibratedModes) == 80 && offsetof(DeviceDataRecord, clamp) == 86 &&
              offsetof(DeviceDataRecord, offsetColour) == 122 && offsetof(DeviceDataRecord, gainColour) == 194 &&
              offsetof(DeviceDataRecord, offsetXpa) == 230 && offsetof(DeviceDataRecord, gainXpa) == 302 &&
              offsetof(DeviceDataRecord, offsetGrey) == 338 && offsetof(DeviceDataRecord, gainGrey) == 362 &&
              offsetof(DeviceDataRecord, defaultOffset) == 374 && offsetof(DeviceDataRecord, reserved380) == 380);

inline constexpr DWORD kRecordSize = 384;
inline constexpr WORD kUndecidedOffset = 4095;
enum : int { kModesGrey = 0, kModesColour = 1, kModesXpa = 2 };

DWORD RecordChecksum(const BYTE* record);  // 384 bytes
void UpdateRecordChecksum(DeviceDataRecord* record);
bool RecordChecksumValid(const DeviceDataRecord& record);
// Valid: the version field is the driver's and the check sum is right.
bool RecordValid(const DeviceDataRecord& record);

// "[MM/DD/YY-HH:MM:SS]" from the clock: 19 characters and the zero.
void MakeSignature(char out[20]);

// A new record: zeros, the signature, the driver version and the values a
// new record starts with; the lamp codes are the model's pair for the
// CCD-changed flag. The check sum is computed.
void BuildNewRecord(DeviceDataRecord* record, INT model, bool ccdChanged, WORD templateLine, WORD lightBoxLine,
                    const char* signature);

// The model's configuration from the built-in tables.
struct DeviceConfig {
  BYTE aspChipSet = 0;
  BYTE sensorModel = 0;
  DWORD sensorType = 0;
  DWORD lightType = 0;
  BYTE buttonCount = 0;
  DWORD resMaskX = 0, resMaskY = 0;
  BYTE lampPwm[2] = {};
  WORD flatbedOrigin[2] = {};
  WORD xpaOrigin[2] = {};
  WORD templateLine = 0;
  WORD lightBoxLine = 0;
};
DeviceConfig ComputeDeviceConfig(INT model, bool ccdChanged);

// Carriage travel of a model in motor steps: glass length plus its y offset.
DWORD CarriageTravel(INT model);

// round(v) as the engine does it: add 0.5 and truncate.
inline DWORD RoundHalfUp(double v) { return v <= 0 ? 0 : static_cast<DWORD>(v + 0.5); }

}  // namespace morx
