/*
 * Tests the XML element tree and the two parser plug-ins that build it. The tree tests make
 * elements by hand and check how children are classified, looked up, copied and turned into
 * values. The parser tests load both plug-ins through the factory, feed them the same bytes and
 * compare the resulting trees as strings. A document has to give equal trees from both parsers or
 * be refused by both with an error text.
 */
#include <gtest/gtest.h>

#include "ADMXML.h"
#include "core_fixture.h"

namespace {
// An empty Value stands for no attributes.
ADMXMLElementRef el(const std::string& name, Value attrs = Value()) { return ADMXMLMakeElement(name, attrs); }
// The text is a child node of its own, so such an element has one child and still counts as a
// leaf.
ADMXMLElementRef withText(const std::string& name, const std::string& text, Value attrs = Value()) {
  auto e = el(name, attrs);
  e->addElement(ADMXMLMakeText(text));
  return e;
}
// The parent's name is fixed; the tests depend only on the children and their order.
ADMXMLElementRef parent(std::initializer_list<ADMXMLElementRef> kids) {
  auto p = el("p");
  for (auto& k : kids) p->addElement(k);
  return p;
}
}  // namespace

// Children that all share one name make an array, and children whose names all differ make a
// matrix. A mix such as a, a, b is neither, and so is an element without child elements.
TEST(CoreXMLTree, ArraysMatricesAndLeaves) {
  struct Case {
    ADMXMLElementRef node;
    bool array, matrix;
  } cases[] = {
      {parent({el("item"), el("item"), el("item")}), true, false},
      {parent({el("a"), el("b"), el("c")}), false, true},
      {parent({el("a"), el("a"), el("b")}), false, false},
      {el("leaf"), false, false},
      {withText("leaf", "x"), false, false},
      {parent({el("only")}), false, true},  // kept: a one-element list is a matrix
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.node->isArray(), c.array) << c.node->description();
    EXPECT_EQ(c.node->isMatrix(), c.matrix) << c.node->description();
  }
  auto fresh = el("new");
  EXPECT_TRUE(fresh->children().empty());
  EXPECT_TRUE(fresh->isLeaf());
}

TEST(CoreXMLTree, LookupsThroughTheIndex) {
  auto p = parent({el("entry", Value::dict({{"id", "1"}})), el("entry", Value::dict({{"id", "2"}}))});
  auto second = std::dynamic_pointer_cast<ADMXMLElementImp>(p->children()[1]);
  // The arguments are the element name, the attribute's value and then its name.
  EXPECT_EQ(p->elementNamedWithAttributeValue("entry", "2", "id"), second);
  EXPECT_EQ(p->elementNamedWithAttributes("entry", Value::dict({{"id", "2"}})), second);
  // A lookup by name alone finds elements that carry attributes too, and gives the first of
  // several.
  EXPECT_EQ(p->elementNamed("entry"), p->children()[0]);
  EXPECT_EQ(p->elementsNamed("entry").size(), 2u);
  EXPECT_EQ(p->elementNamed("none"), nullptr);
  EXPECT_EQ(p->elementNamedWithAttributeValue("entry", "3", "id"), nullptr);
  // The identifier is the name followed by each attribute's name and value, sorted by name with
  // capitals first: x, then A1, then b2, although b was given first.
  EXPECT_EQ(el("x", Value::dict({{"b", "2"}, {"A", "1"}}))->elementIdentifier(), "xA1b2");
}

TEST(CoreXMLTree, IdentifierCollisionsNeverAnswerAnotherElement) {
  // "entryid" + "1" and "entry" + "id1": one identifier, two elements.
  auto p = parent({el("entryid1"), el("entry", Value::dict({{"id", "1"}}))});
  p->addElement(el("entryid1"));  // the index now names this one for "entryid1"
  // The entry must still be found although its identifier, "entryid1", is shared with an element
  // added before it and one added after it.
  auto entry = std::dynamic_pointer_cast<ADMXMLElementImp>(p->children()[1]);
  EXPECT_EQ(p->elementNamedWithAttributeValue("entry", "1", "id"), entry);
  EXPECT_EQ(p->elementNamedWithAttributes("entry", Value::dict({{"id", "1"}})), entry);
  // The same collision with the entry first, so that neither order of insertion may decide the
  // answer.
  auto q = parent({el("entry", Value::dict({{"id", "1"}})), el("entryid1")});
  EXPECT_EQ(q->elementNamedWithAttributeValue("entry", "1", "id"), q->children()[0]);
  EXPECT_EQ(q->elementNamedWithAttributes("entry", Value::dict({{"id", "1"}})), q->children()[0]);
}

TEST(CoreXMLTree, RemovalCopyAndCopyComparison) {
  auto p = parent({withText("a", "1"), withText("b", "2")});
  // An index past the end is ignored: both children stay.
  p->removeChildAtIndex(5);
  EXPECT_EQ(p->children().size(), 2u);
  p->removeChildAtIndex(0);
  EXPECT_EQ(p->children().size(), 1u);
  EXPECT_EQ(p->elementsCount(), 2u);  // kept: the count and index are not updated
  auto q = parent({withText("x", "1"), withText("y", "2", Value::dict({{"k", "v"}}))});
  auto c = std::static_pointer_cast<ADMXMLElementImp>(q->copy());
  EXPECT_TRUE(c->isACopyOf(q));
  // An element does not count as a copy of itself, even though its content is the same.
  EXPECT_FALSE(q->isACopyOf(q));
  EXPECT_EQ(c->elementNamed("y")->attributes(), Value::dict({{"k", "v"}}));
  // One extra child in the copy is enough to end the match.
  c->addElement(el("z"));
  EXPECT_FALSE(c->isACopyOf(q));
}

// An array gives the list of its children's values, a matrix a dictionary keyed by the children's
// names.
TEST(CoreXMLTree, ValuesOfListsAndRecords) {
  auto list = parent({withText("item", "a"), withText("item", "b"), withText("item", "c")});
  EXPECT_EQ(list->value(), Value::array({"a", "b", "c"}));
  auto rec = parent({withText("x", "1"), withText("y", "2")});
  EXPECT_EQ(rec->value(), Value::dict({{"x", "1"}, {"y", "2"}}));
  // The number is read from the start of the text and the unit after it is ignored.
  EXPECT_FLOAT_EQ(static_cast<float>(withText("n", "12.5kg")->numberValue().toDouble()), 12.5f);
  // "YWJj" is Base64 for abc. The next text, "a b", is not valid Base64 and gives its own bytes
  // instead.
  EXPECT_EQ(withText("d", "YWJj")->dataValue(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(withText("d", "a b")->dataValue(), (Bytes{'a', ' ', 'b'}));
  // An element whose children are elements has no text of its own to return.
  EXPECT_FALSE(rec->stringValue());
  EXPECT_TRUE(withText("t", "2009-03-15 14:03:07 +0000")->dateValue().has_value());
  std::string d = rec->description();
  EXPECT_NE(d.find("<p>\n"), std::string::npos);
  EXPECT_NE(d.find("</x>\n"), std::string::npos);
}

namespace {
class CoreXMLParsers : public ::testing::Test {
 protected:
  void SetUp() override { world.installParsers(); }
  coretest::CoreWorld world;
};

// Writes a node as kind:name=content, then its attributes if it is an element, then its children
// in brackets by the same rule. Two trees with equal strings agree in node kinds, names, text,
// attributes and order.
std::string shape(const ADMXMLNodeImp& n) {
  std::string s = std::to_string(n.kind()) + ":" + n.nodeName().value_or("") + "=" + n.content().description();
  if (auto e = dynamic_cast<const ADMXMLElementImp*>(&n)) s += e->attributes().description();
  s += "[";
  for (auto& c : n.children()) s += shape(*c) + ",";
  return s + "]";
}
}  // namespace

TEST_F(CoreXMLParsers, BothPlugInsLoadAsBundlesAndBuildTheSameTree) {
  auto factory = ADMXMLParserFactory::defaultFactory();
  auto lib = factory->libXMLParser();
  auto cf = factory->CFXMLParser();
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(lib->className(), "ADMLibXMLParserImp");
  EXPECT_EQ(factory->defaultParser()->className(), "ADMLibXMLParserImp");
  // The first document mixes a comment, a processing instruction, CDATA, an entity and text around
  // a child element. The second has no declaration, single quotes and CRLF line ends, which XML
  // requires a parser to turn into plain newlines.
  const char* corpus[] = {
      "<?xml version=\"1.0\"?>\n<Model>\n  <Information>\n    <VendorName>ZK</VendorName>\n  </Information>\n"
      "  <!-- comment -->\n  <?pi data?>\n  <List><item> a </item><item>b&amp;c</item></List>\n"
      "  <Raw><![CDATA[<x>]]></Raw>\n  <Attr name=\"n\" type=\"t\">text<b/>tail</Attr>\n</Model>\n",
      "<r a='1'>\r\n\t<e/>\r\n</r>",
  };
  for (const char* doc : corpus) {
    // The range stops before the terminating NUL, which is not a character XML allows.
    Bytes b(doc, doc + strlen(doc));
    std::string e1, e2;
    auto t1 = lib->parseData(b, &e1);
    auto t2 = cf->parseData(b, &e2);
    ASSERT_NE(t1, nullptr) << e1;
    ASSERT_NE(t2, nullptr) << e2;
    EXPECT_EQ(shape(*t1), shape(*t2));
  }
  Bytes doc(corpus[0], corpus[0] + strlen(corpus[0]));
  // The error argument may be null when the caller does not want the text.
  auto t = lib->parseData(doc, nullptr);
  // White-space-only text is dropped, other text kept as it is.
  EXPECT_EQ(t->elementNamed("Information")->children().size(), 1u);
  // The spaces around the a are kept and &amp; has become a plain ampersand.
  EXPECT_EQ(t->elementNamed("List")->value(), Value::array({" a ", "b&c"}));
  EXPECT_EQ(t->elementNamed("Raw")->children()[0]->kind(), kADMXMLCDataKind);
  // Attr holds "text", then an empty element, then "tail"; its content is the last piece of text,
  // not both joined.
  EXPECT_EQ(t->elementNamed("Attr")->content(), Value("tail"));
}

TEST_F(CoreXMLParsers, HostileDocumentsAreRefused) {
  auto factory = ADMXMLParserFactory::defaultFactory();
  // 200 nested elements are well formed, so this document can only be refused for its depth.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<a>";
  for (int i = 0; i < 200; ++i) deep += "</a>";
  // In turn: an entity that reads a file, entities that expand other entities, an external DTD, an
  // element left open, an empty document and the deep one.
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;</r>",
      "<!DOCTYPE r SYSTEM \"http://example.invalid/x.dtd\"><r/>",
      "<r><unclosed></r>",
      "",
      deep,
  };
  for (auto parser : {factory->libXMLParser(), factory->CFXMLParser()}) {
    ASSERT_NE(parser, nullptr);
    for (const std::string& d : docs) {
      std::string err;
      // A refusal is a null tree together with an error text; both are required of both parsers.
      EXPECT_EQ(parser->parseData(Bytes(d.begin(), d.end()), &err), nullptr) << parser->className() << ": " << d;
      EXPECT_FALSE(err.empty());
    }
  }
}

// Both plug-ins must agree on every document: the same tree, or both
// refuse. A model file read by one and refused (or read otherwise) by the
// other would answer differently depending on which plug-in is installed.
TEST_F(CoreXMLParsers, BothPlugInsAgreeOnEveryDocument) {
  struct Case {
    const char* doc;
    bool wellFormed;
  };
  // ED A0 80 would encode U+D800, a surrogate, which UTF-8 does not allow. Among the accepted
  // documents, &#65;&#x42; is "AB" written once in decimal and once in hexadecimal, and the tab
  // and newline inside an attribute value test that both parsers normalise white space alike.
  const Case cases[] = {
      {"<a/><b/>", false},                             // two root elements
      {"<r/>text after", false},                       // text after the root
      {"<r>&undefined;</r>", false},                   // an entity never declared
      {"<r>fish & chips</r>", false},                  // a bare ampersand
      {"<r a='1' a='2'/>", false},                     // a duplicate attribute
      {"<r a='x<y'/>", false},                         // '<' inside an attribute value
      {"<r>\xC3\x28</r>", false},                    // invalid UTF-8
      {"<r>\xED\xA0\x80</r>", false},               // an encoded surrogate
      {"<r><a></b></r>", false},                       // mismatched end tag
      {"text before<r/>", false},                      // text before the root
      {"<r>&#0;</r>", false},                          // a character XML does not allow
      {"<1r/>", false},                                // a name may not start with a digit
      {"<r xmlns:z='urn:z'><z:item z:attr='v'>t</z:item></r>", true},
      {"<r xmlns='urn:d' b='2' xmlns:q='urn:q' a='1'><q:i/></r>", true},
      {"<r>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;</r>", true},
      {"<r>a<!--c-->b<?p x?>c</r>", true},
      {"<?xml version='1.0' encoding='UTF-8'?><r>\xC3\xA9</r>", true},
      {"<r a=' x\ty\nz '> <![CDATA[ ]]> </r>", true},
      {"<!-- before --><r/><!-- after -->\n", true},
  };
  auto factory = ADMXMLParserFactory::defaultFactory();
  auto lib = factory->libXMLParser();
  auto cf = factory->CFXMLParser();
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(cf, nullptr);
  auto unescape = [](const char* s) {
    std::string out;
    for (; *s; ++s) {
      if (s[0] == '\\' && s[1] == 'x') {
        out += static_cast<char>(std::stoi(std::string(s + 2, 2), nullptr, 16));
        s += 3;
      } else if (s[0] == '\\' && s[1] == 't') {
        out += '\t', ++s;
      } else if (s[0] == '\\' && s[1] == 'n') {
        out += '\n', ++s;
      } else {
        out += *s;
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    const std::string doc = unescape(c.doc);
    std::string e1, e2;
    auto t1 = lib->parseData(Bytes(doc.begin(), doc.end()), &e1);
    auto t2 = cf->parseData(Bytes(doc.begin(), doc.end()), &e2);
    // Each parser is held to the expected answer on its own, so two parsers that are wrong in the
    // same way still fail.
    EXPECT_EQ(t1 != nullptr, c.wellFormed) << "libxml2: " << c.doc << " " << e1;
    EXPECT_EQ(t2 != nullptr, c.wellFormed) << "expat: " << c.doc << " " << e2;
    // The trees can only be compared when both exist; a missing one has already been reported by
    // the checks above.
    if (t1 && t2) {
      EXPECT_EQ(shape(*t1), shape(*t2)) << c.doc;
    }
    if (!c.wellFormed) {
      EXPECT_FALSE(e1.empty() || e2.empty()) << c.doc;
    }
  }
  // Qualified names as written, namespace declarations kept as attributes.
  const std::string ns = "<r xmlns:z='urn:z'><z:item z:attr='v'>t</z:item></r>";
  for (auto parser : {lib, cf}) {
    auto t = parser->parseData(Bytes(ns.begin(), ns.end()), nullptr);
    ASSERT_NE(t, nullptr) << parser->className();
    // The declaration is the only attribute of the root, under its written name "xmlns:z".
    EXPECT_EQ(t->attributes().description(), Value::dict({{"xmlns:z", Value("urn:z")}}).description());
    ASSERT_NE(t->elementNamed("z:item"), nullptr) << parser->className();
    EXPECT_EQ(t->elementNamed("z:item")->attributes().description(),
              Value::dict({{"z:attr", Value("v")}}).description());
  }
}

TEST_F(CoreXMLParsers, UnknownParserClassGivesNone) {
  // An unknown class name gives null, not the default parser.
  EXPECT_EQ(ADMXMLParserFactory::defaultFactory()->parserNamed("ADMNoSuchParserImp"), nullptr);
}
