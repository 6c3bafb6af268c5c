// IEEE 1284 device IDs through the five readers and the device base, and
// the USB plug-ins' reply decoders over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ADMDevice.h"
#include "ZKUSBReplies.h"

namespace {
class FixedIDDevice : public ADMDeviceBase {
 public:
  explicit FixedIDDevice(std::string id) : id_(std::move(id)) {}
  OptString newRetrievedDeviceIDWithTimeout(double) override { return id_; }
  std::string id_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string id(reinterpret_cast<const char*>(data), size);
  std::string cstr(id.c_str());  // the C readers stop at the first NUL
  for (uint16_t channel : {0, 1, 7, 65535}) (void)CheckBiDiChannelExists(cstr.c_str(), channel);
  char *model = nullptr, *mfg = nullptr, *des = nullptr;
  if (ParseDeviceStatusString(cstr.c_str(), &model, &mfg, &des) != 1) abort();
  std::free(model);
  std::free(mfg);
  std::free(des);
  OptString m, f, d;
  (void)ParseDeviceStatusCFString(id, &m, &f, &d);
  (void)DeviceIDCreateValueList(id, std::string("MDL:"), std::string("MODEL:"));
  size_t half = size / 2;
  DMRange r = DeviceIDSupportedValue(id.substr(0, half), id.substr(half), std::string("CMD:"),
                                     std::string("COMMAND SET:"));
  if (r.location >= 0 && static_cast<size_t>(r.location + r.length) > half) abort();  // inside the candidates
  FixedIDDevice dev(id);
  (void)dev.vendor();
  (void)dev.model();
  (void)dev.name();
  (void)dev.serialNumber();
  (void)ADMDeviceBase::validateVendorName(id);
  auto text = zkusb::decodeStringDescriptor(data, size);
  auto reply = zkusb::decodeDeviceID(data, size);
  if (reply && reply->size() + 2 > size) abort();  // never more than was received
  (void)text;
  return 0;
}
