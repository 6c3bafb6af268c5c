// Device plug-ins and IEEE 1284 device-ID text: the interface device plug-ins
// implement, the base they derive from, and the exported functions that read
// device IDs. Device IDs come from devices: they are untrusted text, held in
// std::string, never in fixed buffers. Key tests fold ASCII case only.
#pragma once
#include <cstdint>
#include <functional>

#include "ADMCoreBase.h"

class ADMCoreModelInfo;
class IDMDevice;

// Whoever drives a device object; long device operations poll it.
class DM_EXPORT IDMDeviceHandler {
 public:
  virtual ~IDMDeviceHandler();
  virtual bool isCanceledForDevice(const IDMDevice* device) = 0;
};

// The interface of device plug-ins. The plug-in's class registers the
// initialiser "initFromInfo:withHandler:" as a DMDeviceInitializer.
class DM_EXPORT IDMDevice : public Object {
 public:
  // info: a copy of the service's container; handler: may be null.
  virtual Value retrieveParameters(const Value& parameters, const Ref<IDMDeviceHandler>& handler) = 0;
  virtual OptString newRetrievedDeviceIDWithTimeout(double seconds) = 0;
  virtual bool isReachable() = 0;
};
using DMDeviceInitializer = std::function<Ref<IDMDevice>(const Value& info, const Ref<IDMDeviceHandler>& handler)>;
DM_EXPORT extern const std::string kDMDeviceInitSelector;  // "initFromInfo:withHandler:"

// Base of device plug-ins: empty retrieval, and vendor, model, name and serial
// number read from the device ID the subclass retrieves. One device object is
// used by one thread at a time, so the fields fill without a lock.
class DM_EXPORT ADMDeviceBase : public IDMDevice {
 public:
  ADMDeviceBase() = default;
  ~ADMDeviceBase() override;
  // Null for a null (none) information dictionary; the base keeps neither
  // argument.
  static Ref<ADMDeviceBase> initFromInfo(const Value& info, const Ref<IDMDeviceHandler>& handler);
  Value retrieveParameters(const Value& parameters, const Ref<IDMDeviceHandler>& handler) override;
  OptString newRetrievedDeviceIDWithTimeout(double seconds) override;
  // Asks with the distant future as the time-out.
  bool isReachable() override;
  // A failed retrieval is not remembered: the next call asks again.
  OptString cachedDeviceID();
  // Made for the current _model on first use; does not compute _model.
  std::shared_ptr<ADMCoreModelInfo> modelInfo();
  // Keys: "MANUFACTURER:"/"MFG:", "MODEL:"/"MDL:", "DESCRIPTION:"/"DES:",
  // "SERN:"/"SN:". The primary keys are the long forms here, unlike
  // ParseDeviceStatusCFString; both orders are kept as they stand. name falls
  // back to the current _model (not computed), which is then kept.
  OptString vendor();
  OptString model();
  OptString name();
  OptString serialNumber();
  // "zk" or "zorvan-keltor", ignoring case. A policy check on the device's
  // own word, never a security decision.
  static bool validateVendorName(const OptString& name);
  std::string className() const override { return "ADMDeviceBase"; }

 protected:
  std::shared_ptr<ADMCoreModelInfo> _modelInfo;
  OptString _deviceID;
  OptString _name;
  OptString _vendor;
  OptString _model;
  OptString _serialNumber;

 private:
  OptString fieldFromID(OptString& field, const char* key, const char* alternative);
};

// A range of bytes in a UTF-8 text; location -1 and length 0 for none.
struct DMRange {
  int64_t location;
  int64_t length;
};
constexpr DMRange kDMNotFound{-1, 0};

// 1 when the channel is listed in the first "BD:" field; numbers are read at
// full width, so 65537 matches no channel.
DM_EXPORT int CheckBiDiChannelExists(const char* deviceID, uint16_t channel);
// Out-strings come from malloc and are freed by the caller.
DM_EXPORT int ParseDeviceStatusString(const char* deviceID, char** model, char** manufacturer, char** description);
DM_EXPORT bool ParseDeviceStatusCFString(const OptString& deviceID, OptString* model, OptString* manufacturer,
                                         OptString* description);
DM_EXPORT OptString DeviceIDCreateValueList(const OptString& deviceID, const OptString& key,
                                            const OptString& alternativeKey);
// The range, in the candidate text, of the first match of a device value.
DM_EXPORT DMRange DeviceIDSupportedValue(const OptString& candidates, const OptString& deviceID, const OptString& key,
                                         const OptString& alternativeKey);
// Drops leading blanks of the range and ends it before the delimiter.
DM_EXPORT DMRange DelimitSubstring(std::string_view text, std::string_view delimiter, DMRange range,
                                   bool caseInsensitive);
