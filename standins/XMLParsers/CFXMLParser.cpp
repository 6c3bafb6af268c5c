// "ADMCFXMLParserImp": the second XML parser plug-in, over pugixml. It
// follows the same tree-building and white-space policy as the default one.
#include <pugixml.hpp>

#include "ADMXML.h"
#include "zkclass.h"

namespace {

class ADMCFXMLParserImp : public ADMXMLParser {
 public:
  std::string className() const override { return "ADMCFXMLParserImp"; }

  ADMXMLElementRef parseData(const Bytes& data, std::string* error) override {
    auto fail = [&](const std::string& why) -> ADMXMLElementRef {
      if (error) *error = why;
      return nullptr;
    };
    if (data.empty()) return fail("empty document");
    if (data.size() > kADMXMLMaxBytes) return fail("document too large");
    pugi::xml_document doc;
    // All text is kept here; the shared builder applies the white-space policy.
    unsigned opts = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                    pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_declaration;
    pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size(), opts, pugi::encoding_auto);
    if (!r) return fail(r.description());
    pugi::xml_node top;
    for (pugi::xml_node n : doc.children()) {
      if (n.type() == pugi::node_doctype) return fail("document type declarations are not accepted");
      if (n.type() == pugi::node_element && !top) top = n;
    }
    if (!top) return fail("no root element");
    std::string why;
    ADMXMLElementRef root = build(top, 1, why);
    if (!root) return fail(why);
    return root;
  }

 private:
  ADMXMLElementRef build(const pugi::xml_node& node, int depth, std::string& why) {
    if (depth > kADMXMLMaxDepth) {
      why = "document nested too deeply";
      return nullptr;
    }
    Value attrs = Value::dict();
    for (pugi::xml_attribute a : node.attributes()) attrs.set(a.name(), a.value());
    ADMXMLElementRef e = ADMXMLMakeElement(node.name(), attrs);
    for (pugi::xml_node c : node.children()) {
      switch (c.type()) {
        case pugi::node_element: {
          ADMXMLElementRef child = build(c, depth + 1, why);
          if (!child) return nullptr;
          e->addElement(child);
          break;
        }
        case pugi::node_pcdata:
          if (auto t = ADMXMLMakeText(c.value())) e->addElement(t);
          break;
        case pugi::node_cdata:
          e->addElement(ADMXMLMakeCData(c.value()));
          break;
        default:
          break;  // comments and processing instructions are dropped
      }
    }
    return e;
  }
};

zk::ns::ClassRegistrar g_class(zk::ns::ClassInfo{"ADMCFXMLParserImp", "ADMXMLParser",
                                                  [] { return Ref<Object>(std::make_shared<ADMCFXMLParserImp>()); },
                                                  {}, {"init", "parseData:errorDescription:"}, {}, {}, ""});

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKXMLParserPlugInVersion() { return 1; }
