// The property-list reader and the information nodes over what it reads.
#include <cstddef>
#include <cstdint>

#include "ADMInfo.h"
#include "zkplistio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A text the reader rejects comes back as none and ends the run, so the steps below see only
  // accepted trees.
  Value v = zk::ns::plist::read(text, nullptr, zk::ns::plist::Limits{1u << 20, 32});
  if (v.isNone()) return 0;
  (void)v.description();
  if (auto again = zk::ns::plist::write(v)) {
    // The re-read names no limits of its own, so those of the first read do not apply to the
    // written form.
    Value back = zk::ns::plist::read(*again);
    if (!(back == v)) abort();  // whatever is written reads back
  }
  auto root = ADMPlistInfoElement::plistInfoWithName(std::nullopt, v);
  for (const ADMInfoRef& child : root->allInfos()) {
    (void)child->stringValue();
    (void)child->numberValue();
    (void)child->dataValue();
    (void)child->dateValue();
    (void)child->count();
  }
  Value copy = v.deepCopy();
  // Merging a dictionary into its own deep copy makes every top-level key meet an existing one.
  if (v.isDict()) DMMergePlistDictionaries(copy, v);
  return 0;
}
