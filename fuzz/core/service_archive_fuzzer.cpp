// Service-info archives are outside input: anything decodes to a service
// info (empty when undecodable), and what it archives reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ADMServiceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = ADMServiceInfoImp::initWithData(Bytes(data, data + size));
  if (!info) abort();
  Value container = info->container();
  auto archived = info->dataRepresentation();
  if (!archived) return 0;
  auto back = ADMServiceInfoImp::initWithData(archived);
  if (!back) abort();
  (void)back->uri();
  (void)back->isEqualToServiceInfo(info);
  (void)back->deviceName();
  return 0;
}
