// "ADMCFXMLParserImp": the second XML parser plug-in, over expat. Like the
// default one it refuses every document that is not well-formed XML 1.0, and
// it follows the same tree-building and white-space policy: names are the
// qualified names as written and namespace declarations stay attributes, so
// the two plug-ins give one tree for one document. No document type
// declaration is accepted, so no entity but the five predefined ones (and
// character references) can appear.
#include <expat.h>

#include <memory>
#include <vector>

#include "ADMXML.h"
#include "zkclass.h"

namespace {

// One document's parse: the element stack, the text waiting to become a node,
// and the first reason for refusing.
class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : m_parser(parser) {}

  ADMXMLElementRef root() const { return m_root; }
  const std::string& why() const { return m_why; }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<TreeBuilder*>(self)->start(name, attrs);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<TreeBuilder*>(self)->end(); }
  static void XMLCALL onText(void* self, const XML_Char* s, int len) {
    static_cast<TreeBuilder*>(self)->m_text.append(s, static_cast<size_t>(len));
  }
  static void XMLCALL onCDataStart(void* self) {
    auto* b = static_cast<TreeBuilder*>(self);
    b->flushText();
    b->m_inCData = true;
  }
  static void XMLCALL onCDataEnd(void* self) {
    auto* b = static_cast<TreeBuilder*>(self);
    if (!b->m_stack.empty()) b->m_stack.back()->addElement(ADMXMLMakeCData(b->m_text));
    b->m_text.clear();
    b->m_inCData = false;
  }
  // Comments and processing instructions are dropped, but they end the text
  // before them, as they do in the default parser's tree.
  static void XMLCALL onComment(void* self, const XML_Char*) { static_cast<TreeBuilder*>(self)->flushText(); }
  static void XMLCALL onInstruction(void* self, const XML_Char*, const XML_Char*) {
    static_cast<TreeBuilder*>(self)->flushText();
  }
  static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(self)->refuse("document type declarations are not accepted");
  }
  static int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                      const XML_Char*) {
    return XML_STATUS_ERROR;
  }

 private:
  static bool isNamespaceDeclaration(const std::string& name) {
    return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
  }

  void start(const XML_Char* name, const XML_Char** attrs) {
    flushText();
    if (static_cast<int>(m_stack.size()) + 1 > kADMXMLMaxDepth) return refuse("document nested too deeply");
    // Namespace declarations first, then the other attributes, each in
    // document order: the order the default parser's tree has them in.
    Value attributes = Value::dict();
    for (bool declarations : {true, false}) {
      for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
        if (isNamespaceDeclaration(attrs[i]) == declarations) attributes.set(attrs[i], attrs[i + 1]);
      }
    }
    ADMXMLElementRef e = ADMXMLMakeElement(name, attributes);
    if (m_stack.empty()) {
      m_root = e;
    } else {
      m_stack.back()->addElement(e);
    }
    m_stack.push_back(e);
  }
  void end() {
    flushText();
    if (!m_stack.empty()) m_stack.pop_back();
  }
  void flushText() {
    if (m_inCData || m_text.empty()) return;
    if (!m_stack.empty()) {
      if (auto t = ADMXMLMakeText(m_text)) m_stack.back()->addElement(t);
    }
    m_text.clear();
  }
  void refuse(const char* why) {
    if (m_why.empty()) m_why = why;
    XML_StopParser(m_parser, XML_FALSE);
  }

  XML_Parser m_parser;
  ADMXMLElementRef m_root;
  std::vector<ADMXMLElementRef> m_stack;
  std::string m_text;
  bool m_inCData = false;
  std::string m_why;
};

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
    // No namespace processing: qualified names as written, xmlns as attributes.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) return fail("out of memory");
    XML_Parser p = parser.get();
    TreeBuilder builder(p);
    XML_SetUserData(p, &builder);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p, TreeBuilder::onStart, TreeBuilder::onEnd);
    XML_SetCharacterDataHandler(p, TreeBuilder::onText);
    XML_SetCdataSectionHandler(p, TreeBuilder::onCDataStart, TreeBuilder::onCDataEnd);
    XML_SetCommentHandler(p, TreeBuilder::onComment);
    XML_SetProcessingInstructionHandler(p, TreeBuilder::onInstruction);
    XML_SetStartDoctypeDeclHandler(p, TreeBuilder::onDoctype);
    XML_SetExternalEntityRefHandler(p, TreeBuilder::onExternalEntity);
    const XML_Status status = XML_Parse(p, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                        XML_TRUE);
    if (!builder.why().empty()) return fail(builder.why());
    if (status != XML_STATUS_OK) {
      const char* text = XML_ErrorString(XML_GetErrorCode(p));
      return fail(text ? text : "document does not parse");
    }
    if (!builder.root()) return fail("no root element");
    return builder.root();
  }
};

zk::ns::ClassRegistrar g_class(zk::ns::ClassInfo{"ADMCFXMLParserImp", "ADMXMLParser",
                                                  [] { return Ref<Object>(std::make_shared<ADMCFXMLParserImp>()); },
                                                  {}, {"init", "parseData:errorDescription:"}, {}, {}, ""});

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKXMLParserPlugInVersion() { return 1; }
