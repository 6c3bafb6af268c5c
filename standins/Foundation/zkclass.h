// Class and interface registry: what the object runtime answers by name.
// Core's classes and each plug-in's classes register from static registrars
// when their code loads; a class registered while a bundle's code is loading
// is recorded as belonging to that bundle.
#pragma once
#include <any>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zkobject.h"

namespace zk::ns {

struct ZKNS_API ClassInfo {
  std::string name;
  std::string superName;                 // "" for a root class
  std::function<Ref<Object>()> init;     // plain init; empty when not offered
  std::map<std::string, std::any> initializers;  // selector -> typed std::function
  std::set<std::string> instanceOps;     // own instance operations
  std::set<std::string> classOps;        // own class operations
  std::set<std::string> protocols;       // adopted interfaces
  std::string bundlePath;                // filled by the registry
};

struct ZKNS_API ProtocolInfo {
  std::string name;                      // may be empty
  std::set<std::string> requiredInstanceOps;
  std::set<std::string> instanceOps;     // required and optional
};

class ZKNS_API ClassRegistry {
 public:
  static void registerClass(ClassInfo info);
  static void registerProtocol(ProtocolInfo info);
  // nullptr when no loaded code defines the class.
  static const ClassInfo* lookup(const std::string& name);
  static const ProtocolInfo* protocol(const std::string& name);
  // Instance operations of the class and its ancestors.
  static bool instancesRespond(const std::string& className, const std::string& selector);
  static bool classResponds(const std::string& className, const std::string& selector);
  static bool conformsTo(const std::string& className, const std::string& protocol);
  // Bundle recorded for classes registered while it loads; "" outside loads.
  static void setLoadingBundle(const std::string& bundlePath);
  // Bundle of classes registered outside any load (Core's own).
  static void setMainBundlePath(const std::string& bundlePath);
  static std::string mainBundlePath();
};

// Registers a class at static-initialisation time.
struct ZKNS_API ClassRegistrar {
  explicit ClassRegistrar(ClassInfo info) { ClassRegistry::registerClass(std::move(info)); }
};

}  // namespace zk::ns
