// Model files used by the model-database tests.
#pragma once
#include <string>

namespace coretest {

// The inside of one scanner model, to be wrapped by xmlModel. Its details feed particular checks:
// class 263 does not fit in eight bits (256 + 7), the second Entry lacks most attributes, and svcX
// is preferred for twain but missing from the ServiceList. Duplex has properties while Color has
// only text. The printer class repeats the interface name "scan", so a search by that name has to
// gather services from both classes. Changing names, order or counts here changes the results
// expected in model_test.cpp.
inline const char* kScannerModelBody = R"(  <Information>
    <VendorName>ZK</VendorName>
    <Family>Photo</Family>
    <ModelId>12</ModelId>
  </Information>
  <Transport>
    <Dot4Locations><Location>a</Location><Location>b</Location></Dot4Locations>
    <IOChannel name="USB">
      <Entry class="255" subclass="1" protocol="2" port="9100" channel="scan" profile="4390">
        <IANAService>iana</IANAService><DNS-SD>_scan._tcp</DNS-SD>
      </Entry>
      <Entry class="263" alternate="2"/>
    </IOChannel>
  </Transport>
  <DeviceClass name="scanner">
    <FunctionalInterface name="scan">
      <SpecificInfo><Mode>flatbed</Mode></SpecificInfo>
      <ConnectionList><Connection type="usb"><Service name="svcA"/><Service name="svcB"/></Connection></ConnectionList>
      <ProtocolSpecificConnectionList>
        <Connection type="usb"><Protocol name="twain"><Service name="svcB"/><Service name="svcX"/></Protocol></Connection>
      </ProtocolSpecificConnectionList>
      <ServiceList>
        <Service name="svcA">
          <ClassName>ClassA</ClassName>
          <SpecificInfo><ProtocolsList><Protocol name="twain">
            <ImplementorClass>Impl</ImplementorClass>
            <FeaturesList>
              <Feature name="Duplex"><Property name="p1">v1</Property><Property name="p2">v2</Property></Feature>
              <Feature name="Color">yes</Feature>
            </FeaturesList>
          </Protocol></ProtocolsList></SpecificInfo>
        </Service>
        <Service name="svcB"><ClassName>ClassB</ClassName></Service>
      </ServiceList>
    </FunctionalInterface>
    <FunctionalInterface name="button"/>
  </DeviceClass>
  <DeviceClass name="printer">
    <FunctionalInterface name="scan"><ServiceList><Service name="svcP"/><Service name="svcQ"/></ServiceList></FunctionalInterface>
  </DeviceClass>)";

}  // namespace coretest
