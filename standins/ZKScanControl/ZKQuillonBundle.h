// The scanner-access framework's device models, as scanning applications see
// them: one ZKQuillonBundle per model, listed from a resource list (a
// property-list array, see Models.plist) or set by a test.
//
// A model's `connected` asks the presence test the application installed
// (setPresenceTest); without one every model reads not connected. The
// product line's lists (allZintar...) live here rather than with the
// preferences, because both the preferences and the access extensions use
// them.
//
// Not thread-safe beyond this: the model list is swapped under a lock and
// handed out as shared pointers, so a reader keeps the models it was given.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZKScanDiscovery.h"
#include "zkplist.h"

namespace zk::scancontrol {

class ZKQuillonBundle;
using BundleRef = std::shared_ptr<ZKQuillonBundle>;
// nullopt stands for the framework's nil list.
using BundleList = std::optional<std::vector<BundleRef>>;

struct ModelDescription {
  std::string modelName;
  std::string modelNumber;
  int quillonType = 0;  // 0 for the models of this product line
  uint16_t deviceID = 0;
  std::optional<std::vector<std::string>> buttons;  // front-panel order; nullopt: no list
  plist::Value usbDeviceItem;                       // a dict, or none
};

class ZKQuillonBundle {
 public:
  explicit ZKQuillonBundle(ModelDescription d) : d_(std::move(d)) {}

  static BundleList allQuillonBundles();
  // The models whose presence test finds them on the bus.
  static BundleList allConnectedQuillonBundles();
  static BundleRef quillonBundleForModelName(const std::string& name);
  static BundleRef quillonBundleForPID(uint16_t productId);

  // The product line: quillonType 0, one per model number (the first
  // listed wins), in list order; nil when the list is nil or empty.
  static BundleList allZintarBundles();
  static BundleList allConnectedZintarBundles();
  static std::optional<std::vector<std::string>> allZintarModelNames();
  static std::optional<std::vector<std::string>> allConnectedZintarModelNames();

  int quillonType() const { return d_.quillonType; }
  const std::string& modelNumber() const { return d_.modelNumber; }
  const std::string& modelName() const { return d_.modelName; }
  uint16_t deviceID() const { return d_.deviceID; }
  bool connected() const;
  const std::optional<std::vector<std::string>>& buttons() const { return d_.buttons; }
  const plist::Value& usbDeviceItem() const { return d_.usbDeviceItem; }
  // The device URI and capabilities for a discovered service: a "zkusb:"
  // URI and a dict naming the model, unless a test switched either off.
  std::optional<std::string> uriWithServiceInfo(const devicemodel::ADMServiceInfo& info) const;
  plist::Value deviceCapabilitiesForServiceInfo(const devicemodel::ADMServiceInfo& info) const;
  static void setServiceAnswers(bool uri, bool capabilities);
  void setTrueHardwareModelName(const std::string& name);
  std::string trueHardwareModelName() const;

  // The list source. The default is the resource list named by the build;
  // setModels replaces it (nullopt: the framework lists nil).
  static void setModels(std::optional<std::vector<ModelDescription>> models);
  // Reads a resource list: an array of dicts with "Model Name", "Model
  // Number", "Quillon Type", "Device ID" (number), "Buttons" (array of
  // strings) and "USB Device Item" (dict). nullopt when unreadable.
  static std::optional<std::vector<ModelDescription>> readModelList(const std::string& path);
  static std::string defaultModelListPath();
  // Presence test used by connected(); empty: nothing is connected.
  static void setPresenceTest(std::function<bool(uint16_t productId)> test);
  // Back to the resource list and no presence test.
  static void resetForTesting();

 private:
  ModelDescription d_;
  std::string trueName_;
};

}  // namespace zk::scancontrol
