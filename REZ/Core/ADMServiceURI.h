// Device URIs: the parser that turns one into service-info components, and
// the generator that writes one for a service info, one form per connection
// type. URIs are outside input: after percent decoding, NUL and control
// characters refuse the parse, as does invalid UTF-8.
#pragma once
#include "ADMCoreBase.h"

class ADMServiceInfo;

class DM_EXPORT ADMServiceURIParser : public Object {
 public:
  static Ref<ADMServiceURIParser> initWithURI(const OptString& uri);
  // Replaces the held URI and parses it.
  bool parseURI(const OptString& uri);
  bool parse();
  const OptString& uri() const { return _uri; }
  // A copy of the components, or none when there are none.
  Value components() const;

  bool parseUSB();
  bool parseMDNS();
  bool parseBluetooth();
  bool parseSocket();
  bool parseZKIP();
  bool parseLegacyZKDravik();
  // "vendor=" and "product=" items into the top level of the container.
  static void parseQuery(const std::string& query, const Value& container);
  std::string className() const override { return "ADMServiceURIParser"; }

 private:
  // The whole URI percent-decoded; none when undecodable or when it holds
  // NUL or control characters.
  OptString decodedURI() const;
  Value _components = Value::dict();
  OptString _uri;
};

class DM_EXPORT ADMServiceURIGenerator : public Object {
 public:
  using Generator = OptString (ADMServiceURIGenerator::*)(ADMServiceInfo& info);
  OptString generateURIForServiceInfo(const Ref<ADMServiceInfo>& info);
  // Null for a connection type without a generator ("IPP", "LPD", ...).
  static Generator generatorForConnectionType(const OptString& type);
  OptString generateUSBURIforServiceInfo(ADMServiceInfo& info);
  OptString generateMDNSURIforServiceInfo(ADMServiceInfo& info);
  OptString generateZKIPURIforServiceInfo(ADMServiceInfo& info);
  OptString generateSocketURIforServiceInfo(ADMServiceInfo& info);
  OptString generateBluetoothURIforServiceInfo(ADMServiceInfo& info);
  std::string className() const override { return "ADMServiceURIGenerator"; }
};
