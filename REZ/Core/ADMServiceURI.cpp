/*
 * Turns a device URI into service-info components and writes URIs back from a service info.
 * Parsing picks a row by lower-cased scheme; the row's member function reads the text into
 * _components, mostly through a Scanner, and parse() then checks the vendor and adds the
 * connection type. The parse functions fill the shared dictionary that parse() has just emptied,
 * so they are meant to run from there. Generation goes the other way: the connection type picks a
 * member function, which returns none when a value it needs is missing.
 */
#include "ADMServiceURI.h"

#include <map>

#include "ADMFoundationExtensions.h"
#include "ADMServiceInfo.h"
#include "zktext.h"
#include "zkurl.h"

namespace url = zk::ns::url;
namespace text = zk::ns::text;

namespace {

using Parse = bool (ADMServiceURIParser::*)();
// The connection type belongs to the scheme, not to the grammar: parseSocket serves "socket",
// "ipp" and "lpd", yet each gets its own type.
struct SchemeRow {
  Parse parse;
  const char* connectionType;
};

// Keys are lower case because parse() lowers the scheme before the look-up. The table is built on
// the first call and shared from then on.
const std::map<std::string, SchemeRow>& schemeTable() {
  static const std::map<std::string, SchemeRow> table = {
      {"usb", {&ADMServiceURIParser::parseUSB, "USB"}},
      {"mdns", {&ADMServiceURIParser::parseMDNS, "Rendezvous"}},
      {"dnssd", {&ADMServiceURIParser::parseMDNS, "Rendezvous"}},
      {"bluetooth", {&ADMServiceURIParser::parseBluetooth, "Bluetooth"}},
      {"dravik", {&ADMServiceURIParser::parseLegacyZKDravik, "ZKIP"}},
      {"zkip", {&ADMServiceURIParser::parseZKIP, "ZKIP"}},
      {"socket", {&ADMServiceURIParser::parseSocket, "IP"}},
      {"ipp", {&ADMServiceURIParser::parseSocket, "IPP"}},
      {"lpd", {&ADMServiceURIParser::parseSocket, "LPD"}},
  };
  return table;
}

// Query keys of the zkip form. They are matched exactly, case included, unlike the items
// parseQuery reads.
const std::string kDMZKIPModelName = "model";
const std::string kDMZKIPMacAddress = "mac";
const std::string kDMZKIPInterfaceID = "ifid";

// The length test comes first, so a text shorter than the prefix simply does not match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalNoCase(s.substr(0, prefix.size()), prefix);
}

// A scanner over decoded URI text: white space at the current position is
// skipped before each scan, and a scan that would be empty fails.
class Scanner {
 public:
  explicit Scanner(std::string s) : s_(std::move(s)) {}
  // Moves past the first occurrence of the delimiter (to the end without one).
  void skipPast(std::string_view d) {
    // Unlike the scans below, this skips no white space first. Without the delimiter the position
    // goes to the end, so the next scan finds nothing and the parse fails.
    size_t p = s_.find(d, pos_);
    pos_ = p == std::string::npos ? s_.size() : p + d.size();
  }
  // The text up to the first of the delimiter characters (or to the end).
  OptString upToAnyOf(std::string_view chars) {
    skipWhite();
    return takeUpTo(s_.find_first_of(chars, pos_));
  }
  OptString upTo(std::string_view d) {
    skipWhite();
    return takeUpTo(s_.find(d, pos_));
  }
  void skip(std::string_view d) {
    // Does nothing when the delimiter is not next, so callers can use it after a scan that may
    // have stopped at the end of the text.
    skipWhite();
    if (s_.compare(pos_, d.size(), d) == 0) pos_ += d.size();
  }
  std::string rest() const { return s_.substr(pos_); }
  bool atEnd() const { return pos_ >= s_.size(); }

 private:
  // Leaves the position on the delimiter, not past it, so callers follow with skip(). For
  // "ZK/Model", upTo("/") gives "ZK" and stops at "/". An empty piece gives none, which is how the
  // parsers refuse a missing part.
  OptString takeUpTo(size_t p) {
    if (p == std::string::npos) p = s_.size();
    if (p == pos_) return std::nullopt;
    std::string out = s_.substr(pos_, p - pos_);
    pos_ = p;
    return out;
  }
  void skipWhite() {
    while (pos_ < s_.size()) {
      // The lead byte gives the length of the UTF-8 sequence, so white space outside ASCII is seen
      // whole: U+3000 is the three bytes E3 80 80 and moves the position by 3.
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      std::u32string cp = text::codePoints(std::string_view(s_).substr(pos_, len));
      if (cp.size() != 1 || !text::isWhiteOrNewline(cp[0])) return;
      pos_ += len;
    }
  }
  std::string s_;
  size_t pos_ = 0;
};

// Tells a host name from a dotted address. IPv6 text, which may hold hex letters, must not come
// here; parseSocket separates it first by its colons.
bool holdsLetter(const std::string& s) {
  for (char32_t c : text::codePoints(s))
    if (text::isLetter(c)) return true;
  return false;
}

// Strings go through as they are; other values, such as a number held as a parameter, are
// formatted to text.
std::string textOf(const Value& v) { return v.isString() ? v.str() : zk::ns::format("%@", v); }

}  // namespace

// ---- parser ----

Ref<ADMServiceURIParser> ADMServiceURIParser::initWithURI(const OptString& uri) {
  // Only holds the URI. components() stays none until parse() has run.
  auto p = std::make_shared<ADMServiceURIParser>();
  p->_uri = uri;
  return p;
}

bool ADMServiceURIParser::parseURI(const OptString& uri) {
  _uri = uri;
  return parse();
}

Value ADMServiceURIParser::components() const {
  if (_components.count() == 0) return Value();
  // A copy, so that a caller changing the result does not alter the parser's own dictionary.
  return _components.copy();
}

OptString ADMServiceURIParser::decodedURI() const {
  if (!_uri) return std::nullopt;
  auto d = url::percentDecode(*_uri);
  // Decoded names reach logs and look-ups: NUL and controls refuse.
  if (!d || url::hasControlCharacters(*d)) return std::nullopt;
  return d;
}

bool ADMServiceURIParser::parse() {
  // Starts afresh so that nothing from an earlier parse survives. A grammar that fails midway
  // leaves what it had set, so callers must go by the returned bool and not by components().
  _components = Value::dict();
  if (!_uri || _uri->empty()) return false;
  auto parts = url::split(*_uri);
  if (!parts) return false;
  std::string scheme = text::lower(parts->scheme);
  auto row = schemeTable().find(scheme);
  if (row == schemeTable().end()) {
    DM_LOG("debug", "ServiceInfo: unknown connection type '%@' of '%@' URI, service info is not created.", scheme,
           *_uri);
    return false;
  }
  if (!(this->*(row->second.parse))()) {
    DM_LOG("warnings", "ServiceInfo: service info has been created with not valid URI '%@'.", *_uri);
    return false;
  }
  // Runs after the grammar because the vendor comes out of the URI. A URI that names no vendor
  // passes; one that does must match an accepted name, in any case.
  Value vendor = _components.get(kVendorNameProp);
  if (vendor.isString()) {
    std::string v = text::lower(vendor.str());
    if (v != "zorvan-keltor" && v != "zk") {
      DM_LOG("warnings", "ServiceInfo: vendor '%@' is not supported, service info for uri '%@' was not created.", v,
             *_uri);
      return false;
    }
  }
  // Set last, so this component is present only after a successful parse.
  _components.set(kConnectionTypeProp, row->second.connectionType);
  return true;
}

// The container is a const reference but its dictionary is still written to, which is how callers
// pass _components. Names match in any case, other items are ignored, and of repeated items the
// last one counts.
void ADMServiceURIParser::parseQuery(const std::string& query, const Value& container) {
  for (const std::string& item : text::split(query, '&')) {
    if (startsWithNoCase(item, "vendor="))
      container.set(kVendorNameProp, item.substr(7));
    else if (startsWithNoCase(item, "product="))
      container.set(kModelNameProp, item.substr(8));
  }
}

bool ADMServiceURIParser::parseUSB() {
  OptString d = decodedURI();
  if (!d) return false;
  Scanner sc(*d);
  sc.skipPast("//");
  OptString vendor = sc.upTo("/");
  if (!vendor) return false;
  _components.set(kVendorNameProp, *vendor);
  sc.skip("/");
  OptString model = sc.upTo("?");
  if (!model) return false;
  _components.set(kModelNameProp, *model);
  sc.skip("?");
  // The serial number is optional here: without it the parse succeeds and no parameters are set.
  // The USB generator, by contrast, insists on one.
  for (const std::string& item : text::split(sc.rest(), '&'))
    if (startsWithNoCase(item, "serial="))
      _components.set(kParamsProp, Value::dict({{kSerialNumberParam.c_str(), item.substr(7)}}));
  return true;
}

bool ADMServiceURIParser::parseMDNS() {
  OptString d = decodedURI();
  if (!d) return false;
  size_t slashes = d->find("//");
  // Text must stand before the "//", so a URI without a scheme part is refused.
  if (slashes == std::string::npos || slashes == 0) return false;
  Scanner sc(d->substr(slashes + 2));
  OptString host = sc.upTo("/");
  if (!host) return false;
  std::vector<std::string> parts = text::split(*host, '.');
  size_t n = parts.size();
  // Fields are counted from the end, and the last piece is the empty one after the closing dot.
  // "Lab._printer._tcp.local." splits into 5 pieces, the fewest that leave one for the instance
  // name.
  if (n < 5) return false;
  // The pieces before the type are joined again, so an instance name may hold dots:
  // "A.B._printer._tcp.local." has 6 pieces, and the first 2 give "A.B".
  std::string instance = text::join(std::vector<std::string>(parts.begin(), parts.begin() + (n - 4)), ".");
  const std::string& type = parts[n - 4];
  const std::string& protocol = parts[n - 3];
  const std::string& domain = parts[n - 2];
  Value params = Value::dict();
  params.set(kRendezvousAddressParam, stringByEncodingToURLNotation(instance + "." + domain + "."));
  params.set(kBonjourServiceNameParam, instance);
  // Type and domain are stored with their closing dots, "_printer._tcp." and "local.", because the
  // MDNS generator writes them side by side with nothing between.
  params.set(kBonjourServiceTypeParam, type + "." + protocol + ".");
  params.set(kBonjourServiceDomainParam, domain + ".");
  _components.set(kParamsProp, params);
  _components.set(kDeviceNameProp, instance);
  if (type == "_pdl-datastream" || type == "_printer") _components.set(kServiceNameProp, "PRINT");
  return true;
}

bool ADMServiceURIParser::parseBluetooth() {
  OptString d = decodedURI();
  if (!d) return false;
  Scanner sc(*d);
  sc.skipPast("//");
  OptString address = sc.upTo("?");
  if (!address) return false;
  _components.set(kParamsProp, Value::dict({{kMACAddressParam.c_str(), *address}}));
  sc.skip("?");
  // The query may add a vendor and a model. A vendor found here is then checked by parse().
  parseQuery(sc.rest(), _components);
  return true;
}

bool ADMServiceURIParser::parseSocket() {
  if (!_uri) return false;
  // A Bonjour name under a socket scheme is read by the MDNS grammar, but the connection type
  // still comes from the scheme's row, so an "ipp" URI stays "IPP".
  if (_uri->find("._tcp.local.") != std::string::npos) return parseMDNS();
  OptString d = decodedURI();
  if (!d) return false;
  Scanner sc(*d);
  sc.skipPast("://");
  OptString host = sc.upToAnyOf("/?");
  if (!host) return false;
  std::vector<std::string> pieces = text::split(*host, ':');
  Value params = Value::dict();
  if (pieces.size() <= 2) {
    if (!holdsLetter(pieces[0])) {
      params.set(kIPAddressParam, pieces[0]);
    } else {
      params.set(kHostNameParam, pieces[0]);
      // Only a name doubles as the device name; a bare address sets none.
      _components.set(kDeviceNameProp, pieces[0]);
    }
    if (pieces.size() == 2) params.set(kIPPortParam, pieces[1]);
  } else {
    std::string address;
    size_t close = host->find(']');
    if (close != std::string::npos) {
      // The bracket must open the host and enclose at least one character: in "[]" the closing one
      // is at 1, which is refused.
      if (close < 2 || (*host)[0] != '[') return false;
      // Only text from the closing bracket on is searched for a port: "[::1]:9100" leaves
      // "]:9100", which splits into "]" and "9100". IPv6 without brackets cannot carry a port,
      // since its last group would look the same.
      std::vector<std::string> tail = text::split(host->substr(close), ':');
      if (tail.size() == 2) params.set(kIPPortParam, tail[1]);
      address = host->substr(1, close - 1);
    } else {
      if (host->find('[') != std::string::npos) return false;
      address = *host;
    }
    size_t zone = address.find("%25");
    if (zone != std::string::npos) address.replace(zone, 3, "%");
    params.set(kIPAddressParam, address);
  }
  _components.set(kParamsProp, params);
  std::string rest = sc.rest();
  // Steps over the "/?" before the query. The generator's "/?bidi" leaves "bidi", which parseQuery
  // ignores.
  size_t p = rest.find_first_not_of("/?");
  if (p != std::string::npos) parseQuery(rest.substr(p), _components);
  return true;
}

bool ADMServiceURIParser::parseZKIP() {
  if (!_uri) return false;
  auto parts = url::split(*_uri);
  // Nothing has been set before either fallback to the legacy grammar, so that parser starts with
  // empty components.
  if (!parts || parts->host.empty() || parts->query.empty()) return parseLegacyZKDravik();
  std::map<std::string, std::string> items;
  // Items are split while still encoded and the model is decoded afterwards, so an encoded "&" or
  // "=" inside it does not cut it short. An item without "=" is skipped.
  for (const std::string& item : text::split(parts->query, '&')) {
    std::vector<std::string> kv = text::split(item, '=');
    if (kv.size() < 2) continue;
    items[kv[0]] = kv[1];
  }
  OptString model;
  if (auto it = items.find(kDMZKIPModelName); it != items.end()) model = url::percentDecode(it->second);
  if (!model || model->empty()) return parseLegacyZKDravik();
  // The model was decoded here rather than by decodedURI(), so the control-character rule has to
  // be applied again. This refuses the URI outright instead of trying the legacy form.
  if (url::hasControlCharacters(*model)) return false;
  _components.set(kModelNameProp, *model);
  OptString mac;
  if (auto it = items.find(kDMZKIPMacAddress); it != items.end()) {
    std::u32string cps = text::codePoints(it->second);
    // Twelve characters become six dotted pairs: "0011AABBCCDD" turns into "00.11.AA.BB.CC.DD".
    // Another length drops the MAC address without failing the parse.
    if (cps.size() == 12) {
      std::vector<std::string> pairs;
      for (size_t i = 0; i < 12; i += 2) pairs.push_back(text::utf8(cps.substr(i, 2)));
      mac = zk::ns::format("%@.%@.%@.%@.%@.%@", pairs[0], pairs[1], pairs[2], pairs[3], pairs[4], pairs[5]);
    }
  }
  Value params = Value::dict({{kIPAddressParam.c_str(), parts->host}});
  if (mac) params.set(kMACAddressParam, *mac);
  auto ifid = items.find(kDMZKIPInterfaceID);
  // The interface number is kept only together with a MAC address.
  if (mac && ifid != items.end()) params.set(kInterfaceNumberParam, ifid->second);
  _components.set(kParamsProp, params);
  return true;
}

bool ADMServiceURIParser::parseLegacyZKDravik() {
  OptString d = decodedURI();
  if (!d) return false;
  Scanner sc(*d);
  sc.skipPast("//");
  OptString address = sc.upTo(":");
  if (!address) return false;
  sc.skip(":");
  OptString model = sc.upTo("/");
  if (!model) return false;
  _components.set(kModelNameProp, *model);
  sc.skip("/");
  Value params = Value::dict({{kIPAddressParam.c_str(), *address}});
  if (OptString iface = sc.upTo(":")) {
    sc.skip(":");
    params.set(kMACAddressParam, sc.rest());
    params.set(kInterfaceNumberParam, *iface);
  }
  _components.set(kParamsProp, params);
  return true;
}

// ---- generator ----
// The generators write the forms the parser reads, but round trips lose what
// the grammars cannot carry: delimiters inside values, the port, IPv6 in the
// dravik form, raw host names, leading blanks. Kept as the formats stand.

namespace {
// Added to the MDNS and socket forms only. The parser ends the host at the "/", so the suffix does
// not affect what is read back.
std::string bidiSuffix() { return DMGetLocalSysVersion() >= 0x1031 ? "/?bidi" : ""; }
}  // namespace

ADMServiceURIGenerator::Generator ADMServiceURIGenerator::generatorForConnectionType(const OptString& type) {
  static const std::map<std::string, Generator> table = {
      {"USB", &ADMServiceURIGenerator::generateUSBURIforServiceInfo},
      {"Rendezvous", &ADMServiceURIGenerator::generateMDNSURIforServiceInfo},
      {"ZKIP", &ADMServiceURIGenerator::generateZKIPURIforServiceInfo},
      {"IP", &ADMServiceURIGenerator::generateSocketURIforServiceInfo},
      {"Bluetooth", &ADMServiceURIGenerator::generateBluetoothURIforServiceInfo},
  };
  // A null type and an unknown one both give a null pointer, which generateURIForServiceInfo must
  // test before calling through it.
  if (!type) return nullptr;
  auto it = table.find(*type);
  return it == table.end() ? nullptr : it->second;
}

OptString ADMServiceURIGenerator::generateURIForServiceInfo(const Ref<ADMServiceInfo>& info) {
  if (!info) return std::nullopt;
  Generator g = generatorForConnectionType(info->connectionType());
  if (!g) return std::nullopt;
  return (this->*g)(*info);
}

OptString ADMServiceURIGenerator::generateUSBURIforServiceInfo(ADMServiceInfo& info) {
  OptString vendor = info.vendorName();
  OptString model = info.modelName();
  if (!vendor || !model) {
    DM_LOG("debug", "ServiceInfo: cannot generate an USB URI with unknown vendor or model.");
    return std::nullopt;
  }
  Value params = info.connectionParams();
  Value serial = params.get(kSerialNumberParam);
  if (serial.isNone()) {
    DM_LOG("debug", "ServiceInfo: cannot generate an USB URI with unknown serial number (connection parameters %@).",
           params);
    return std::nullopt;
  }
  return "usb://" + zk::ns::format("%@/%@?serial=%@", *vendor, stringByEncodingToURLNotation(*model),
                                   stringByEncodingToURLNotation(textOf(serial)));
}

OptString ADMServiceURIGenerator::generateMDNSURIforServiceInfo(ADMServiceInfo& info) {
  Value params = info.connectionParams();
  OptString name;
  if (Value n = params.get(kBonjourServiceNameParam); !n.isNone()) name = textOf(n);
  // The Bonjour name wins; the device name stands in when the parameters have none.
  if (!name) name = info.deviceName();
  if (!name) {
    DM_LOG("debug", "ServiceInfo: cannot generate an MDNS URI with unknown Bonjour name");
    return std::nullopt;
  }
  // Both schemes lead to the same grammar and connection type, so either form reads back alike.
  std::string scheme = DMGetLocalSysVersion() < 0x1060 ? "mdns://" : "dnssd://";
  Value domain = params.get(kBonjourServiceDomainParam);
  Value type = params.get(kBonjourServiceTypeParam);
  // Type and domain are used only as a pair; with one missing, both are replaced by the
  // "_pdl-datastream._tcp.local." default below.
  if (!domain.isNone() && !type.isNone())
    return scheme + zk::ns::format("%@.%@%@%@", stringByEncodingToURLNotation(*name), textOf(type), textOf(domain),
                                   bidiSuffix());
  return scheme + zk::ns::format("%@._pdl-datastream._tcp.local.%@", stringByEncodingToURLNotation(*name), bidiSuffix());
}

OptString ADMServiceURIGenerator::generateZKIPURIforServiceInfo(ADMServiceInfo& info) {
  OptString model = info.modelName();
  if (!model) {
    DM_LOG("debug", "ServiceInfo: cannot generate an ZKIP URI with unknown model");
    return std::nullopt;
  }
  Value params = info.connectionParams();
  // Checked in order, so the log names the first missing parameter only. Each message serves as
  // the format string and must hold exactly one "%@", for the parameters.
  struct Need {
    const std::string& key;
    const char* message;
  } needs[] = {
      {kIPAddressParam, "ServiceInfo: cannot generate an ZKIP URI with unknown IP address (connection parameters %@)."},
      {kMACAddressParam,
       "ServiceInfo: cannot generate an ZKIP URI with unknown MAC address (connection parameters %@)."},
      {kInterfaceNumberParam,
       "ServiceInfo: cannot generate an ZKIP URI with unknown interface number (connection parameters %@)."},
  };
  for (const Need& n : needs) {
    if (params.get(n.key).isNone()) {
      DM_LOG("debug", n.message, params);
      return std::nullopt;
    }
  }
  // The legacy form: "%3a" decodes to the ":" the dravik grammar expects.
  return "dravik://" + zk::ns::format("%@:%@/%@%%3a%@", textOf(params.get(kIPAddressParam)),
                                      stringByEncodingToURLNotation(*model),
                                      textOf(params.get(kInterfaceNumberParam)),
                                      textOf(params.get(kMACAddressParam)));
}

OptString ADMServiceURIGenerator::generateSocketURIforServiceInfo(ADMServiceInfo& info) {
  Value params = info.connectionParams();
  // A host name takes precedence over an address when the parameters hold both.
  if (Value host = params.get(kHostNameParam); !host.isNone())
    return zk::ns::format("socket://%@%@", textOf(host), bidiSuffix());
  Value addressValue = params.get(kIPAddressParam);
  if (addressValue.isNone()) {
    DM_LOG("debug", "ServiceInfo: cannot generate an Socket URI with unknown IP address (connection parameters %@).",
           params);
    return std::nullopt;
  }
  std::string address = textOf(addressValue);
  // A colon marks IPv6, which needs brackets so that its groups are not taken for a port.
  if (address.find(':') != std::string::npos) {
    size_t zone = address.find('%');
    if (zone != std::string::npos)
      address = zk::ns::format("%@%%25%@", address.substr(0, zone), address.substr(zone + 1));
    return zk::ns::format("socket://[%@]%@", address, bidiSuffix());
  }
  return zk::ns::format("socket://%@%@", address, bidiSuffix());
}

OptString ADMServiceURIGenerator::generateBluetoothURIforServiceInfo(ADMServiceInfo& info) {
  Value params = info.connectionParams();
  Value mac = params.get(kMACAddressParam);
  if (mac.isNone()) {
    DM_LOG("debug",
           "ServiceInfo: cannot generate an Bluetooth URI with unknown MAC address (connection parameters %@).",
           params);
    return std::nullopt;
  }
  // Writes the address alone; the vendor and product items that parseBluetooth can read are not
  // produced.
  return "bluetooth://" + textOf(mac);
}
