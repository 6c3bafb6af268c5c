/*
 * Reads printer device IDs, texts of "KEY:value;" fields, and answers questions about a device
 * from them. One set of functions searches the text for a key without regard to case, while the
 * C-style pair splits it into fields and compares case exactly. Matching of comma-separated lists
 * is built on the same range trimming as the key search. The device base class fetches the ID
 * through a virtual call, caches it and takes vendor, model, serial number and name from it on
 * demand.
 */
#include "ADMDevice.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "ADMModelDatabase.h"
#include "zksystem.h"
#include "zktext.h"

const std::string kDMDeviceInitSelector = "initFromInfo:withHandler:";

IDMDeviceHandler::~IDMDeviceHandler() = default;

namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// First occurrence of needle in hay[from, to), ASCII case folded or exact.
size_t findIn(std::string_view hay, std::string_view needle, size_t from, size_t to, bool fold) {
  // from > to is tested before the subtraction, which would otherwise wrap around to a huge
  // unsigned number.
  if (needle.empty() || to > hay.size() || from > to || to - from < needle.size()) return std::string_view::npos;
  // A match must lie wholly inside the range; one that begins before its end and runs past it does
  // not count.
  for (size_t i = from; i + needle.size() <= to; ++i) {
    size_t k = 0;
    while (k < needle.size() && (fold ? foldAscii(hay[i + k]) == foldAscii(needle[k]) : hay[i + k] == needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The copy comes from malloc, so whoever receives it must release it with free. Null when memory
// runs out.
char* copyC(std::string_view v) {
  char* p = static_cast<char*>(std::malloc(v.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, v.data(), v.size());
  p[v.size()] = '\0';
  return p;
}

}  // namespace

// Narrows a range to its first item: leading spaces are skipped and the end moves back to the
// delimiter. For " A;B" the range {0, 4} becomes {1, 1}. Spaces after the item stay part of it,
// and a negative location comes back unchanged.
DMRange DelimitSubstring(std::string_view s, std::string_view delimiter, DMRange r, bool caseInsensitive) {
  if (r.location < 0) return r;
  int64_t size = static_cast<int64_t>(s.size());
  if (r.location > size) return DMRange{r.location, 0};
  if (r.location + r.length > size) r.length = size - r.location;
  while (r.length > 0 && s[static_cast<size_t>(r.location)] == ' ') {
    ++r.location;
    --r.length;
  }
  if (r.length <= 0) return r;
  size_t from = static_cast<size_t>(r.location);
  size_t found = findIn(s, delimiter, from, from + static_cast<size_t>(r.length), caseInsensitive);
  if (found != std::string_view::npos) r.length = static_cast<int64_t>(found - from);
  return r;
}

// "MFG:a;MDL:X1;" with key "MDL:" gives "X1". The alternative is tried only when the key occurs
// nowhere. Callers can tell a missing field (nullopt) from one that is there without a value
// (empty text).
OptString DeviceIDCreateValueList(const OptString& id, const OptString& key, const OptString& alt) {
  if (!id) return std::nullopt;
  const std::string& s = *id;
  // Plain-text search, not at field starts: a key inside another field's
  // value is found too, as device IDs have always been read.
  size_t at = std::string_view::npos;
  size_t keyLen = 0;
  if (key) {
    at = findIn(s, *key, 0, s.size(), true);
    keyLen = key->size();
  }
  if (at == std::string_view::npos && alt) {
    at = findIn(s, *alt, 0, s.size(), true);
    keyLen = alt->size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  int64_t start = static_cast<int64_t>(at + keyLen);
  DMRange r = DelimitSubstring(s, ";", DMRange{start, static_cast<int64_t>(s.size()) - start}, true);
  if (r.length <= 0) return std::string();
  return s.substr(static_cast<size_t>(r.location), static_cast<size_t>(r.length));
}

bool ParseDeviceStatusCFString(const OptString& id, OptString* model, OptString* manufacturer,
                               OptString* description) {
  if (!id) return false;
  bool all = true;
  // An output passed as null is neither searched for nor counted as missing. A failed field does
  // not stop the ones after it.
  auto fill = [&](OptString* out, const char* k, const char* a) {
    if (!out) return;
    *out = DeviceIDCreateValueList(id, std::string(k), std::string(a));
    if (!*out) all = false;
  };
  fill(model, "MDL:", "MODEL:");
  fill(manufacturer, "MFG:", "MANUFACTURER:");
  fill(description, "DES:", "DESCRIPTION:");
  return all;
}

// Outputs are set to null first, so after a call with an ID each holds null or a text to free;
// with a null id they are not touched. The result 1 means the text was read, even if no field
// matched.
int ParseDeviceStatusString(const char* id, char** model, char** manufacturer, char** description) {
  if (!id) return 0;
  for (char** p : {model, manufacturer, description})
    if (p) *p = nullptr;
  std::string copy;
  try {
    copy = id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (const std::string& fieldText : zk::ns::text::split(copy, ';')) {
    std::string_view field(fieldText);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view k = field.substr(0, colon);
    std::string_view v = field.substr(colon + 1);
    // The word may stand anywhere in the field name, so "DES" covers "DESCRIPTION" as well.
    auto has = [&](const char* word) { return k.find(word) != std::string_view::npos; };
    char** target = nullptr;
    // An output already filled is passed over, so the first matching field wins.
    if (manufacturer && !*manufacturer && (has("MFG") || has("MANUFACTURER")))
      target = manufacturer;
    else if (model && !*model && (has("MDL") || has("MODEL")))
      target = model;
    else if (description && !*description && has("DES"))
      target = description;
    if (target) *target = copyC(v);  // a failed copy leaves it for a later field
  }
  return 1;
}

// In "BD:1, 3;" channel 3 is found, because blanks before a number are skipped. Digits count up to
// the first other character, so "3x" also reads as 3, while an item without leading digits is
// ignored.
int CheckBiDiChannelExists(const char* id, uint16_t channel) {
  if (!id) return 0;
  std::string_view s(id);
  for (const std::string& fieldText : zk::ns::text::split(s, ';')) {
    std::string_view field(fieldText);
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    field = field.substr(i);
    if (field.substr(0, 3) != "BD:") continue;
    for (const std::string& item : zk::ns::text::split(field.substr(3), ',')) {
      size_t j = 0;
      while (j < item.size() && std::strchr(" \t\n\r\f\v", item[j]) && item[j] != '\0') ++j;
      // Wider than the channel on purpose of comparison: 65537 stays 65537 and does not match
      // channel 1.
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(item.data() + j, item.data() + item.size(), n);
      (void)end;
      if (ec == std::errc() && n == channel) return 1;
    }
    return 0;  // only the first "BD:" field counts
  }
  return 0;
}

// The returned range points into candidates, not into the ID. The device's list is the outer loop,
// so its order decides which match wins when several candidates fit.
DMRange DeviceIDSupportedValue(const OptString& candidates, const OptString& id, const OptString& key,
                               const OptString& alt) {
  if (!candidates || !id) return kDMNotFound;
  OptString list = DeviceIDCreateValueList(id, key, alt);
  if (!list || list->empty()) return kDMNotFound;
  // When the main key is present, a list item may occur anywhere in a candidate; through the
  // alternative it must stand at the candidate's start. Item "PS" is found in "XPS" only in the
  // first case, but in "PS3" in both.
  bool substringMode = key && findIn(*id, *key, 0, id->size(), true) != std::string_view::npos;
  const std::string& l = *list;
  const std::string& v = *candidates;
  int64_t lp = 0;
  while (lp < static_cast<int64_t>(l.size())) {
    DMRange li = DelimitSubstring(l, ",", DMRange{lp, static_cast<int64_t>(l.size()) - lp}, true);
    if (li.length > 0) {
      std::string_view item(l.data() + li.location, static_cast<size_t>(li.length));
      int64_t vp = 0;
      while (vp < static_cast<int64_t>(v.size())) {
        DMRange vi = DelimitSubstring(v, ",", DMRange{vp, static_cast<int64_t>(v.size()) - vp}, true);
        if (vi.length > 0) {
          size_t from = static_cast<size_t>(vi.location);
          size_t to = from + static_cast<size_t>(vi.length);
          size_t at = substringMode ? findIn(v, item, from, to, true)
                                    : (findIn(v, item, from, std::min(to, from + item.size()), true));
          if (at != std::string_view::npos) return DMRange{static_cast<int64_t>(at), li.length};
        }
        // Steps over the item and its comma, counting from where trimming left the start. For "A,
        // B" the position goes 0, 2, 5 and the loop ends. The added 1 also gets it past empty
        // items.
        vp = std::max(vi.location, vp) + std::max<int64_t>(vi.length, 0) + 1;
      }
    }
    lp = std::max(li.location, lp) + std::max<int64_t>(li.length, 0) + 1;
  }
  return kDMNotFound;
}

// ---- ADMDeviceBase ----

ADMDeviceBase::~ADMDeviceBase() = default;

Ref<ADMDeviceBase> ADMDeviceBase::initFromInfo(const Value& info, const Ref<IDMDeviceHandler>&) {
  if (info.isNone()) return nullptr;
  return std::make_shared<ADMDeviceBase>();
}

Value ADMDeviceBase::retrieveParameters(const Value&, const Ref<IDMDeviceHandler>&) { return Value(); }

OptString ADMDeviceBase::newRetrievedDeviceIDWithTimeout(double) { return std::nullopt; }

// Asks the device each time instead of using the cached ID, which would still be there after the
// device had gone.
bool ADMDeviceBase::isReachable() {
  return newRetrievedDeviceIDWithTimeout(zk::ns::sys::secondsUntilDistantFuture()).has_value();
}

OptString ADMDeviceBase::cachedDeviceID() {
  // Only a success is kept: after a failed fetch the next call asks the device again.
  if (!_deviceID) _deviceID = newRetrievedDeviceIDWithTimeout(zk::ns::sys::secondsUntilDistantFuture());
  return _deviceID;
}

std::shared_ptr<ADMCoreModelInfo> ADMDeviceBase::modelInfo() {
  // Uses _model as it stands and does not fetch it, so there is no answer until model() has found
  // a name.
  if (!_modelInfo && _model) _modelInfo = ADMModelInfoManager::sharedManager()->modelInfoWithModelName(*_model);
  return _modelInfo;
}

// A value found once is kept, even an empty one; a missing field is searched for again on each
// call.
OptString ADMDeviceBase::fieldFromID(OptString& field, const char* key, const char* alternative) {
  if (!field) field = DeviceIDCreateValueList(cachedDeviceID(), std::string(key), std::string(alternative));
  return field;
}

OptString ADMDeviceBase::vendor() { return fieldFromID(_vendor, "MANUFACTURER:", "MFG:"); }
OptString ADMDeviceBase::model() { return fieldFromID(_model, "MODEL:", "MDL:"); }
OptString ADMDeviceBase::serialNumber() { return fieldFromID(_serialNumber, "SERN:", "SN:"); }
OptString ADMDeviceBase::name() {
  if (!fieldFromID(_name, "DESCRIPTION:", "DES:")) _name = _model;
  return _name;
}

bool ADMDeviceBase::validateVendorName(const OptString& name) {
  // 13 is the length of the longer accepted name, so anything beyond it can be refused before
  // folding.
  if (!name || name->size() > 13) return false;
  std::string l;
  for (char c : *name) l += foldAscii(c);
  return l == "zk" || l == "zorvan-keltor";
}
