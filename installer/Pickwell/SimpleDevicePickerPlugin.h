// Pickwell: the installer pane in which the user picks the device model to
// install support for. The models are the entry files in the installer
// application's "Contents/Supported Products/" folder; button 1 hands the
// chosen one to the installer through the installer model.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZKInstallerPlugin.h"

namespace pickwell {

using zk::installer::Value;

class DevicesTableDataSource : public zk::installer::NibObject, public zk::installer::TableDataSource {
 public:
  // Reads the entry list once, from the main bundle's folder.
  DevicesTableDataSource();

  size_t numberOfRows() override { return devices_.size(); }
  // Four blanks and the row's "Display Name", whatever the column.
  std::string objectValue(const std::string& column, size_t row) override;
  void selectionDidChange(long selectedRow) override;

  // The selected entry, or a none value.
  Value selectedDeviceDictionary() const;
  // The selected entry's model name, or "" when none is selected.
  std::string selectedDeviceName() const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<Value> devices_;
  // The file each entry of devices_ came from. The listing in names_ also
  // holds files that could not be read, so its indexes are not the rows'.
  std::vector<std::string> sources_;
  std::vector<std::string> names_;
  uint32_t index_ = UINT32_MAX;  // no selection (-1) reads as past every row
};

class SimpleDevicePickerPlugin : public zk::installer::TVMBasePlugin {
 public:
  bool initWithModel(std::shared_ptr<zk::installer::InstallerModel> model) override;
  bool isPluginValid() override { return model() != nullptr; }
  Value stringsForQuitSheet() override { return Value::dict(); }
  long performButton1Action() override;
  long performButton4Action() override;
  // The panel's close action.
  void endSheet(zk::installer::Panel* sender);
  void sheetDidEnd(zk::installer::Panel*, long, void*) {}

  std::shared_ptr<zk::installer::NibObject> makeNibObject(const std::string& className) override;
  bool connectOutlet(const std::string& outlet, std::shared_ptr<zk::installer::NibObject> object) override;

  std::shared_ptr<zk::installer::View> pluginView() const { return pluginView_; }
  std::shared_ptr<DevicesTableDataSource> devices() const { return devices_; }
  std::shared_ptr<zk::installer::Panel> moreInfoPanel() const { return moreInfoPanel_; }

 private:
  std::shared_ptr<zk::installer::View> pluginView_;
  std::shared_ptr<DevicesTableDataSource> devices_;
  std::shared_ptr<zk::installer::Panel> moreInfoPanel_;
};

// A file name without its last extension ("a.b.plist" gives "a.b").
std::string withoutExtension(const std::string& name);

}  // namespace pickwell
