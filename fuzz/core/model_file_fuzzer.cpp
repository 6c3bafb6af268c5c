// The format recogniser with the decipher path: raw bytes as they would lie in
// a table, deciphered and handed to the handler the recogniser picks.
#include <cstddef>
#include <cstdint>

#include "ADMInfo.h"
#include "ADMModelDatabase.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corefuzz::setUpCore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes raw(data, data + size);
  static ADMSecureData cipher;
  (void)ADMModelInfoHandlerFactory::infoFormatForData(&raw);
  (void)cipher.decryptData(raw, 2);
  // Seeds are plain texts: encipher them first so the decipher path sees them
  // as a table file would hold them.
  auto enc = cipher.encryptData(raw, 0);
  if (!enc) return 0;
  for (const Bytes* input : {&raw, &*enc}) {
    auto plain = cipher.decryptData(*input, 0);
    if (!plain) continue;
    auto handler = ADMModelInfoHandlerFactory::handlerForData(*plain, "Fuzz");
    if (!handler) continue;
    if (ADMInfoRef root = handler->info()) {
      (void)root->value();
      for (const ADMInfoRef& child : root->allInfos()) {
        (void)child->stringValue();
        (void)child->numberValue();
        (void)child->dataValue();
      }
    }
  }
  return 0;
}
