/*
 * Covers the service info itself: creation from a URI, a spec or archived data, equality and hash,
 * setters, run-loop scheduling, delegates, and the path from a resolve call to the delegate. A
 * scripted resolver replaces real discovery for three connection types: it takes its result from
 * the service's own params and reports through a short timer, so tests pump the loop to get the
 * outcome. What the resolver was given goes to one log shared by the whole process. Tests of
 * device lookup use the scripted plug-in instead.
 */
#include <gtest/gtest.h>

#include "ADMServiceResolver.h"
#include "service_doubles.h"
#include "zkarchive.h"

using coretest::RecordingDelegate;

namespace {

// A resolver that answers from the service's "params" entry "Script" (the
// resolved dictionary) after one 0.001-s timer, and records what it was
// given. Registered for the types "ZKScripted", "USB" and "Rendezvous".
struct ScriptedLog {
  // Held while the resolver writes the fields below.
  std::mutex m;
  // Totals over the whole run, never reset: compare a value before and after rather than expecting
  // a fixed count.
  int starts = 0, stops = 0;
  Value lastParameters;
  std::vector<std::string> lastModes;
};
ScriptedLog& scriptedLog() {
  // One instance, built on first use and shared by all scripted resolvers.
  static ScriptedLog log;
  return log;
}

class ScriptedResolver : public ADMBaseServiceResolver {
 public:
  // Decides the outcome at once but reports it later, as a real resolver would. The result and
  // error are stored before the timer is scheduled, so they are in place when the delegate asks
  // for them. A loop is required whenever modes is not empty, since l is used unchecked.
  void resolveService(const Ref<ADMServiceInfo>& s, double t, const Value& p, const Ref<zk::ns::RunLoop>& l,
                      const std::vector<std::string>& modes) override {
    ADMBaseServiceResolver::resolveService(s, t, p, l, modes);
    {
      std::lock_guard<std::mutex> g(scriptedLog().m);
      ++scriptedLog().starts;
      scriptedLog().lastParameters = p;
      scriptedLog().lastModes = modes;
    }
    Value script = s->connectionParams().get("Script");
    setResolvedInfo(script, nullptr);
    // A service without a script stands for a failed resolve: no result, and an error with code 7
    // that tests look for.
    if (script.isNone()) setLastError(DMErrorDictionary(7, "scripted failure"));
    // Held by the timer's callback, so the resolver lives until the report even if its service
    // lets go of it.
    auto self = std::static_pointer_cast<ADMServiceResolver>(shared_from_this());
    auto timer = zk::ns::Timer::withDelay(0.001, 0, [self, this](zk::ns::Timer&) {
      // The delegate is fetched when the timer fires, so one that was cleared or has gone in the
      // meantime is skipped.
      if (auto d = delegate()) d->serviceResolverDidFinish(self);
    });
    // The same timer goes into every mode. It fires once only, in whichever mode runs first, so
    // there is a single report.
    for (const auto& m : modes) l->addTimer(timer, m);
  }
  void stop() override {
    ADMBaseServiceResolver::stop();
    std::lock_guard<std::mutex> g(scriptedLog().m);
    ++scriptedLog().stops;
  }
};

// The type is what the registry matches; the entries differ in it alone and make the same
// resolver.
ADMServiceResolverClass scriptedClass(const std::string& type) {
  return {"ScriptedResolver", type, [] { return Ref<ADMServiceResolver>(std::make_shared<ScriptedResolver>()); }};
}
// Built before the tests run, so the entries exist by the first resolve. They also apply to any
// other test in the same program that resolves one of these types.
ADMServiceResolverRegistrar g_scripted(scriptedClass("ZKScripted"));
ADMServiceResolverRegistrar g_scriptedUSB(scriptedClass("USB"));
ADMServiceResolverRegistrar g_scriptedMDNS(scriptedClass("Rendezvous"));

// The model name "Before" shows afterwards whether the resolved values were applied or left out.
// Passing an empty Value scripts a failure.
Ref<ADMServiceInfoImp> scripted(Value resolved) {
  return ADMServiceInfoImp::initWithSpec(Value::dict(
      {{"connectionType", "ZKScripted"}, {"modelName", "Before"}, {"params", Value::dict({{"Script", resolved}})}}));
}

class CoreServiceInfo : public ::testing::Test {
 protected:
  coretest::DeviceWorld world;
};

}  // namespace

// The URI is kept as written while the values taken from it are decoded: "Brevix%20Pro" becomes
// the model name "Brevix Pro", and serial=AB12 becomes the SerialNumber parameter.
TEST_F(CoreServiceInfo, CreationFromAURI) {
  auto s = ADMServiceInfoImp::initWithURI(std::string("usb://ZK/Brevix%20Pro?serial=AB12"), kScannerDeviceClass);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->container(), Value::dict({{"URI", "usb://ZK/Brevix%20Pro?serial=AB12"},
                                         {"deviceClass", "com.zk.scanner"}, {"vendorName", "ZK"},
                                         {"modelName", "Brevix Pro"}, {"params", Value::dict({{"SerialNumber", "AB12"}})},
                                         {"connectionType", "USB"}}));
  EXPECT_EQ(s->deviceName(), "Brevix Pro");  // falls back to the model name
  EXPECT_EQ(s->serviceState(), 0);
  // Both the URI and the device class are needed; leaving out either gives null.
  EXPECT_EQ(ADMServiceInfoImp::initWithURI(std::nullopt, kScannerDeviceClass), nullptr);
  EXPECT_EQ(ADMServiceInfoImp::initWithURI(std::string("usb://ZK/M"), std::nullopt), nullptr);
  EXPECT_NE(world.log().find("ServiceInfo: cannot create a service info with unknown URI or device class (URI "
                             "'usb://ZK/M', device class '(null)')"),
            std::string::npos);
  // An unknown scheme: null without a provider, only the two keys with one.
  EXPECT_EQ(ADMServiceInfoImp::serviceInfoWithURI(std::string("gopher://x"), kPrinterDeviceClass), nullptr);
  EXPECT_NE(world.log().find("ServiceInfo: unknown connection type 'gopher'"), std::string::npos);
  EXPECT_NE(world.log().find("ServiceInfo: service info cannot be created with invalid URI 'gopher://x'."),
            std::string::npos);
  auto provider = std::make_shared<coretest::ProviderDouble>("CoreTestDeviceClass");
  // With a provider the unknown scheme is accepted, since the provider is what finds the device,
  // but nothing can be read from the URI. No connection type or vendor is stored.
  auto withProvider = ADMServiceInfoImp::initWithURI(std::string("gopher://x"), kPrinterDeviceClass, provider);
  ASSERT_TRUE(withProvider);
  EXPECT_EQ(withProvider->container(), Value::dict({{"URI", "gopher://x"}, {"deviceClass", "com.zk.printer"}}));
  EXPECT_EQ(withProvider->ioProvider(), provider);
}

// A class given in the spec wins. Otherwise the service name decides, and anything not known as a
// scanning service, a missing name included, counts as a printer.
TEST_F(CoreServiceInfo, CreationFromASpecFillsTheDeviceClass) {
  struct Case {
    Value entries;
    const char* deviceClass;
  } cases[] = {
      {Value::dict({{"serviceName", "Scan"}}), "com.zk.scanner"},
      {Value::dict({{"serviceName", "ZK-Brevix"}}), "com.zk.scanner"},
      {Value::dict({{"serviceName", "Print"}}), "com.zk.printer"},
      {Value::dict(), "com.zk.printer"},
      {Value::dict({{"serviceName", "Scan"}, {"deviceClass", "com.zk.fax"}}), "com.zk.fax"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ADMServiceInfoImp::initWithSpec(c.entries)->deviceClass(), c.deviceClass) << c.entries.description();
  EXPECT_EQ(ADMServiceInfoImp::deviceClassForServiceName(std::nullopt), "com.zk.printer");
}

// Two infos are equal when their URIs match regardless of case and their service names agree.
TEST_F(CoreServiceInfo, ServiceEqualityLowerCasesURIsButHashDoesNot) {
  auto a = ADMServiceInfoImp::initWithSpec(Value::dict({{"URI", "usb://ZK/M?serial=1"}}));
  auto b = ADMServiceInfoImp::initWithSpec(Value::dict({{"URI", "USB://zk/m?SERIAL=1"}}));
  auto named = ADMServiceInfoImp::initWithSpec(Value::dict({{"URI", "usb://ZK/M?serial=1"}, {"serviceName", "Scan"}}));
  EXPECT_TRUE(a->isEqualToServiceInfo(b));
  EXPECT_TRUE(a->isEqual(*b));
  // Same URI as a, but only this one has a service name, which is enough to make them differ.
  EXPECT_FALSE(a->isEqualToServiceInfo(named));
  // The hash is of the URI as written (kept): equal service infos may differ.
  EXPECT_NE(a->hash(), b->hash());
  // The hash covers the URI followed directly by the device class. The spec gave no class, so the
  // filled-in printer class is part of it.
  EXPECT_EQ(a->hash(), MD5Hash(std::string("usb://ZK/M?serial=1com.zk.printer")));
  // With no URI there is nothing to hash, and the result is 0.
  EXPECT_EQ(ADMServiceInfoImp::init()->hash(), 0u);
  // A USB service without a serial has no URI: two of one name compare equal.
  auto noSerial1 = ADMServiceInfoImp::initWithSpec(
      Value::dict({{"connectionType", "USB"}, {"vendorName", "ZK"}, {"modelName", "M"}, {"serviceName", "Scan"}}));
  auto noSerial2 = ADMServiceInfoImp::initWithSpec(
      Value::dict({{"connectionType", "USB"}, {"vendorName", "ZK"}, {"modelName", "N"}, {"serviceName", "Scan"}}));
  // The model names M and N differ, yet without URIs only the service name is left to compare.
  EXPECT_TRUE(noSerial1->isEqualToServiceInfo(noSerial2));
}

TEST_F(CoreServiceInfo, DeviceEqualityByModelTypeSerialAddressesAndHardwareAddress) {
  // Fixes model and connection type so that only the parameters can decide the result.
  auto dev = [](Value params) {
    return ADMServiceInfoImp::initWithSpec(
        Value::dict({{"modelName", "M"}, {"connectionType", "IP"}, {"params", params}}));
  };
  auto list = [](std::initializer_list<const char*> a) {
    Value v = Value::array();
    for (const char* s : a) v.push(s);
    return v;
  };
  // A property tells two devices apart only when both have it and the values conflict. Address
  // lists agree when they share one entry: {1, 2} and {2, 3} meet in 2, {1} and {3} do not. A
  // serial number on one side only does not count against equality.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value::dict({{"AllIPAddresses", list({"1", "2"})}}), Value::dict({{"AllIPAddresses", list({"2", "3"})}}), true},
      {Value::dict({{"AllIPAddresses", list({"1"})}}), Value::dict({{"AllIPAddresses", list({"3"})}}), false},
      {Value::dict({{"SerialNumber", "a"}}), Value::dict({{"SerialNumber", "b"}}), false},
      {Value::dict({{"SerialNumber", "a"}}), Value::dict(), true},
      {Value::dict({{"MACAddress", "x"}}), Value::dict({{"MACAddress", "y"}}), false},
      {Value::dict({{"MACAddress", "x"}, {"SerialNumber", "s"}}), Value::dict({{"MACAddress", "x"}}), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dev(c.a)->isEqualToDeviceInfo(dev(c.b)), c.equal) << c.a.description() << " / " << c.b.description();
  // Same model and no conflicting parameters: the connection type alone separates the two.
  auto other = ADMServiceInfoImp::initWithSpec(Value::dict({{"modelName", "M"}, {"connectionType", "USB"}}));
  EXPECT_FALSE(dev(Value::dict())->isEqualToDeviceInfo(other));
}

TEST_F(CoreServiceInfo, ArchivesRestoreTheContainerOnly) {
  auto a = ADMServiceInfoImp::initWithURI(std::string("usb://ZK/Brevix?serial=9"), kScannerDeviceClass);
  auto delegate = std::make_shared<RecordingDelegate>();
  a->setDelegate(delegate);
  // Set away from 0 to show that neither the archive nor the copy carries the state over.
  a->setServiceState(1);
  auto data = a->dataRepresentation();
  ASSERT_TRUE(data);
  auto b = ADMServiceInfoImp::initWithData(data);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->isEqualToServiceInfo(b));
  EXPECT_EQ(b->container(), a->container());
  EXPECT_EQ(b->serviceState(), 0);
  EXPECT_EQ(b->delegate(), nullptr);
  // A copy behaves like a restored archive: same container, state back to 0.
  auto c = std::static_pointer_cast<ADMServiceInfoImp>(a->copyInfo());
  EXPECT_EQ(c->container(), a->container());
  EXPECT_EQ(c->serviceState(), 0);
  // Outside bytes: null data gives null, undecodable data an empty info.
  EXPECT_EQ(ADMServiceInfoImp::initWithData(std::nullopt), nullptr);
  // The first string cannot be decoded at all. The second is a well-formed property list, but its
  // root is an array where a dictionary is needed. Both give an empty info, not null.
  for (std::string junk : {std::string("junk"), std::string("<plist><array><string>x</string></array></plist>")}) {
    auto e = ADMServiceInfoImp::serviceInfoWithData(Bytes(junk.begin(), junk.end()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->container(), Value::dict());
    EXPECT_EQ(e->dataRepresentation().has_value(), true);  // an empty dictionary still archives
  }
}

// When an archive holds a URI, what the URI says replaces the stored values: "Stale" becomes
// "Real" and serial "0" becomes "1". Values the URI does not mention, such as IPPort, are kept.
TEST_F(CoreServiceInfo, RestoringAppliesTheURIOverArchivedValues) {
  Value archived = Value::dict({{"URI", "usb://ZK/Real?serial=1"}, {"modelName", "Stale"}, {"deviceName", "Desk"},
                                {"params", Value::dict({{"SerialNumber", "0"}, {"IPPort", "x"}})}});
  auto bytes = zk::ns::archive::encode(archived);
  auto s = ADMServiceInfoImp::initWithData(bytes);
  EXPECT_EQ(s->modelName(), "Real");
  EXPECT_EQ(s->vendorName(), "ZK");
  EXPECT_EQ(s->deviceName(), "Desk");  // the URI has none: the archived one stays
  EXPECT_EQ(s->connectionParams(), Value::dict({{"SerialNumber", "1"}, {"IPPort", "x"}}));
}

TEST_F(CoreServiceInfo, SettersMergeParametersAndJudgeTheResolvedVendor) {
  auto s = ADMServiceInfoImp::initWithSpec(Value::dict({{"modelName", "Old"}, {"params", Value::dict({{"IPAddress", "1"}})}}));
  // Adds to the existing parameters instead of replacing them, so IPAddress survives.
  s->setConnectionParams(Value::dict({{"IPPort", "80"}}));
  EXPECT_EQ(s->connectionParams(), Value::dict({{"IPAddress", "1"}, {"IPPort", "80"}}));
  // Empty arguments are ignored by these setters; the two parameters are still there below.
  s->setConnectionParams(Value());
  s->setDeviceName(std::nullopt);
  s->setVendorName(std::nullopt);
  EXPECT_EQ(s->connectionParams().count(), 2u);
  // The resolved vendor decides whether the rest is used. Either spelling of the maker's name is
  // accepted in any case and gives state 1 with the new model. Another vendor or an empty one
  // gives state 2 and leaves the old model in place.
  struct Case {
    const char* vendor;
    int state;
    const char* model;
  } cases[] = {{"zK", 1, "New"}, {"Zorvan-Keltor", 1, "New"}, {"Acme", 2, "Old"}, {"", 2, "Old"}};
  for (const Case& c : cases) {
    auto t = ADMServiceInfoImp::initWithSpec(Value::dict({{"modelName", "Old"}}));
    t->setResolvedSpec(Value::dict({{"vendorName", c.vendor}, {"modelName", "New"}}));
    EXPECT_EQ(t->serviceState(), c.state) << c.vendor;
    EXPECT_EQ(t->modelName(), c.model) << c.vendor;
  }
  // 9 is binary 1001; keeping the low three bits leaves 001, which is 1.
  s->setServiceState(9);
  EXPECT_EQ(s->serviceState(), 1);  // the low three bits
}

TEST_F(CoreServiceInfo, SchedulingOnRunLoopsAndModes) {
  auto s = ADMServiceInfoImp::init();
  auto here = zk::ns::RunLoop::current();
  // A null loop means the calling thread's and a missing mode means the default one.
  s->scheduleInRunLoop(nullptr, std::nullopt);
  EXPECT_EQ(s->scheduledRunLoop(), here);
  EXPECT_EQ(s->scheduledModes(), std::vector<std::string>{zk::ns::RunLoop::defaultMode()});
  // Scheduling puts a stub port into the mode, so that a loop running in it waits instead of
  // finishing at once.
  EXPECT_TRUE(here->modeHasSources(zk::ns::RunLoop::defaultMode()));
  // The same loop again: the mode is added to those already scheduled.
  s->scheduleInRunLoop(here, std::string("Other"));
  EXPECT_EQ(s->scheduledModes().size(), 2u);
  // Another loop: moved there with only the new mode.
  Ref<zk::ns::RunLoop> there;
  // Borrows the loop of a short-lived thread. The reference keeps it alive after the thread has
  // ended.
  std::thread([&] { there = zk::ns::RunLoop::current(); }).join();
  s->scheduleInRunLoop(there, std::string("X"));
  EXPECT_EQ(s->scheduledModes(), std::vector<std::string>{"X"});
  // Moving to another loop must also take the port out of the old one, or that mode could never
  // finish.
  EXPECT_FALSE(here->modeHasSources(zk::ns::RunLoop::defaultMode()));
  // Removing the last mode also clears the loop.
  s->removeFromRunLoop(there, std::string("X"));
  EXPECT_EQ(s->scheduledRunLoop(), nullptr);
  // Destruction takes the stub port out, so the mode can finish.
  s->scheduleInRunLoop(nullptr, std::nullopt);
  s.reset();
  EXPECT_FALSE(here->modeHasSources(zk::ns::RunLoop::defaultMode()));
  EXPECT_EQ(here->runMode(zk::ns::RunLoop::defaultMode(), 0), zk::ns::RunLoop::Result::Finished);
}

TEST_F(CoreServiceInfo, DelegatesAreAskedOnceAndHeldWeakly) {
  auto s = scripted(Value::dict({{"vendorName", "ZK"}, {"modelName", "After"}}));
  // Answers only for serviceInfoDidResolve:, so the first thing it can hear is "did", with no
  // "will" before it.
  auto d = std::make_shared<RecordingDelegate>(false, true, false);
  s->setDelegate(d);
  // setDelegate asks once for each of the three optional operations and remembers the answers; the
  // resolve below relies on them.
  EXPECT_EQ(d->questions.load(), 3);
  s->resolveWithTimeout(5);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  EXPECT_EQ(d->questions.load(), 3);  // not asked again at the calls
  EXPECT_EQ(d->heard()[0].what, "did");
  // A delegate that is gone is not called.
  auto t = scripted(Value());
  {
    auto gone = std::make_shared<RecordingDelegate>();
    t->setDelegate(gone);
  }
  // The service does not keep its delegate alive, so it reads as null once the block has dropped
  // the last reference.
  EXPECT_EQ(t->delegate(), nullptr);
  t->resolveWithTimeout(5);
  // There is no delegate left to count notices, so the end of the resolve is read from the service
  // itself.
  ASSERT_TRUE(coretest::pumpUntil([&] { return !t->isResolving(); }));
  EXPECT_EQ(t->serviceState(), 2);
}

TEST_F(CoreServiceInfo, ResolvingThroughTheScriptedResolver) {
  // The three outcomes are a result from the maker, a result from a foreign vendor, and no result.
  // The last two both end in state 2 with the model still "Before"; only the error tells them
  // apart.
  struct Case {
    Value resolved;
    int state;
    const char* heard;
    const char* model;
  } cases[] = {
      {Value::dict({{"vendorName", "ZK"}, {"modelName", "After"}, {"params", Value::dict({{"SerialNumber", "5"}})}}),
       1, "did", "After"},
      {Value::dict({{"vendorName", "Acme"}, {"modelName", "After"}}), 2, "didNot", "Before"},
      {Value(), 2, "didNot", "Before"},  // the resolver's error
  };
  for (const Case& c : cases) {
    auto s = scripted(c.resolved);
    auto d = std::make_shared<RecordingDelegate>();
    s->setDelegate(d);
    s->resolveServiceWithParameters(Value::array({"deviceName"}), 5);
    s->resolveServiceWithParameters(Value::array({"deviceName"}), 5);  // ignored while resolving
    ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
    auto heard = d->heard();
    // One "will" and one outcome. A second resolve that was not ignored would have added entries.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].what, "will");  // one only
    EXPECT_EQ(heard[1].what, c.heard);
    // The report comes through the scheduled loop, which is the one this thread pumps.
    EXPECT_EQ(heard[1].thread, std::this_thread::get_id());
    EXPECT_EQ(s->serviceState(), c.state);
    EXPECT_EQ(s->modelName(), c.model);
    EXPECT_FALSE(s->isResolving());
    if (c.resolved.isNone()) {
      // The code scripted in ScriptedResolver reaches the delegate unchanged.
      EXPECT_EQ(heard[1].error.get("DMErrorCode"), Value(7));
    } else {
      EXPECT_TRUE(heard[1].error.isNone());  // a foreign vendor alone gives no error
    }
  }
  // No test step scheduled the services, so the resolve itself fell back to the default mode.
  EXPECT_EQ(scriptedLog().lastModes, std::vector<std::string>{zk::ns::RunLoop::defaultMode()});
}

TEST_F(CoreServiceInfo, ResolvingByTimeOutUsesTheDefaultParameterLists) {
  auto usb = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "USB"}}));
  usb->resolveWithTimeout(1);
  // USB has no default list, so the resolver is given an empty value rather than an empty array.
  EXPECT_TRUE(scriptedLog().lastParameters.isNone());
  usb->stop();
  auto mdns = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "Rendezvous"}}));
  mdns->resolveWithTimeout(1);
  EXPECT_EQ(scriptedLog().lastParameters, Value::array({"deviceName", "SerialNumber"}));
  // The count includes earlier stops, such as the one for usb above, so only the difference says
  // something about the destruction.
  int stops = scriptedLog().stops;
  mdns.reset();  // destruction stops the resolve without a report
  EXPECT_EQ(scriptedLog().stops, stops + 1);
  // Shows the table behind the defaults: ZKIP asks for four parameters, while a type without an
  // entry gives an empty value.
  EXPECT_EQ(DMConnectionTypeToParametersMap().get("ZKIP"),
            Value::array({"deviceName", "SerialNumber", "InterfaceNumber", "MACAddress"}));
  EXPECT_TRUE(DMConnectionTypeToParametersMap().get("IPP").isNone());
}

TEST_F(CoreServiceInfo, DevicesAreLocatedThroughTheProviderOrThePlugInManager) {
  auto viaPlugIn = coretest::testService("loc", Value::dict({{"Vendor", "ZK"}, {"Model", "Found"}}));
  Ref<IDMDevice> dev = viaPlugIn->device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->className(), "CoreTestDeviceClass");
  // The same object comes back, and the plug-in's init count of 1 below confirms that no second
  // device was made.
  EXPECT_EQ(viaPlugIn->device(), dev);  // stored
  EXPECT_FALSE(viaPlugIn->isReachable());  // no device ID scripted
  EXPECT_EQ(coretest::DeviceWorld::count("loc", "init"), 1);
  // The model name comes from the device when the container has none.
  EXPECT_EQ(viaPlugIn->modelName(), "Found");
  // Reached without any resolve call: finding a device of the maker is enough.
  EXPECT_EQ(viaPlugIn->serviceState(), 1);
  // No plug-in for the type: nothing.
  auto none = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "Nowhere"}}));
  // A type that no plug-in serves gives null, which also makes the service unreachable.
  EXPECT_EQ(none->device(), nullptr);
  EXPECT_FALSE(none->isReachable());
  // A provider names the class; the plug-in's code is loaded by now.
  auto provider = std::make_shared<coretest::ProviderDouble>("CoreTestDeviceClass");
  auto viaProvider = ADMServiceInfoImp::initWithURI(std::string("usb://ZK/M"), kScannerDeviceClass, provider);
  // The handler is optional; a null one still locates the device.
  EXPECT_TRUE(viaProvider->locateDeviceWithHandler(nullptr));
  // The provider is asked exactly once, and for the device interface only.
  EXPECT_EQ(provider->asked, std::vector<std::string>{"IDMDevice"});
}
