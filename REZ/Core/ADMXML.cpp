/*
 * Builds, searches, compares and copies the in-memory XML tree, and reads elements as text,
 * numbers, bytes, dates, lists or maps. Nodes made by the ADMXMLMake functions are joined with
 * addElement, which keeps the child list, the element count and the identifier index in step.
 * Attribute lookups try that index first and then scan the children. cachedValue derives a value
 * from the count and index on first read and keeps it in the user slot, so a subtree must be
 * complete before its value is read. The factory loads a parser's plug-in before it creates the
 * parser by class name.
 */
#include "ADMXML.h"

#include <algorithm>
#include <mutex>

#include "ADMFoundationExtensions.h"
#include "ADMPlugInManager.h"
#include "zkclass.h"
#include "zktext.h"

ADMInfoValue::~ADMInfoValue() = default;

float DMLeadingFloat(const std::string& text) {
  // The leading decimal number, as a scanner reads a float; 0 without one.
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t digits = 0;
  while (isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (s[i] == '.') {
    ++i;
    while (isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0.0f;
  // The exponent is taken only when a digit follows it: "2e3x" gives 2000, while "2em" stops
  // before the e and gives 2.
  if (s[i] == 'e' || s[i] == 'E') {
    size_t j = i + 1;
    if (s[j] == '+' || s[j] == '-') ++j;
    if (isdigit(static_cast<unsigned char>(s[j]))) {
      while (isdigit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  // strtof sees only the scanned prefix, because on the full text it would also accept forms such
  // as hexadecimal: "0x10" is cut to "0" here.
  return strtof(std::string(s, i).c_str(), nullptr);
}

// ---- node ----
bool ADMXMLNodeImp::isLeaf() const {
  // A lone character-data child does not make a leaf; only a text child does.
  return _children.empty() || (_children.size() == 1 && _children[0]->kind() == kADMXMLTextKind);
}

void ADMXMLNodeImp::removeChildAtIndex(size_t index) {
  if (index < _children.size()) _children.erase(_children.begin() + static_cast<std::ptrdiff_t>(index));
}

// Appends without counting or indexing. Children that element lookups and values depend on go
// through addElement.
void ADMXMLNodeImp::addChild(const std::shared_ptr<ADMXMLNodeImp>& child) {
  if (child) _children.push_back(child);
}

void ADMXMLNodeImp::removeChildren() { _children.clear(); }

// Appends deep copies of the children, so `to` must start without any. copy() is virtual, which
// lets each child keep its own class.
void ADMXMLNodeImp::copyInto(ADMXMLNodeImp& to) const {
  to._name = _name;
  to._userInfo = _userInfo;
  for (auto& c : _children) to._children.push_back(c->copy());
  to._content = _content;
  to._kind = _kind;
}

std::shared_ptr<ADMXMLNodeImp> ADMXMLNodeImp::copy() const {
  auto n = std::make_shared<ADMXMLNodeImp>();
  copyInto(*n);
  return n;
}

bool ADMXMLNodeImp::nodeIsACopyOf(const ADMXMLNodeImp& o) const {
  // A node is not a copy of itself. As children are compared the same way, two trees that share a
  // child object are not copies of each other either.
  if (&o == this) return false;
  if (_name != o._name || _kind != o._kind || !(_content == o._content)) return false;
  if (_children.size() != o._children.size()) return false;
  for (size_t i = 0; i < _children.size(); ++i)
    if (!_children[i]->isACopyOf(o._children[i])) return false;
  return true;
}

bool ADMXMLNodeImp::isACopyOf(const std::shared_ptr<Object>& other) const {
  auto o = std::dynamic_pointer_cast<ADMXMLNodeImp>(other);
  return o && nodeIsACopyOf(*o);
}

// ---- element ----
namespace {
// No attributes and an empty dictionary count as equal; identifierNamed also gives both the same
// identifier.
bool attributesEqual(const Value& a, const Value& b) {
  bool ea = !a.isDict() || a.count() == 0, eb = !b.isDict() || b.count() == 0;
  if (ea || eb) return ea && eb;
  return a == b;
}
}  // namespace

std::string ADMXMLElementImp::identifierNamed(const std::string& name, const Value& attributes) {
  std::string id = name;
  if (!attributes.isDict() || attributes.count() == 0) return id;
  std::vector<const std::pair<std::string, Value>*> attrs;
  for (auto& e : attributes.dic()->entries()) attrs.push_back(&e);
  // Sorting by key without regard to case makes the identifier independent of the order in which
  // the attributes were written. The stable sort keeps keys that differ only in case in their map
  // order.
  std::stable_sort(attrs.begin(), attrs.end(), [](auto* a, auto* b) {
    return zk::ns::text::compareNoCase(a->first, b->first) < 0;
  });
  for (auto* a : attrs) id += a->first + a->second.description();
  return id;
}

std::string ADMXMLElementImp::identifierNamed(const std::string& name, const std::string& value,
                                              const std::string& attribute) {
  // The attribute goes before the value, unlike in the parameter list, to follow the layout of the
  // dictionary form: ("item", "7", "id") gives "itemid7".
  return name + attribute + value;
}

std::string ADMXMLElementImp::identifier() const {
  std::string id = _name.value_or("");
  if (_attributes.isDict())
    for (auto& [k, v] : _attributes.dic()->entries()) id += k + v.description();
  return id;
}

// Computed once and then kept, so name and attributes must be final before the first call, which
// addElement makes when the element joins its parent.
const std::string& ADMXMLElementImp::elementIdentifier() {
  if (!_identifier) _identifier = identifierNamed(_name.value_or(""), _attributes);
  return *_identifier;
}

std::vector<ADMXMLElementRef> ADMXMLElementImp::elementsNamed(const std::string& name) const {
  std::vector<ADMXMLElementRef> out;
  for (auto& c : _children)
    if (c->nodeName() == name)
      if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) out.push_back(e);
  return out;
}

ADMXMLElementRef ADMXMLElementImp::elementNamed(const std::string& name) const {
  for (auto& c : _children)
    if (c->nodeName() == name)
      if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) return e;
  return nullptr;
}

ADMXMLElementRef ADMXMLElementImp::elementNamedWithAttributes(const std::string& name, const Value& attributes) const {
  // Identifiers have no separator, so an index hit is checked before it is
  // trusted: it must carry that name and exactly those attributes.
  auto it = _elementCache.find(identifierNamed(name, attributes));
  if (it != _elementCache.end() && it->second->nodeName() == name &&
      attributesEqual(it->second->attributes(), attributes))
    return it->second;
  // The scan is looser than the index: extra attributes on the element are allowed, and without a
  // dictionary the name alone decides. An exact match in the index therefore wins over an earlier
  // child that merely contains the attributes.
  for (auto& e : elementsNamed(name))
    if (!attributes.isDict() || containsObjectsFromDictionary(e->attributes(), attributes)) return e;
  return nullptr;
}

ADMXMLElementRef ADMXMLElementImp::elementNamedWithAttributeValue(const std::string& name, const std::string& value,
                                                                  const std::string& attribute) const {
  auto matches = [&](const ADMXMLElementRef& e) {
    Value v = e->attributes().get(attribute);
    return v.isString() && v.str() == value;
  };
  // The key can only fit an element whose sole attribute is this one. Elements with further
  // attributes are found by the scan below.
  auto it = _elementCache.find(identifierNamed(name, value, attribute));
  if (it != _elementCache.end() && it->second->nodeName() == name && matches(it->second)) return it->second;
  for (auto& e : elementsNamed(name))
    if (matches(e)) return e;
  return nullptr;
}

void ADMXMLElementImp::addElement(const std::shared_ptr<ADMXMLNodeImp>& node) {
  if (!node) return;
  _children.push_back(node);
  if (node->kind() == kADMXMLElementKind) {
    ++_elementsCount;
    // Siblings with the same identifier share one entry and the last one added wins, so the index
    // size is the number of distinct identifiers. isArray and isMatrix rely on this.
    if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(node)) _elementCache[e->elementIdentifier()] = e;
  } else if (node->kind() == kADMXMLTextKind) {
    // With several text children, the content is that of the last one.
    _content = node->content();
  }
}

void ADMXMLElementImp::removeChildren() {
  _children.clear();
  _content = Value();
}

void ADMXMLElementImp::removeAllElements() {
  removeChildren();
  _elementsCount = 0;
  _elementCache.clear();
}

// Two or more elements, all with one identifier: three plain `a` children give count 3 and index
// size 1. A single child element is not an array but a matrix.
bool ADMXMLElementImp::isArray() const { return _elementsCount > 1 && _elementCache.size() == 1; }

// All identifiers differ: `a`, `b` give 2 and 2. With `a`, `a`, `b` the count is 3 and the index
// size 2, so the element is neither matrix nor array and has no value.
bool ADMXMLElementImp::isMatrix() const { return !isLeaf() && _elementCache.size() == _elementsCount; }

std::shared_ptr<ADMXMLNodeImp> ADMXMLElementImp::copy() const {
  auto e = std::make_shared<ADMXMLElementImp>();
  copyInto(*e);
  e->_attributes = _attributes;
  e->_identifier = _identifier;
  e->_elementsCount = _elementsCount;
  // The index is rebuilt from the copied children; taking over the original's entries would make
  // lookups on the copy return nodes of the original tree.
  for (auto& c : e->_children) {
    if (c->kind() == kADMXMLElementKind) {
      if (auto ce = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) e->_elementCache[ce->elementIdentifier()] = ce;
    } else if (c->kind() == kADMXMLTextKind) {
      e->_content = c->content();
    }
  }
  return e;
}

namespace {
void clearValues(ADMXMLNodeImp& n) {
  n.setUserInfo(Value());
  for (auto& c : n.children()) clearValues(*c);
}
}  // namespace

// The index entry keeps the key of `old`, so `replacement` should have the same name and
// attributes to be found through it. It must not be null, since lookups dereference the entries.
void ADMXMLElementImp::replaceChild(const ADMXMLElementRef& old, const ADMXMLElementRef& replacement) {
  for (auto& c : _children)
    if (c == old) c = replacement;
  for (auto& [id, e] : _elementCache)
    if (e == old) e = replacement;
}

ADMXMLElementRef ADMXMLElementImp::copyForMerge() const {
  auto e = std::static_pointer_cast<ADMXMLElementImp>(copy());
  // copy() carries the cached values along. They are emptied through the whole subtree because
  // merging changes children, and a filled slot would keep answering with the old value.
  clearValues(*e);
  return e;
}

bool ADMXMLElementImp::isACopyOf(const std::shared_ptr<Object>& other) const {
  auto o = std::dynamic_pointer_cast<ADMXMLElementImp>(other);
  if (!o || o.get() == this) return false;
  // Comparing may fill the value slots of both trees, hence the const_cast. Concurrent readers
  // need fillValueCaches to have run first.
  const Value& mine = const_cast<ADMXMLElementImp*>(this)->cachedValue();
  const Value& theirs = o->cachedValue();
  if (!(mine == theirs)) return false;
  if (!attributesEqual(_attributes, o->_attributes) && !(_attributes.isNone() && o->_attributes.isNone()))
    return false;
  return nodeIsACopyOf(*o);
}

std::string ADMXMLElementImp::description() const {
  using zk::ns::format;
  if (_kind == kADMXMLCDataKind) return format("%@ %p <![CDATA[%@]]>\n", className(), static_cast<const void*>(this), _content);
  std::string s = format("%@ %p <%@", className(), static_cast<const void*>(this), _name ? Value(*_name) : Value());
  if (_attributes.isDict())
    for (auto& [k, v] : _attributes.dic()->entries()) s += format(" %@=%@", k, v);
  s += ">";
  // Only text nodes print their content. An element's content repeats that of its text child,
  // which is printed with the children.
  if (_kind == kADMXMLTextKind && !_content.isNone()) s += _content.description();
  if (!_children.empty()) {
    s += "\n";
    for (auto& c : _children) s += c->description();
  }
  return s + format("</%@>\n", _name ? Value(*_name) : Value());
}

// ---- information node ----
const Value& ADMXMLElementImp::cachedValue() {
  static const Value kNone{};
  if (!_userInfo.isNone()) return _userInfo;
  if (isLeaf()) {
    if (_kind == kADMXMLTextKind) {
      _userInfo = _content;
      return _userInfo;
    }
    if (_children.size() == 1 && _children[0]->kind() == kADMXMLTextKind) {
      _userInfo = _children[0]->content();
      return _userInfo;
    }
    return kNone;
  }
  if (isArray()) {
    Value list = Value::array();
    // Children without a value are left out, so list positions can differ from child positions:
    // `a` holding 1, an empty `a` and `a` holding 3 give a list of two.
    for (auto& c : _children)
      if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c); e && e->kind() == kADMXMLElementKind)
        if (const Value& v = e->cachedValue(); !v.isNone()) list.push(v);
    _userInfo = list;
    return _userInfo;
  }
  if (isMatrix()) {
    Value map = Value::dict();
    for (auto& c : _children)
      if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c); e && e->kind() == kADMXMLElementKind) {
        const Value& v = e->cachedValue();
        // Unlike in a list, an empty child stays, with an empty string, so that its key remains
        // visible. The key includes the child's attributes, not just its name.
        map.set(e->elementIdentifier(), v.isNone() ? Value("") : v);
      }
    _userInfo = map;
    return _userInfo;
  }
  return kNone;
}

Value ADMXMLElementImp::value() { return cachedValue().deepCopy(); }

void ADMXMLElementImp::fillValueCaches() {
  // Every child is visited here because cachedValue does not descend into an element that is
  // neither array nor matrix.
  for (auto& c : _children)
    if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) e->fillValueCaches();
  cachedValue();
}

OptString ADMXMLElementImp::stringValue() {
  if (!isLeaf()) return std::nullopt;
  const Value& v = cachedValue();
  // An element without any child has no value and so gives no string, rather than an empty one.
  return v.isString() ? OptString(v.str()) : std::nullopt;
}

Value ADMXMLElementImp::numberValue() {
  OptString s = stringValue();
  // Text without a leading number gives 0; none is returned only when there is no text at all.
  return s ? Value::float32(DMLeadingFloat(*s)) : Value();
}

std::optional<Bytes> ADMXMLElementImp::dataValue() {
  OptString s = stringValue();
  if (!s) return std::nullopt;
  // The text's own bytes are the fallback, used only when decoding yields nothing.
  if (auto d = dataDecodedWithBase64(*s)) return d;
  return Bytes(s->begin(), s->end());
}

std::optional<zk::ns::Date> ADMXMLElementImp::dateValue() {
  OptString s = stringValue();
  return s ? zk::ns::parseDateText(*s) : std::nullopt;
}

ADMInfoList ADMXMLElementImp::allInfos() {
  ADMInfoList out;
  for (auto& c : _children)
    if (c->kind() == kADMXMLElementKind)
      if (auto e = std::dynamic_pointer_cast<ADMXMLElementImp>(c)) out.push_back(e);
  return out;
}

ADMInfoRef ADMXMLElementImp::infoNamed(const std::string& name) { return elementNamed(name); }

ADMInfoRef ADMXMLElementImp::infoNamedAtIndex(const OptString& name, size_t index) {
  size_t i = 0;
  for (auto& c : _children) {
    // The index counts matching elements only. For children `a`, `b`, `a`, name `a` with index 1
    // gives the third child, and a null name with index 1 gives `b`.
    if (c->kind() != kADMXMLElementKind || (name && c->nodeName() != *name)) continue;
    if (i++ == index) return std::dynamic_pointer_cast<ADMXMLElementImp>(c);
  }
  return nullptr;
}

ADMInfoRef ADMXMLElementImp::infoNamedWithProperties(const std::string& name, const Value& properties) {
  return elementNamedWithAttributes(name, properties);
}

ADMInfoRef ADMXMLElementImp::infoNamedWithPropertyValue(const std::string& name, const std::string& value,
                                                        const std::string& property) {
  return elementNamedWithAttributeValue(name, value, property);
}

// ---- tree building for the parser plug-ins ----
ADMXMLElementRef ADMXMLMakeElement(const std::string& name, const Value& attributes) {
  auto e = ADMXMLElementImp::make(name);
  e->setKind(kADMXMLElementKind);
  if (attributes.isDict() && attributes.count() > 0) e->setAttributes(attributes);
  return e;
}

ADMXMLElementRef ADMXMLMakeText(const std::string& text) {
  // Empty text also gives null. addElement ignores null, so the result can be passed to it
  // unchecked.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  auto e = ADMXMLElementImp::make();
  e->setKind(kADMXMLTextKind);
  e->setContent(Value(text));
  return e;
}

// Blank sections are kept, unlike blank text. addElement neither counts such a node nor takes its
// content into the parent.
ADMXMLElementRef ADMXMLMakeCData(const std::string& text) {
  auto e = ADMXMLElementImp::make();
  e->setKind(kADMXMLCDataKind);
  e->setContent(Value(text));
  return e;
}

// ---- factory ----
namespace {
zk::ns::ClassRegistrar g_factoryClass(zk::ns::ClassInfo{"ADMXMLParserFactory", "", nullptr, {},
                                                        {"defaultParser", "libXMLParser", "CFXMLParser", "parserNamed:"},
                                                        {"defaultFactory"}, {}, ""});
}

Ref<ADMXMLParserFactory> ADMXMLParserFactory::defaultFactory() {
  static Ref<ADMXMLParserFactory> f = std::make_shared<ADMXMLParserFactory>();
  return f;
}

// Callers must expect null: when the plug-in does not load, when the class is not registered or
// has no init function, and when the created object is not an ADMXMLParser. Only the first case is
// logged.
Ref<ADMXMLParser> ADMXMLParserFactory::parserNamed(const std::string& name) {
  Value criteria = Value::dict();
  criteria.set(kDMPlugInClasses, name);
  if (ADMPlugInManager::sharedManager()->loadPlugInForClass("ADMXMLParserFactory", criteria)) {
    const zk::ns::ClassInfo* c = zk::ns::ClassRegistry::lookup(name);
    if (!c || !c->init) return nullptr;
    return std::dynamic_pointer_cast<ADMXMLParser>(c->init());
  }
  DM_LOG("debug", "XMLParser: not found plug-in with '%@' implementation.", name);
  return nullptr;
}
