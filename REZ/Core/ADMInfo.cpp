/*
 * Turns property-list and XML info files into trees of nodes, each file completed from the one its
 * Parent entry names. A handler builds its tree on the first call of info, under a lock shared by
 * all handlers, and keeps the result; the parent is fetched through the shared manager, whose
 * handler answers with its own info. In a merge the child's own values win and missing entries are
 * taken from the parent as shared objects, so a finished tree must not be changed.
 */
#include "ADMInfo.h"

#include <unordered_set>

#include "ADMFoundationExtensions.h"
#include "ADMModelDatabase.h"
#include "zkplistio.h"
#include "zktext.h"

const std::string kDMParentNameKey = "Parent";
const std::string kDMRemoveKey = "removedKeys";

// ---- property-list nodes ----
std::shared_ptr<ADMPlistInfoElement> ADMPlistInfoElement::plistInfoWithName(const OptString& name, const Value& info) {
  return std::make_shared<ADMPlistInfoElement>(name, info);
}

// At most one flag is set from the value's kind, and the accessors go by it; a kind not listed
// leaves 0, for which they answer nothing.
ADMPlistInfoElement::ADMPlistInfoElement(OptString name, Value info) : _name(std::move(name)), _info(std::move(info)) {
  switch (_info.kind()) {
    case Value::Kind::Dict: _flags = isDictionary; break;
    case Value::Kind::Array: _flags = isArray; break;
    case Value::Kind::String: _flags = isString; break;
    case Value::Kind::Number: _flags = isNumber; break;
    case Value::Kind::Data: _flags = isData; break;
    case Value::Kind::Date: _flags = isDate; break;
    default: _flags = 0; break;
  }
}

OptString ADMPlistInfoElement::stringValue() {
  if (_flags & isString) return _info.str();
  if (_flags & isDate) return zk::ns::dateText(_info.dateValue());
  return std::nullopt;
}

Value ADMPlistInfoElement::numberValue() {
  if (_flags & isNumber) return _info;
  if (_flags & isString) return Value::float32(DMLeadingFloat(_info.str()));
  return {};
}

std::optional<Bytes> ADMPlistInfoElement::dataValue() {
  if (_flags & isData) return _info.bytes();
  if (_flags & isDictionary) {
    auto xml = zk::ns::plist::write(_info);
    if (xml) return Bytes(xml->begin(), xml->end());
  }
  return std::nullopt;
}

std::optional<zk::ns::Date> ADMPlistInfoElement::dateValue() {
  if (_flags & isDate) return _info.dateValue();
  if (_flags & isString) return zk::ns::parseDateText(_info.str());
  return std::nullopt;
}

ADMInfoList ADMPlistInfoElement::allInfos() {
  std::lock_guard<std::mutex> g(_listLock);
  // Built once and kept, so later calls give the same child nodes, while infoNamed makes a new
  // node on each call.
  if (!_listBuilt) {
    _listBuilt = true;
    if (_flags & isDictionary) {
      for (auto& [k, v] : _info.dic()->entries()) _infoList.push_back(plistInfoWithName(k, v));
    } else if (_flags & isArray) {
      for (auto& v : _info.arr()->items) _infoList.push_back(plistInfoWithName(std::nullopt, v));
    }
  }
  return _infoList;
}

ADMInfoList ADMPlistInfoElement::infoForPath(const std::string& path) {
  ADMInfoRef node;
  for (const std::string& step : zk::ns::text::split(path, '/')) {
    // The first step starts from this node and later ones from the node found before: a/b asks
    // this for a, then a for b. Array items have no names, so a path cannot pass through an array.
    node = node ? node->infoNamed(step) : infoNamed(step);
    if (!node) return {};
  }
  if (!node) return {};
  return {node};
}

ADMInfoRef ADMPlistInfoElement::infoNamed(const std::string& name) {
  if (!(_flags & isDictionary)) return nullptr;
  const Value* v = _info.dic()->find(name);
  return v ? plistInfoWithName(name, *v) : nullptr;
}

ADMInfoRef ADMPlistInfoElement::infoNamedAtIndex(const OptString& name, size_t index) {
  if ((_flags & isDictionary) && name) return infoNamed(*name);
  if (_flags & isArray) {
    if (index >= _info.count()) return nullptr;
    return plistInfoWithName(std::nullopt, _info.at(index));
  }
  return nullptr;
}

std::string ADMPlistInfoElement::description() const {
  return zk::ns::format("<%@: %p> name: %@, info: %p", className(), static_cast<const void*>(this), _name ? Value(*_name) : Value(),
                        static_cast<const void*>(&_info));
}

// ---- building along the "Parent" chain ----
namespace {
// One recursive lock for all building, and the handlers the calling thread is
// building now: a parent found among them counts as not found, so a file
// naming itself or a cycle of files neither hangs nor recurses without end.
std::recursive_mutex& buildLock() {
  static std::recursive_mutex m;
  return m;
}
thread_local std::unordered_set<const void*> t_building;
constexpr size_t kMaxChain = 32;

struct Building {
  const void* self;
  bool entered;
  // entered stays false if the handler is in the set already or 32 are being built. The destructor
  // then erases nothing, since an entry already there belongs to an outer call.
  explicit Building(const void* s) : self(s), entered(false) {
    if (t_building.size() < kMaxChain && t_building.insert(s).second) entered = true;
  }
  ~Building() {
    if (entered) t_building.erase(self);
  }
};

ADMInfoRef parentInfo(const std::string& table, const Value& parentName) {
  if (!parentName.isString()) return nullptr;
  auto handler = ADMPrivateModelInfoManager::sharedManager()->modelInfoHandlerForFile(parentName.str(), table);
  if (!handler) return nullptr;
  return handler->info();  // null when the parent is being built by this thread
}
}  // namespace

// Completes the child in place. Child {a:1, c:{x:1}} and parent {a:2, b:3, c:{x:9, y:4}} give
// {a:1, b:3, c:{x:1, y:4}}.
void DMMergePlistDictionaries(const Value& child, const Value& parent) {
  if (!child.isDict() || !parent.isDict()) return;
  for (auto& [key, pv] : parent.dic()->entries()) {
    Value* cv = child.dic()->find(key);
    if (!cv) {
      child.set(key, pv);  // the parent's object itself, shared
    } else if (cv->isDict() && pv.isDict()) {
      DMMergePlistDictionaries(*cv, pv);
    }
  }
  // Done after the copying, so that a child can drop what it inherits: naming b in the list takes
  // the parent's b out again. The list itself is removed too.
  Value removed = child.get(kDMRemoveKey);
  if (!removed.isNone()) {
    if (removed.isArray())
      for (auto& k : removed.arr()->items)
        if (k.isString()) child.dic()->remove(k.str());
    child.dic()->remove(kDMRemoveKey);
  }
}

ADMInfoRef ADMPlistModelInfoHandler::info() {
  std::lock_guard<std::recursive_mutex> g(buildLock());
  if (_built) return _info;
  Building guard(this);
  // A handler being built already has _built set and answers its still empty _info above, so this
  // refuses only when the chain is full. _built stays false then, and a later call can build the
  // file.
  if (!guard.entered) return nullptr;
  _built = true;
  std::string_view text(reinterpret_cast<const char*>(_data.data()), _data.size());
  Value root = zk::ns::plist::read(text, nullptr, zk::ns::plist::Limits{4u << 20, 64});
  if (root.isDict() && root.dic()->contains(kDMParentNameKey)) {
    if (ADMInfoRef p = parentInfo(_table, root.get(kDMParentNameKey))) {
      // A property-list parent gives its own objects, shared into the child
      // (trees are read-only once built); any other gives its value.
      auto plistParent = std::dynamic_pointer_cast<ADMPlistInfoElement>(p);
      Value pv = plistParent ? plistParent->wrapped() : p->value();
      if (pv.isDict()) DMMergePlistDictionaries(root, pv);
    }
  }
  _info = ADMPlistInfoElement::plistInfoWithName(std::nullopt, root);
  return _info;
}

// ---- XML merge ----
namespace {
struct Owned {
  std::unordered_set<const void*> nodes;
  void addTree(const std::shared_ptr<ADMXMLNodeImp>& n) {
    nodes.insert(n.get());
    for (auto& c : n->children()) addTree(c);
  }
  bool has(const void* n) const { return nodes.count(n) != 0; }
};

bool overrides(const ADMXMLElementRef& e) {
  Value v = e->attributes().get("override");
  return v.isString() && v.str() == "true";
}

// Children are added without looking for counterparts, and not at all if the target's override
// attribute is exactly true.
void appendChildren(const ADMXMLElementRef& from, const ADMXMLElementRef& target) {
  if (overrides(target)) return;
  for (auto& c : from->children()) target->addElement(c);
}

// A counterpart that another tree owns is copied into the child first, so a
// merge never changes the parent's nodes (which its other heirs share).
ADMXMLElementRef ownCounterpart(const ADMXMLElementRef& holder, const ADMXMLElementRef& counterpart, Owned& own) {
  // A parent's node gets into the child's tree when it is added for want of a counterpart. A
  // second parent element with the same name and attributes can then match that shared node, which
  // must be copied before it takes more children.
  if (own.has(counterpart.get())) return counterpart;
  ADMXMLElementRef copy = counterpart->copyForMerge();
  holder->replaceChild(counterpart, copy);
  own.addTree(copy);
  return copy;
}

void mergeInto(const ADMXMLElementRef& child, const ADMXMLElementRef& parent, Owned& own) {
  if (overrides(child)) return;
  for (auto& pc : parent->children()) {
    auto pe = std::dynamic_pointer_cast<ADMXMLElementImp>(pc);
    if (!pe || !pe->nodeName()) {
      child->addElement(pc);
      continue;
    }
    ADMXMLElementRef cp = child->elementNamedWithAttributes(*pe->nodeName(), pe->attributes());
    if (!cp) {
      child->addElement(pe);
      continue;
    }
    if (pe->isLeaf()) continue;  // the child's value wins
    cp = ownCounterpart(child, cp, own);
    if (!cp->isMatrix()) appendChildren(pe, cp);
    else if (pe->isMatrix()) mergeInto(cp, pe, own);
    else appendChildren(pe, cp);
  }
}
}  // namespace

void ADMXMLModelInfoHandler::mergeRoots(const ADMXMLElementRef& root, const ADMXMLElementRef& parentRoot) {
  Owned own;
  // Must come before any merging, while each node under root is still the child's own.
  own.addTree(root);
  if (!parentRoot->isMatrix()) appendChildren(parentRoot, root);
  else if (root->isMatrix()) mergeInto(root, parentRoot, own);
  else appendChildren(parentRoot, root);
}

ADMInfoRef ADMXMLModelInfoHandler::info() {
  std::lock_guard<std::recursive_mutex> g(buildLock());
  // False once a build was tried, so a file that failed to parse keeps answering null and is not
  // parsed again; the same test answers a nested call for a file being built.
  if (!_haveData) return _info;
  Building guard(this);
  if (!guard.entered) return nullptr;
  _haveData = false;
  Bytes data = std::move(_data);
  _data.clear();
  auto parser = ADMXMLParserFactory::defaultFactory()->defaultParser();
  if (!parser) return nullptr;
  std::string error;
  ADMXMLElementRef root = parser->parseData(data, &error);
  if (!root) return nullptr;
  if (auto parentNode = root->elementNamed(kDMParentNameKey)) {
    // Only an XML parent can be merged; for any other kind the cast gives null and the child stays
    // as parsed.
    if (auto p = std::dynamic_pointer_cast<ADMXMLElementImp>(parentInfo(_table, parentNode->value())))
      mergeRoots(root, p);
  }
  // Follows the merge, so the inherited elements are in the tree when it runs.
  root->fillValueCaches();
  _info = root;
  return _info;
}
