/*
 * Checks both directions between service URIs and component dictionaries. Text goes through
 * parsed() into ADMServiceURIParser and comes out as a Value; a dictionary goes into
 * ADMServiceInfoImp and comes out of uri() as text, or as nothing plus a log line with the reason.
 * The last test chains the two. The written form depends on the system version, which is shared
 * state, so it must be set before uri() is called. Log checks search the whole file read back from
 * disk.
 */
#include <gtest/gtest.h>

#include "ADMLogger.h"
#include "ADMServiceInfo.h"
#include "ADMServiceURI.h"
#include "core_support.h"
#include "zkpath.h"
#include "zksystem.h"
#include "zkurl.h"

namespace {

// Makes the log folder and sets the level to debug before each test, because the reasons for
// refusals are checked in the log. The version goes back to 0x1060 as well, since the generator
// tests change it.
class CoreURI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = zk::zkpath("/var/log/zkio");
    coretest::mkdirs(dir);
    coretest::writeFile(dir + "/REZLogLevel", "debug");
    zk::ns::sys::setVersion(0x1060);
  }
  // Reads the file afresh on each call, so lines written since the last check are found.
  std::string log() { return coretest::readFile(ADMLogger::defaultLogFilePath()); }
  // A substring search over everything logged so far. An expected text may therefore stop early,
  // as the ZKIP case ending in "(connection parameters" does.
  bool logged(const std::string& line) { return log().find(line) != std::string::npos; }
};

// Gives back the components even when parsing failed, so a caller must look at ok before relying
// on them. parse() has to run before components() is read.
Value parsed(const std::string& uri, bool* ok) {
  auto p = ADMServiceURIParser::initWithURI(uri);
  *ok = p->parse();
  return p->components();
}

}  // namespace

TEST_F(CoreURI, ExamplesParseIntoTheirComponents) {
  // A Bonjour host is cut where the service type begins, not at its first dot:
  // "My.Office._printer._tcp.local." gives My.Office, _printer._tcp. and local. in turn.
  // RendezvousAddress joins name and domain undecoded ("Desk%20Scan.local."), while the service
  // and device names are decoded ("Desk Scan"). The serviceName PRINT appears for the
  // _pdl-datastream and _printer types, but not for _scanner or _ipp. A path such as /x changes
  // nothing.
  struct Case {
    // A socket host that is a numeric address becomes IPAddress; another, such as printer7,
    // becomes HostName and deviceName. Brackets are removed and %25 is decoded, so
    // "[fe80::1%25en0]:80" gives fe80::1%en0 and port "80", kept as a string. The bare "fe80::1"
    // is taken whole: its last colon does not start a port. With no port written, IPPort is
    // absent.
    const char* uri;
    // Two spellings lead to ZKIP. In the query form a 12-character mac is regrouped in pairs,
    // 0011223344AA to 00.11.22.33.44.AA; a mac of another length, here 10, drops the interface
    // number too. In the dravik form the model follows the colon, and "1%3a00.11.22.33.44.AA"
    // decodes to "1:00.11.22.33.44.AA", which splits into InterfaceNumber 1 and the address. That
    // last part may be left out.
    Value want;
  } cases[] = {
      {"usb://ZK/Brevix%20Pro?serial=AB12",
       Value::dict({{"vendorName", "ZK"}, {"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"SerialNumber", "AB12"}})}, {"connectionType", "USB"}})},
      {"usb://ZK/Model", Value::dict({{"vendorName", "ZK"}, {"modelName", "Model"}, {"connectionType", "USB"}})},
      {"USB://zorvan-keltor/M?x=1&SERIAL=a&serial=b",  // a later serial replaces an earlier one
       Value::dict({{"vendorName", "zorvan-keltor"}, {"modelName", "M"},
                    {"params", Value::dict({{"SerialNumber", "b"}})}, {"connectionType", "USB"}})},
      {"mdns://Office._pdl-datastream._tcp.local./",
       Value::dict({{"params", Value::dict({{"RendezvousAddress", "Office.local."},
                                            {"BonjourServiceName", "Office"},
                                            {"BonjourServiceType", "_pdl-datastream._tcp."},
                                            {"BonjourServiceDomain", "local."}})},
                    {"deviceName", "Office"}, {"serviceName", "PRINT"}, {"connectionType", "Rendezvous"}})},
      {"dnssd://My.Office._printer._tcp.local./x",
       Value::dict({{"params", Value::dict({{"RendezvousAddress", "My.Office.local."},
                                            {"BonjourServiceName", "My.Office"},
                                            {"BonjourServiceType", "_printer._tcp."},
                                            {"BonjourServiceDomain", "local."}})},
                    {"deviceName", "My.Office"}, {"serviceName", "PRINT"}, {"connectionType", "Rendezvous"}})},
      {"dnssd://Desk%20Scan._scanner._tcp.local./",
       Value::dict({{"params", Value::dict({{"RendezvousAddress", "Desk%20Scan.local."},
                                            {"BonjourServiceName", "Desk Scan"},
                                            {"BonjourServiceType", "_scanner._tcp."},
                                            {"BonjourServiceDomain", "local."}})},
                    {"deviceName", "Desk Scan"}, {"connectionType", "Rendezvous"}})},
      {"bluetooth://00:11:22:33:44:55?vendor=ZK&product=Brevix",
       Value::dict({{"params", Value::dict({{"MACAddress", "00:11:22:33:44:55"}})}, {"vendorName", "ZK"},
                    {"modelName", "Brevix"}, {"connectionType", "Bluetooth"}})},
      {"socket://10.0.0.7:80/?bidi",
       Value::dict({{"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"IPPort", "80"}})}, {"connectionType", "IP"}})},
      {"socket://printer7:80",
       Value::dict({{"deviceName", "printer7"}, {"params", Value::dict({{"HostName", "printer7"}, {"IPPort", "80"}})},
                    {"connectionType", "IP"}})},
      {"socket://[fe80::1%25en0]:80",
       Value::dict({{"params", Value::dict({{"IPPort", "80"}, {"IPAddress", "fe80::1%en0"}})}, {"connectionType", "IP"}})},
      {"socket://fe80::1", Value::dict({{"params", Value::dict({{"IPAddress", "fe80::1"}})}, {"connectionType", "IP"}})},
      {"lpd://10.0.0.9/?product=Brevix",
       Value::dict({{"params", Value::dict({{"IPAddress", "10.0.0.9"}})}, {"modelName", "Brevix"},
                    {"connectionType", "LPD"}})},
      {"ipp://Office._ipp._tcp.local./",  // read with the Rendezvous grammar, recorded as IPP
       Value::dict({{"params", Value::dict({{"RendezvousAddress", "Office.local."},
                                            {"BonjourServiceName", "Office"},
                                            {"BonjourServiceType", "_ipp._tcp."},
                                            {"BonjourServiceDomain", "local."}})},
                    {"deviceName", "Office"}, {"connectionType", "IPP"}})},
      {"zkip://10.0.0.7?model=Brevix%20Pro&mac=0011223344AA&ifid=1",
       Value::dict({{"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"MACAddress", "00.11.22.33.44.AA"},
                                            {"InterfaceNumber", "1"}})},
                    {"connectionType", "ZKIP"}})},
      {"zkip://10.0.0.7?model=M&mac=0011223344&ifid=1",  // a 10-character "mac" gives neither
       Value::dict({{"modelName", "M"}, {"params", Value::dict({{"IPAddress", "10.0.0.7"}})},
                    {"connectionType", "ZKIP"}})},
      {"dravik://10.0.0.7:Brevix%20Pro/1%3a00.11.22.33.44.AA",
       Value::dict({{"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"MACAddress", "00.11.22.33.44.AA"},
                                            {"InterfaceNumber", "1"}})},
                    {"connectionType", "ZKIP"}})},
      {"dravik://10.0.0.7:M", Value::dict({{"modelName", "M"}, {"params", Value::dict({{"IPAddress", "10.0.0.7"}})},
                                           {"connectionType", "ZKIP"}})},
  };
  for (const Case& c : cases) {
    bool ok = false;
    Value got = parsed(c.uri, &ok);
    EXPECT_TRUE(ok) << c.uri;
    // Whole dictionaries are compared, so an extra key fails the case just as a missing one does.
    EXPECT_EQ(got, c.want) << c.uri << "\n got " << got.description();
  }
}

TEST_F(CoreURI, MalformedURIsFailWithTheirLogLine) {
  // Start of the line shared by URIs whose scheme is known but whose parts are not acceptable.
  // Each case adds its own URI and the closing quote, so the line of an earlier case cannot
  // satisfy a later one.
  const std::string invalid = "ServiceInfo: service info has been created with not valid URI '";
  struct Case {
    // %00, %0A, %01 and %C3 are well-formed escapes and pass the URL check; they are refused after
    // decoding, as control characters or broken UTF-8. A raw blank or %zz fails earlier, at the
    // check itself. The mdns case differs from an accepted one merely by the missing dot after
    // "local".
    const char* uri;
    // An unknown scheme and an unsupported vendor have messages of their own. The vendor is shown
    // in lower case ('acme' for "Acme"), while the URI is quoted as it was given.
    std::string line;  // "" for a refusal before any scheme parser (the URL check)
  } cases[] = {
      {"usb://ZK/", invalid + "usb://ZK/'."},                           // empty model
      {"usb:///M", invalid + "usb:///M'."},                             // empty vendor
      {"mdns://Office._pdl-datastream._tcp.local/", invalid + "mdns://Office._pdl-datastream._tcp.local/'."},
      {"socket://fe80::1]", invalid + "socket://fe80::1]'."},           // no "[" at the start
      {"socket://[fe80::1", invalid + "socket://[fe80::1'."},           // "[" without "]"
      {"socket://", invalid + "socket://'."},
      {"zkip://10.0.0.7?mac=0011223344AA", invalid + "zkip://10.0.0.7?mac=0011223344AA'."},  // no model: legacy fails
      {"usb://ZK/M%00?serial=1", invalid + "usb://ZK/M%00?serial=1'."},  // NUL after decoding
      {"usb://ZK/M%0A", invalid + "usb://ZK/M%0A'."},                   // a line end after decoding
      {"usb://ZK/%C3", invalid + "usb://ZK/%C3'."},                     // invalid UTF-8
      {"zkip://10.0.0.7?model=A%01B", invalid + "zkip://10.0.0.7?model=A%01B'."},
      {"usb://ZK/Brevix Pro", ""},                                      // a blank
      {"usb://ZK/%zz", ""},                                             // a bad escape
      {"", ""},
      {"gopher://x/y", "ServiceInfo: unknown connection type 'gopher' of 'gopher://x/y' URI, service info is not created."},
      {"usb://Acme/Brevix?serial=1",
       "ServiceInfo: vendor 'acme' is not supported, service info for uri 'usb://Acme/Brevix?serial=1' was not created."},
  };
  for (const Case& c : cases) {
    bool ok = true;
    parsed(c.uri, &ok);
    EXPECT_FALSE(ok) << c.uri;
    // An empty line means that the log is not looked at, not that it must be silent.
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.uri << "\n" << c.line;
    }
  }
}

namespace {
struct GenCase {
  // Set as the system version before the URI is generated. It decides between the older and the
  // newer form of some schemes.
  uint32_t version;
  Value entries;
  // An empty optional means that uri() must give nothing and leave nothing stored.
  OptString want;
  // Null skips the log check. That covers the successful cases and also the IPP and LPD ones,
  // which give no URI and have no line to expect.
  const char* log;  // the debug line when there is no URI
};
}  // namespace

TEST_F(CoreURI, GeneratorsByConnectionTypeAndSystemVersion) {
  // Blanks are escaped in the model and in the serial alike: "A B" is written as A%20B.
  auto usb = Value::dict({{"connectionType", "USB"}, {"vendorName", "ZK"}, {"modelName", "Brevix Pro"},
                          {"params", Value::dict({{"SerialNumber", "A B"}})}});
  // With no params the name comes from deviceName, and the type and domain fall back to
  // _pdl-datastream._tcp. and local.
  auto mdns = Value::dict({{"connectionType", "Rendezvous"}, {"deviceName", "Desk Scan"}});
  // The reverse case: there is no deviceName, so BonjourServiceName is used, and the given type
  // replaces the default.
  auto mdnsTyped = Value::dict({{"connectionType", "Rendezvous"},
                                {"params", Value::dict({{"BonjourServiceName", "Office"},
                                                        {"BonjourServiceType", "_scanner._tcp."},
                                                        {"BonjourServiceDomain", "local."}})}});
  // Written in the dravik form, not as zkip. The colon between interface number and address is
  // escaped as %3a, giving "1%3a00.11.22.33.44.AA".
  auto zkip = Value::dict({{"connectionType", "ZKIP"}, {"modelName", "Brevix Pro"},
                           {"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"MACAddress", "00.11.22.33.44.AA"},
                                                   {"InterfaceNumber", "1"}})}});
  // Holds both a host name and an address; the host name wins.
  auto ipHost = Value::dict({{"connectionType", "IP"}, {"params", Value::dict({{"HostName", "printer7"},
                                                                               {"IPAddress", "10.0.0.7"}})}});
  auto ip4 = Value::dict({{"connectionType", "IP"}, {"params", Value::dict({{"IPAddress", "10.0.0.7"}})}});
  // An IPv6 address must be put in brackets, and the percent sign before its zone must become %25,
  // or the result would not be a well-formed URL.
  auto ip6 = Value::dict({{"connectionType", "IP"}, {"params", Value::dict({{"IPAddress", "fe80::1%en0"}})}});
  auto bt = Value::dict({{"connectionType", "Bluetooth"}, {"params", Value::dict({{"MACAddress", "00:11:22:33:44:55"}})}});
  // The failing cases also fix the order of the checks. USB without vendor and serial reports the
  // vendor or model, and ZKIP without model and MAC address reports the model, so the first
  // missing part is the one named. Absent parameters are printed as "(null)". IPP gives no URI
  // even with an address at hand.
  GenCase cases[] = {
      {0x1060, usb, "usb://ZK/Brevix%20Pro?serial=A%20B", nullptr},
      {0x1030, usb, "usb://ZK/Brevix%20Pro?serial=A%20B", nullptr},
      {0x1030, mdns, "mdns://Desk%20Scan._pdl-datastream._tcp.local.", nullptr},
      {0x1031, mdns, "mdns://Desk%20Scan._pdl-datastream._tcp.local./?bidi", nullptr},
      {0x1059, mdns, "mdns://Desk%20Scan._pdl-datastream._tcp.local./?bidi", nullptr},
      {0x1060, mdns, "dnssd://Desk%20Scan._pdl-datastream._tcp.local./?bidi", nullptr},
      {0x1060, mdnsTyped, "dnssd://Office._scanner._tcp.local./?bidi", nullptr},
      {0x1060, zkip, "dravik://10.0.0.7:Brevix%20Pro/1%3a00.11.22.33.44.AA", nullptr},
      {0x1030, ipHost, "socket://printer7", nullptr},
      {0x1060, ipHost, "socket://printer7/?bidi", nullptr},
      {0x1060, ip4, "socket://10.0.0.7/?bidi", nullptr},
      {0x1030, ip6, "socket://[fe80::1%25en0]", nullptr},
      {0x1060, ip6, "socket://[fe80::1%25en0]/?bidi", nullptr},
      {0x1060, bt, "bluetooth://00:11:22:33:44:55", nullptr},
      // no URI, with the reason
      {0x1060, Value::dict({{"connectionType", "USB"}, {"vendorName", "ZK"}, {"modelName", "M"}}), std::nullopt,
       "ServiceInfo: cannot generate an USB URI with unknown serial number (connection parameters (null))."},
      {0x1060, Value::dict({{"connectionType", "USB"}, {"modelName", "M"}}), std::nullopt,
       "ServiceInfo: cannot generate an USB URI with unknown vendor or model."},
      {0x1060, Value::dict({{"connectionType", "Rendezvous"}}), std::nullopt,
       "ServiceInfo: cannot generate an MDNS URI with unknown Bonjour name"},
      {0x1060, Value::dict({{"connectionType", "ZKIP"}, {"params", Value::dict({{"IPAddress", "1"}})}}), std::nullopt,
       "ServiceInfo: cannot generate an ZKIP URI with unknown model"},
      {0x1060, Value::dict({{"connectionType", "ZKIP"}, {"modelName", "M"}, {"params", Value::dict({{"IPAddress", "1"}})}}),
       std::nullopt, "ServiceInfo: cannot generate an ZKIP URI with unknown MAC address (connection parameters"},
      {0x1060, Value::dict({{"connectionType", "IP"}}), std::nullopt,
       "ServiceInfo: cannot generate an Socket URI with unknown IP address"},
      {0x1060, Value::dict({{"connectionType", "Bluetooth"}}), std::nullopt,
       "ServiceInfo: cannot generate an Bluetooth URI with unknown MAC address"},
      {0x1060, Value::dict({{"connectionType", "IPP"}, {"params", Value::dict({{"IPAddress", "1"}})}}), std::nullopt,
       nullptr},
      {0x1060, Value::dict({{"connectionType", "LPD"}}), std::nullopt, nullptr},
  };
  for (const GenCase& c : cases) {
    // Must precede uri(), which picks the form by the version in force at that moment.
    zk::ns::sys::setVersion(c.version);
    auto info = ADMServiceInfoImp::initWithSpec(c.entries);
    OptString got = info->uri();
    EXPECT_EQ(got, c.want) << c.entries.description() << " at " << std::hex << c.version;
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    if (!got) {
      EXPECT_FALSE(info->container().get("URI")) << "nothing stored";
      // The checks below dereference got, which is empty here.
      continue;
    }
    // Ties the generators to the parser, which refuses text that fails this same check before any
    // scheme is looked at.
    EXPECT_TRUE(zk::ns::url::isAcceptable(*got)) << *got;
    // uri() also stores its result in the container, so the container has to be read after the
    // call.
    EXPECT_EQ(info->container().get("URI"), Value(*got));  // stored
  }
}

TEST_F(CoreURI, GeneratedURIsReadBackWhereTheFormsMatch) {
  struct Case {
    Value entries;
    // Can hold more than went in. The Rendezvous case starts with just a deviceName and returns
    // with the default type and domain, the joined RendezvousAddress and the serviceName PRINT.
    Value want;  // the components that come back
  } cases[] = {
      {Value::dict({{"connectionType", "ZKIP"}, {"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"MACAddress", "00.11.22.33.44.AA"},
                                            {"InterfaceNumber", "1"}})}}),
       Value::dict({{"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"IPAddress", "10.0.0.7"}, {"MACAddress", "00.11.22.33.44.AA"},
                                            {"InterfaceNumber", "1"}})},
                    {"connectionType", "ZKIP"}})},
      {Value::dict({{"connectionType", "USB"}, {"vendorName", "ZK"}, {"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"SerialNumber", "AB12"}})}}),
       Value::dict({{"vendorName", "ZK"}, {"modelName", "Brevix Pro"},
                    {"params", Value::dict({{"SerialNumber", "AB12"}})}, {"connectionType", "USB"}})},
      // written without type and domain: reads back with the defaults
      {Value::dict({{"connectionType", "Rendezvous"}, {"deviceName", "Office"}}),
       Value::dict({{"params", Value::dict({{"RendezvousAddress", "Office.local."}, {"BonjourServiceName", "Office"},
                                            {"BonjourServiceType", "_pdl-datastream._tcp."},
                                            {"BonjourServiceDomain", "local."}})},
                    {"deviceName", "Office"}, {"serviceName", "PRINT"}, {"connectionType", "Rendezvous"}})},
      {Value::dict({{"connectionType", "Bluetooth"}, {"params", Value::dict({{"MACAddress", "00:11:22:33:44:55"}})}}),
       Value::dict({{"params", Value::dict({{"MACAddress", "00:11:22:33:44:55"}})}, {"connectionType", "Bluetooth"}})},
      {Value::dict({{"connectionType", "IP"}, {"params", Value::dict({{"IPAddress", "fe80::1%en0"}})}}),
       Value::dict({{"params", Value::dict({{"IPAddress", "fe80::1%en0"}})}, {"connectionType", "IP"}})},
  };
  // The same components must come back from both forms, so the scheme change from mdns to dnssd
  // and the added "/?bidi" may not alter what is read.
  for (uint32_t version : {0x1030u, 0x1060u}) {
    zk::ns::sys::setVersion(version);
    for (const Case& c : cases) {
      OptString u = ADMServiceInfoImp::initWithSpec(c.entries)->uri();
      // Stops the test when there is no URI, since u is dereferenced right after.
      ASSERT_TRUE(u) << c.entries.description();
      bool ok = false;
      // The call fills ok, so the check of ok has to follow this line.
      EXPECT_EQ(parsed(*u, &ok), c.want) << *u;
      EXPECT_TRUE(ok) << *u;
    }
  }
}
