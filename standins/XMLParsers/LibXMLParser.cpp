// "ADMLibXMLParserImp": Core's default XML parser plug-in, over libxml2.
// No network, no DTD loading, no entity substitution, and an external-entity
// loader that refuses everything; documents with a document type
// declaration are refused outright.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

#include "ADMXML.h"
#include "zkclass.h"

namespace {

xmlParserInputPtr refuseEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// The entity loader is a process-wide libxml2 setting, so it goes in once, before the first parse.
// Threads that arrive together wait in call_once until it is in place.
void setUpLibXML() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseEntity);
  });
}

class ADMLibXMLParserImp : public ADMXMLParser {
 public:
  std::string className() const override { return "ADMLibXMLParserImp"; }

  ADMXMLElementRef parseData(const Bytes& data, std::string* error) override {
    setUpLibXML();
    auto fail = [&](const std::string& why) -> ADMXMLElementRef {
      if (error) *error = why;
      return nullptr;
    };
    if (data.empty()) return fail("empty document");
    // Tested before the size is narrowed to int for libxml2.
    if (data.size() > kADMXMLMaxBytes) return fail("document too large");
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return fail("out of memory");
    // No recovery option is passed, so malformed input gives a null document instead of a partial
    // tree. CDATA merging is not asked for either, so those sections arrive as nodes of their own,
    // which build() depends on.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                      nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ADMXMLElementRef root;
    if (!doc) {
      const xmlError* e = xmlCtxtGetLastError(ctxt);
      // The message belongs to the context, so it is copied before the context is freed. The loop
      // then trims the line ends libxml2 puts after its messages.
      std::string why = e && e->message ? e->message : "document does not parse";
      while (!why.empty() && why.back() == '\n') why.pop_back();
      xmlFreeParserCtxt(ctxt);
      return fail(why);
    }
    // A declaration leaves a subset on the document even when it declares nothing, so a bare
    // DOCTYPE is caught here too.
    if (doc->intSubset || doc->extSubset) {
      xmlFreeDoc(doc);
      xmlFreeParserCtxt(ctxt);
      return fail("document type declarations are not accepted");
    }
    std::string why;
    xmlNodePtr top = xmlDocGetRootElement(doc);
    // The root counts as depth 1. build() copies each string it takes, so the result does not
    // depend on the libxml2 document freed just below.
    if (top) root = build(top, 1, why);
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    // build() fills why before it returns null, so an empty why here means there was no root to
    // build.
    if (!root) return fail(why.empty() ? "no root element" : why);
    return root;
  }

 private:
  static std::string text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
  // Prefix "a" and name "b" give "a:b"; a node in a default namespace has no prefix and keeps the
  // bare name.
  static std::string qualified(xmlNsPtr ns, const xmlChar* name) {
    return ns && ns->prefix ? text(ns->prefix) + ":" + text(name) : text(name);
  }

  // Converts one element and, by recursion, everything below it. Null means refusal: the reason is
  // in why, each caller passes the null up, and the partly built elements go with their
  // references.
  ADMXMLElementRef build(xmlNodePtr node, int depth, std::string& why) {
    if (depth > kADMXMLMaxDepth) {
      why = "document nested too deeply";
      return nullptr;
    }
    // Qualified names as written, and namespace declarations kept as the
    // attributes they are in the text, as the other parser plug-in gives
    // them: one document, one tree, whichever plug-in is installed.
    Value attrs = Value::dict();
    // libxml2 keeps declarations apart from the ordinary attributes. They are added first, and the
    // other plug-in sorts its attributes to match this order.
    for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
      attrs.set(ns->prefix ? "xmlns:" + text(ns->prefix) : std::string("xmlns"), text(ns->href));
    }
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
      // The value may be split over several child nodes; this joins them in a new string that must
      // be freed here. An empty value can come back as null, which text() turns into "".
      xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
      attrs.set(qualified(a->ns, a->name), text(v));
      xmlFree(v);
    }
    ADMXMLElementRef e = ADMXMLMakeElement(qualified(node->ns, node->name), attrs);
    for (xmlNodePtr c = node->children; c; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: {
          ADMXMLElementRef child = build(c, depth + 1, why);
          if (!child) return nullptr;
          e->addElement(child);
          break;
        }
        case XML_TEXT_NODE:
          // ADMXMLMakeText may give null for a text, and then no child is added.
          if (auto t = ADMXMLMakeText(text(c->content))) e->addElement(t);
          break;
        case XML_CDATA_SECTION_NODE:
          e->addElement(ADMXMLMakeCData(text(c->content)));
          break;
        case XML_ENTITY_REF_NODE:
          why = "entity references are not accepted";
          return nullptr;
        default:
          break;  // comments and processing instructions are dropped
      }
    }
    return e;
  }
};

zk::ns::ClassRegistrar g_class(zk::ns::ClassInfo{"ADMLibXMLParserImp", "ADMXMLParser",
                                                  [] { return Ref<Object>(std::make_shared<ADMLibXMLParserImp>()); },
                                                  {}, {"init", "parseData:errorDescription:"}, {}, {}, ""});

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKXMLParserPlugInVersion() { return 1; }
