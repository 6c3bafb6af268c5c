// Device URIs: the parser, creation of a service info from a URI, and the
// URI each accepted one's components regenerate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ADMServiceInfo.h"
#include "ADMServiceURI.h"
#include "zksystem.h"
#include "zkurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string uri(reinterpret_cast<const char*>(data), size);
  auto parser = ADMServiceURIParser::initWithURI(uri);
  bool ok = parser->parse();
  Value parts = parser->components();
  if (ok) {
    // Accepted text is text: no NUL or control character reaches a value.
    for (const char* key : {"vendorName", "modelName", "deviceName"})
      if (Value v = parts.get(key); v.isString() && zk::ns::url::hasControlCharacters(v.str())) abort();
    if (!parts.get("connectionType").isString()) abort();
  }
  auto info = ADMServiceInfoImp::initWithURI(uri, kScannerDeviceClass);
  if (ok != (info != nullptr)) abort();
  if (!ok) return 0;
  for (uint32_t version : {0x1030u, 0x1060u}) {
    zk::ns::sys::setVersion(version);
    Value entries = parts.copy();
    auto again = ADMServiceInfoImp::initWithSpec(entries);
    if (OptString regenerated = again->uri()) {
      auto back = ADMServiceURIParser::initWithURI(*regenerated);
      (void)back->parse();
    }
  }
  (void)info->hash();
  (void)info->dataRepresentation();
  return 0;
}
