// Plug-in manager: finds a plug-in bundle in a "PlugIns" folder by matching
// its Info.plist against criteria, loads its code and answers the class that
// implements an interface. Also Core's own bundle and the runtime queries.
#pragma once
#include <mutex>

#include "ADMCoreBase.h"
#include "zkclass.h"

DM_EXPORT extern const std::string kDMServiceConnectionType;          // "DMServiceConnectionType"
DM_EXPORT extern const std::string kDMPlugInClasses;                  // "DMPlugInClasses"
DM_EXPORT extern const std::string kDMPlugInProtocol2ImplementorMap;  // "DMPlugInProtocol2ImplementorMap"
DM_EXPORT extern const std::string kDMPlugInProtocolName;             // "DMPlugInProtocolName"
DM_EXPORT extern const std::string kDMParameterPollingIntervalKey;    // "DMParameterPollingInterval"
DM_EXPORT extern const std::string kDMParameterOperationTimeoutKey;   // "DMParameterOperationTimeout"

// Core's bundle: the folder holding Core's library (test builds may move it
// with ZK_CORE_BUNDLE or DMSetCoreBundlePath). Its resources hold the
// reserved model table, the cipher settings and the "PlugIns" folder.
DM_EXPORT std::string DMCoreBundlePath();
DM_EXPORT std::string DMCoreResourcesPath();
DM_EXPORT std::string DMCorePlugInsPath();
DM_EXPORT void DMSetCoreBundlePath(const std::string& path);

// Whether the receiver satisfies the criteria (category DMDictionaryExtension).
DM_EXPORT bool containsObjectsFromDictionary(const Value& receiver, const Value& criteria);

DM_EXPORT int DMObjCClassRespondsToSelector(const zk::ns::ClassInfo* cls, const std::string& selector);
DM_EXPORT int DMObjCProtocolHasSelector(const zk::ns::ProtocolInfo* protocol, const std::string& selector);
DM_EXPORT std::string DMGetObjCProtocolName(const zk::ns::ProtocolInfo* protocol);

class DM_EXPORT ADMPlugInManager : public Object {
 public:
  // The shared manager, created on the first request and kept from then on.
  static Ref<ADMPlugInManager> sharedManager();
  // The shared manager too: an existing one is answered with one more
  // reference; otherwise a new object becomes the shared one. The slot does
  // not own it, so once its last holder lets go it is destroyed and the slot
  // is cleared.
  static Ref<ADMPlugInManager> init();
  ~ADMPlugInManager() override;
  // The class implementing the interface in the first matching plug-in of
  // Core's folder; null when none.
  const zk::ns::ClassInfo* implementorForProtocol(const zk::ns::ProtocolInfo* protocol, const Value& criteria);
  const zk::ns::ClassInfo* implementorForProtocol(const std::string& protocolName, const Value& criteria);
  bool loadPlugInMatching(const Value& criteria);
  // In the "PlugIns" folder of the bundle that holds the named class.
  bool loadPlugInForClass(const std::string& className, const Value& criteria);
  // Only Core's own "PlugIns" folder (or folders inside it) is accepted.
  bool loadPlugInFromBaseDir(const std::string& folder, const Value& criteria);
  std::string className() const override { return "ADMPlugInManager"; }
  // Test support: how many bundles the searches have opened.
  static size_t bundlesOpened();

 private:
  bool loadFrom(const std::string& folder, const Value& criteria);
};
