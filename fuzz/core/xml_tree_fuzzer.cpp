// The XML tree builder through each parser plug-in, loaded as a bundle.
#include <cstddef>
#include <cstdint>

#include "ADMXML.h"
#include "fuzz_support.h"

namespace {
Ref<ADMXMLParser> g_parsers[2];

void walk(const ADMXMLElementRef& e, int depth) {
  (void)e->isArray();
  (void)e->isMatrix();
  (void)e->stringValue();
  // Children that are not ADMXMLElementImp fail the cast and are skipped. Each element child is
  // looked up in its parent by its own name and attributes, but the result is not checked.
  for (auto& c : e->children())
    if (auto ce = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) {
      if (ce->nodeName()) (void)e->elementNamedWithAttributes(*ce->nodeName(), ce->attributes());
      // The root is at depth 0, so elements down to depth 64 are walked and deeper ones are not,
      // which bounds the recursion.
      if (depth < 64) walk(ce, depth + 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corefuzz::setUpCore();
  g_parsers[0] = ADMXMLParserFactory::defaultFactory()->libXMLParser();
  g_parsers[1] = ADMXMLParserFactory::defaultFactory()->CFXMLParser();
  if (!g_parsers[0] || !g_parsers[1]) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes doc(data, data + size);
  for (auto& parser : g_parsers) {
    std::string error;
    ADMXMLElementRef root = parser->parseData(doc, &error);
    // One parser refusing the document does not keep the other from trying it.
    if (!root) continue;
    root->fillValueCaches();
    walk(root, 0);
    (void)root->description();
    auto copy = std::static_pointer_cast<ADMXMLElementImp>(root->copy());
    if (!copy->isACopyOf(root)) abort();
  }
  return 0;
}
