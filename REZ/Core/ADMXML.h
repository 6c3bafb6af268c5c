// Core's in-memory XML document model and the factory of parser plug-ins.
// Nodes are reference counted because merged trees share them.
#pragma once
#include <unordered_map>

#include "ADMInfoProtocol.h"

enum : int32_t { kADMXMLElementKind = 0, kADMXMLTextKind = 1, kADMXMLCDataKind = 4 };

class ADMXMLElementImp;
using ADMXMLElementRef = std::shared_ptr<ADMXMLElementImp>;

class DM_EXPORT ADMXMLNodeImp : public Object {
 public:
  explicit ADMXMLNodeImp(OptString name = std::nullopt) : _name(std::move(name)) { _children.reserve(10); }
  // Empty when there are no children.
  const std::vector<std::shared_ptr<ADMXMLNodeImp>>& children() const { return _children; }
  const OptString& nodeName() const { return _name; }
  int32_t kind() const { return _kind; }
  void setKind(int32_t k) { _kind = k; }
  const Value& content() const { return _content; }
  void setContent(Value c) { _content = std::move(c); }
  const Value& userInfo() const { return _userInfo; }
  void setUserInfo(Value u) { _userInfo = std::move(u); }
  bool isLeaf() const;
  void removeChildAtIndex(size_t index);
  void addChild(const std::shared_ptr<ADMXMLNodeImp>& child);
  virtual void removeChildren();
  virtual std::shared_ptr<ADMXMLNodeImp> copy() const;
  virtual bool isACopyOf(const std::shared_ptr<Object>& other) const;
  std::string className() const override { return "ADMXMLNodeImp"; }

 protected:
  void copyInto(ADMXMLNodeImp& to) const;
  bool nodeIsACopyOf(const ADMXMLNodeImp& other) const;
  OptString _name;
  Value _userInfo;
  std::vector<std::shared_ptr<ADMXMLNodeImp>> _children;
  Value _content;
  int32_t _kind = kADMXMLElementKind;
};

class DM_EXPORT ADMXMLElementImp : public ADMXMLNodeImp, public ADMInfo {
 public:
  explicit ADMXMLElementImp(OptString name = std::nullopt) : ADMXMLNodeImp(std::move(name)) {
    _elementCache.reserve(10);
  }
  static ADMXMLElementRef make(OptString name = std::nullopt) { return std::make_shared<ADMXMLElementImp>(std::move(name)); }

  // Element lookups (empty / null when nothing matches).
  std::vector<ADMXMLElementRef> elementsNamed(const std::string& name) const;
  ADMXMLElementRef elementNamed(const std::string& name) const;
  ADMXMLElementRef elementNamedWithAttributes(const std::string& name, const Value& attributes) const;
  ADMXMLElementRef elementNamedWithAttributeValue(const std::string& name, const std::string& value,
                                                  const std::string& attribute) const;
  Value elementsForXPath(const std::string&) const { return {}; }
  // A dictionary of text to text, or none.
  const Value& attributes() const { return _attributes; }
  void setAttributes(Value a) { _attributes = std::move(a); }
  Value namespaces() const { return {}; }
  OptString stringRepresentation() const { return std::nullopt; }
  void addElement(const std::shared_ptr<ADMXMLNodeImp>& node);
  void removeAllElements();
  void removeChildren() override;
  bool isArray() const;
  bool isMatrix() const;
  uint64_t elementsCount() const { return _elementsCount; }
  std::shared_ptr<ADMXMLNodeImp> copy() const override;
  bool isACopyOf(const std::shared_ptr<Object>& other) const override;
  std::string description() const override;
  std::string className() const override { return "ADMXMLElementImp"; }
  const std::string& elementIdentifier();
  static std::string identifierNamed(const std::string& name, const Value& attributes);
  static std::string identifierNamed(const std::string& name, const std::string& value, const std::string& attribute);
  // Identifier of name and attributes in the attribute map's own order.
  std::string identifier() const;
  // Puts `replacement` where `old` stands, in the children and the index.
  void replaceChild(const ADMXMLElementRef& old, const ADMXMLElementRef& replacement);
  // Copies made for merging start with an empty value slot.
  ADMXMLElementRef copyForMerge() const;

  // ADMInfo (category ADMXMLElementInfoExtension).
  OptString stringValue() override;
  Value numberValue() override;
  std::optional<Bytes> dataValue() override;
  std::optional<zk::ns::Date> dateValue() override;
  // A copy of the cached value, so that callers cannot change the tree.
  Value value() override;
  size_t count() override { return _elementsCount; }
  ADMInfoList allInfos() override;
  ADMInfoList infoForPath(const std::string&) override { return {}; }
  ADMInfoRef infoNamed(const std::string& name) override;
  ADMInfoRef infoNamedAtIndex(const OptString& name, size_t index) override;
  ADMInfoRef infoNamedWithProperties(const std::string& name, const Value& properties) override;
  ADMInfoRef infoNamedWithPropertyValue(const std::string& name, const std::string& value,
                                        const std::string& property) override;
  OptString name() override { return _name; }
  // A copy of the attributes (the element index depends on them).
  Value properties() override { return _attributes.copy(); }

  // Fills every node's cached value, so that a finished tree is never
  // written again by its readers.
  void fillValueCaches();

 private:
  // The value computed once and kept in the user slot; shared, not copied.
  const Value& cachedValue();
  uint64_t _elementsCount = 0;
  Value _attributes;
  OptString _identifier;
  std::unordered_map<std::string, ADMXMLElementRef> _elementCache;
};

// A parser plug-in class.
class DM_EXPORT ADMXMLParser : public Object {
 public:
  // The root element, or null (and a reason) when the document does not parse.
  virtual ADMXMLElementRef parseData(const Bytes& data, std::string* errorDescription) = 0;
};

// Tree building shared by the parser plug-ins, so that both follow one
// white-space policy: a text node made only of XML white space (space, tab,
// CR, LF) is dropped; every other text is kept unchanged (no trimming); a
// character-data section is kept as kind 4. Comments and processing
// instructions are dropped. Documents with a document type declaration are
// refused, and so are documents above kADMXMLMaxBytes or nested deeper than
// kADMXMLMaxDepth.
constexpr size_t kADMXMLMaxBytes = 8u << 20;
constexpr int kADMXMLMaxDepth = 128;
DM_EXPORT ADMXMLElementRef ADMXMLMakeElement(const std::string& name, const Value& attributes);
// Null for white-space-only text.
DM_EXPORT ADMXMLElementRef ADMXMLMakeText(const std::string& text);
DM_EXPORT ADMXMLElementRef ADMXMLMakeCData(const std::string& text);

class DM_EXPORT ADMXMLParserFactory : public Object {
 public:
  static Ref<ADMXMLParserFactory> defaultFactory();
  Ref<ADMXMLParser> defaultParser() { return libXMLParser(); }
  Ref<ADMXMLParser> libXMLParser() { return parserNamed("ADMLibXMLParserImp"); }
  Ref<ADMXMLParser> CFXMLParser() { return parserNamed("ADMCFXMLParserImp"); }
  Ref<ADMXMLParser> parserNamed(const std::string& className);
  std::string className() const override { return "ADMXMLParserFactory"; }
};
