/*
 * Fills a table from a folder of property lists and passes the chosen row on through the installer
 * model. The data source parses the files once, when it is built, and serves rows and selection
 * from memory. Loading the nib connects the view, data source and panel by outlet name. The button
 * actions therefore come after initWithModel, and do nothing when the outlet they need is null.
 */
#include "SimpleDevicePickerPlugin.h"

namespace pickwell {
std::string withoutExtension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  // A dot in first position belongs to the name: ".plist" stays whole, while "a.plist" gives "a".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

DevicesTableDataSource::DevicesTableDataSource() {
  const std::string folder = zk::installer::mainBundlePath() + "/Contents/Supported Products/";
  zk::installer::listFolderSorted(folder, names_);  // a missing folder: no entries
  devices_.reserve(8);
  for (const auto& name : names_) {
    auto parsed = zk::plist::parseFile(folder + name);
    // A file that does not parse to a dictionary gets no row. devices_ and sources_ grow together
    // below, so one index serves both.
    if (!parsed.ok() || !parsed.value.asDict()) continue;
    devices_.push_back(parsed.value);
    sources_.push_back(name);
  }
}

std::string DevicesTableDataSource::objectValue(const std::string&, size_t row) {
  if (row >= devices_.size()) return "    ";
  const Value display = devices_[row].asDict()->get("Display Name");
  const std::string* name = display.asString();
  return "    " + (name ? *name : std::string());
}

// With nothing selected index_ becomes 4294967295, which fails the size test in both getters
// below.
void DevicesTableDataSource::selectionDidChange(long selectedRow) {
  // The table's -1 for no selection is kept as the largest unsigned value.
  index_ = static_cast<uint32_t>(static_cast<int64_t>(selectedRow) & 0xFFFFFFFFu);
}

Value DevicesTableDataSource::selectedDeviceDictionary() const {
  return index_ < devices_.size() ? devices_[index_] : Value();
}

std::string DevicesTableDataSource::selectedDeviceName() const {
  return index_ < devices_.size() ? withoutExtension(sources_[index_]) : std::string();
}

bool SimpleDevicePickerPlugin::initWithModel(std::shared_ptr<zk::installer::InstallerModel> model) {
  // The model is moved into the base class here, so later code must reach it through model().
  if (!TVMBasePlugin::initWithModel(std::move(model))) return false;
  zk::installer::loadNibNamed(bundlePath(), "SimpleDevicePickerPlugin", *this);
  if (pluginView_) {
    setContentView(pluginView_);
    setIsButton3Hidden(true);
    setIsButton4Hidden(true);
  }
  setInnerPaneTitle("Select Device");
  return true;
}

std::shared_ptr<zk::installer::NibObject> SimpleDevicePickerPlugin::makeNibObject(const std::string& className) {
  if (className == "DevicesTableDataSource") return std::make_shared<DevicesTableDataSource>();
  return nullptr;
}

bool SimpleDevicePickerPlugin::connectOutlet(const std::string& outlet,
                                             std::shared_ptr<zk::installer::NibObject> object) {
  // A known outlet returns true even when the object is of another type; the cast then leaves the
  // member null.
  if (outlet == "_pluginView") pluginView_ = std::dynamic_pointer_cast<zk::installer::View>(object);
  else if (outlet == "_devices") devices_ = std::dynamic_pointer_cast<DevicesTableDataSource>(object);
  else if (outlet == "_moreInfoPanel") moreInfoPanel_ = std::dynamic_pointer_cast<zk::installer::Panel>(object);
  else return false;
  return true;
}

long SimpleDevicePickerPlugin::performButton1Action() {
  if (!devices_) return 0;
  Value entry = devices_->selectedDeviceDictionary();
  // Without a selection the entry is a none value, and the model stays untouched.
  if (!entry.asDict()) return 0;
  const std::string modelName = devices_->selectedDeviceName();
  setModelObjectForKey(Value(modelName), "Installed Device Model Name");
  setModelObjectForKey(entry.asDict()->get("Display Name"), "Localized Display Name");
  // The entry's "Device Kind" is stored as "Device Type", next to the model name taken from the
  // file name.
  Value device = Value::dict();
  device.asDict()->set("Device Type", entry.asDict()->get("Device Kind"));
  device.asDict()->set("Model Name", Value(modelName));
  setModelObjectForKey(device, "DeviceDictionary");
  return 0;
}

long SimpleDevicePickerPlugin::performButton4Action() {
  if (!moreInfoPanel_) return 0;
  zk::installer::Window* window = mainWindow();
  if (!window) return 0;
  // The sheet must be up before the modal run, which endSheet ends through stopModal.
  window->beginSheet(moreInfoPanel_.get(), this,
                     [this](zk::installer::Panel* p, long code) { sheetDidEnd(p, code, nullptr); });
  window->runModalForWindow(moreInfoPanel_.get());
  return 0;
}

void SimpleDevicePickerPlugin::endSheet(zk::installer::Panel* sender) {
  zk::installer::Window* window = mainWindow();
  if (window) window->endSheet(moreInfoPanel_.get(), 0);
  if (moreInfoPanel_) moreInfoPanel_->orderOut();
  if (window) window->stopModal();
  if (moreInfoPanel_) moreInfoPanel_->close();
  (void)sender;
}

}  // namespace pickwell

extern "C" __attribute__((visibility("default"))) zk::installer::TVMBasePlugin* ZKInstallerPluginCreate() {
  // Nothing here keeps the pointer, so the object belongs to the caller.
  return new pickwell::SimpleDevicePickerPlugin;
}
