/*
 * Drives the device picker pane through its public actions and checks what reaches the shared
 * model and the window. Each test lays out product entries and an interface file under the scratch
 * root, then make() builds and initialises a plugin from them. A row selected in the content view
 * is turned by button one into three model keys, while button four runs the info panel as a modal
 * sheet recorded in the window's events. Files must be in place before make(), and one test loads
 * the built bundle instead of the linked class.
 */
#include <memory>

#include "InstallerFixture.h"
#include "SimpleDevicePickerPlugin.h"
#include "zkbundle.h"

namespace {

using pickwell::SimpleDevicePickerPlugin;
using zk::installer::InstallerModel;
using zk::installer::Value;

Value entry(const std::string& display, const std::string& kind) {
  auto d = Value::dict();
  d.asDict()->set("Display Name", Value(display));
  d.asDict()->set("Device Kind", Value(kind));
  return d;
}

class Pickwell : public zktest::InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    products = app + "/Contents/Supported Products/";
    pluginBundle = root + "/Pickwell.bundle";
  }
  // The interface file, holding the outlets named.
  void writeNib(const std::vector<std::pair<std::string, std::string>>& objects) {
    // "Objects" maps each outlet to its class, while the two table keys refer to outlets by name.
    // Those keys are written even when the outlet is left out, so a test can present an interface
    // file whose table view does not exist.
    auto nib = Value::dict();
    auto o = Value::dict();
    for (const auto& [outlet, cls] : objects) o.asDict()->set(outlet, Value(cls));
    nib.asDict()->set("Objects", o);
    nib.asDict()->set("TableView", Value("_pluginView"));
    nib.asDict()->set("TableDataSource", Value("_devices"));
    writePlist(pluginBundle + "/Contents/Resources/SimpleDevicePickerPlugin.nib.plist", nib);
  }
  void writeFullNib() {
    writeNib({{"_pluginView", "View"}, {"_devices", "DevicesTableDataSource"}, {"_moreInfoPanel", "Panel"}});
  }
  // Two good entries after a file that is no property list and one whose
  // root is no dictionary, both sorting first.
  void writeProducts() {
    write(products + "0 notes.plist", "not a property list");
    writePlist(products + "1 list.plist", strings({"Display Name"}));
    writePlist(products + "Alpha.plist", entry("ZK Alpha", "Flatbed Scanner"));
    writePlist(products + "Beta.v2.plist", entry("ZK Beta", "Document Scanner"));
  }
  std::unique_ptr<SimpleDevicePickerPlugin> make() {
    // Bundle path and window are set before initialisation. The model is the one the fixture holds
    // at this moment, so a test that wants a fresh model must replace it before calling make().
    auto p = std::make_unique<SimpleDevicePickerPlugin>();
    p->setBundlePath(pluginBundle);
    p->setMainWindow(&window);
    EXPECT_TRUE(p->initWithModel(model));
    return p;
  }

  std::string products, pluginBundle;
  std::shared_ptr<InstallerModel> model = std::make_shared<InstallerModel>();
  zk::installer::Window window;
};

TEST_F(Pickwell, UnreadableEntriesAreSkippedAndTheSecondRowRecordsItsOwnFile) {
  writeProducts();
  writeFullNib();
  auto plugin = make();
  auto view = plugin->contentView();
  ASSERT_TRUE(view);
  // All four files count as names but only two become rows, so row and file positions differ. Row
  // 1 is "Beta.v2.plist", whereas the second file in sorted order is "1 list.plist"; using the row
  // as a file index would record the wrong entry.
  EXPECT_EQ(plugin->devices()->names().size(), 4u);
  EXPECT_EQ(view->rows(), (std::vector<std::string>{"    ZK Alpha", "    ZK Beta"}));

  view->selectRow(1);
  EXPECT_EQ(plugin->performButton1Action(), 0);
  // The model name is the file of that entry, only the last extension cut.
  EXPECT_EQ(model->objectForKey("Installed Device Model Name"), Value("Beta.v2"));
  EXPECT_EQ(model->objectForKey("Localized Display Name"), Value("ZK Beta"));
  auto device = Value::dict();
  device.asDict()->set("Device Type", Value("Document Scanner"));
  device.asDict()->set("Model Name", Value("Beta.v2"));
  EXPECT_EQ(model->objectForKey("DeviceDictionary"), device);

  // Pressing again after another choice overwrites the three keys.
  view->selectRow(0);
  plugin->performButton1Action();
  EXPECT_EQ(model->objectForKey("Installed Device Model Name"), Value("Alpha"));
  // The size stays 3 after the second press, so the action replaces values and leaves no key from
  // the earlier choice.
  EXPECT_EQ(model->dictionary().asDict()->size(), 3u);
}

TEST_F(Pickwell, WithoutASelectionButtonOneLeavesTheModelUntouched) {
  writeProducts();
  writeFullNib();
  struct Case {
    const char* what;
    std::vector<long> selections;
  };
  // The table has rows 0 and 1, so 2 is the first row past the end. The middle case selects a good
  // row first, to show that -1 really drops it.
  const Case cases[] = {
      {"never selected", {}},
      {"selection cleared (-1)", {1, -1}},
      {"row past the end", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model and plugin for each case keep an earlier selection or result from deciding a
    // later one.
    model = std::make_shared<InstallerModel>();
    auto plugin = make();
    for (long r : c.selections) plugin->contentView()->selectRow(r);
    EXPECT_EQ(plugin->performButton1Action(), 0);
    EXPECT_TRUE(model->dictionary().asDict()->empty());
    EXPECT_TRUE(plugin->devices()->selectedDeviceDictionary().isNone());
    EXPECT_EQ(plugin->devices()->selectedDeviceName(), "");
  }
}

TEST_F(Pickwell, ThePaneIsSetUpWithItsTitleAndButtonsThreeAndFourHidden) {
  writeProducts();
  writeFullNib();
  auto plugin = make();
  EXPECT_EQ(plugin->contentView(), plugin->pluginView());
  EXPECT_TRUE(plugin->isButton3Hidden());
  EXPECT_TRUE(plugin->isButton4Hidden());
  EXPECT_EQ(plugin->innerPaneTitle(), "Select Device");
  EXPECT_TRUE(plugin->isPluginValid());
  EXPECT_EQ(plugin->stringsForQuitSheet(), Value::dict());

  // A plugin that never went through initialisation is the counterpart to the valid one above:
  // validity is gained by initialising, not by construction.
  SimpleDevicePickerPlugin unset;
  EXPECT_FALSE(unset.isPluginValid());
}

TEST_F(Pickwell, WithoutAPaneViewTheButtonsStayAndTheTitleIsStillSet) {
  // Only the data source is present, so there is no view to show. Hiding buttons three and four
  // depends on that view; setting the title does not.
  writeNib({{"_devices", "DevicesTableDataSource"}});
  auto plugin = make();
  EXPECT_FALSE(plugin->contentView());
  EXPECT_FALSE(plugin->isButton3Hidden());
  EXPECT_FALSE(plugin->isButton4Hidden());
  EXPECT_EQ(plugin->innerPaneTitle(), "Select Device");
}

TEST_F(Pickwell, AMissingFolderGivesAnEmptyTable) {
  // No products are written, so the folder itself is absent. Initialisation must still succeed,
  // and row 0 is then already past the end, which makes button one a no-op.
  writeFullNib();
  auto plugin = make();
  EXPECT_TRUE(plugin->contentView()->rows().empty());
  plugin->contentView()->selectRow(0);
  plugin->performButton1Action();
  EXPECT_TRUE(model->dictionary().asDict()->empty());
}

TEST_F(Pickwell, ButtonFourShowsTheMoreInfoPanelAsASheetAndRunsItModally) {
  writeProducts();
  writeFullNib();
  auto plugin = make();
  auto* panel = plugin->moreInfoPanel().get();
  ASSERT_NE(panel, nullptr);
  bool visibleDuringRun = false;
  // The hook acts as the user while the modal run is in progress. It takes its readings before
  // endSheet, since afterwards the panel is hidden and closed, and its call to endSheet is what
  // puts "endSheet" and "stopModal" after "runModal" in the events.
  window.modalHook = [&](zk::installer::Window& w, zk::installer::Panel* p) {
    visibleDuringRun = p == panel && p->visible && w.inModalRun() && p->sheetParent == &w;
    plugin->endSheet(p);  // the panel's close button
  };
  EXPECT_EQ(plugin->performButton4Action(), 0);
  EXPECT_TRUE(visibleDuringRun);
  const auto& ev = window.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].what, "beginSheet");
  EXPECT_TRUE(ev[0].hasDelegate);
  EXPECT_EQ(ev[1].what, "runModal");
  EXPECT_EQ(ev[2].what, "endSheet");
  EXPECT_EQ(ev[2].code, 0);
  EXPECT_EQ(ev[3].what, "stopModal");
  EXPECT_FALSE(panel->visible);
  EXPECT_TRUE(panel->closed);
}

TEST_F(Pickwell, ButtonFourWithoutAPanelDoesNothing) {
  writeNib({{"_pluginView", "View"}, {"_devices", "DevicesTableDataSource"}});
  auto plugin = make();
  EXPECT_EQ(plugin->performButton4Action(), 0);
  EXPECT_TRUE(window.events().empty());
}

TEST_F(Pickwell, TheBundleLoadsThroughItsFactoryAndReadsItsOwnInterfaceFile) {
  writeProducts();
  // This is the built bundle, not the scratch pluginBundle, and no interface file is written by
  // the test. The view checked below can therefore come only from the bundle's own resources,
  // while the products still come from the scratch application.
  const std::string bundlePath = std::string(ZK_BUNDLE_DIR) + "/Pickwell.bundle";
  auto bundle = zk::Bundle::open(bundlePath);
  ASSERT_TRUE(bundle);
  auto create = reinterpret_cast<zk::installer::PluginFactory>(bundle->function(zk::installer::kPluginFactorySymbol));
  ASSERT_NE(create, nullptr);
  // The factory hands over ownership of a raw pointer. Declared after the bundle handle, the
  // plugin is destroyed before that handle is released.
  std::unique_ptr<zk::installer::TVMBasePlugin> plugin(create());
  plugin->setBundlePath(bundlePath);
  ASSERT_TRUE(plugin->initWithModel(model));
  ASSERT_TRUE(plugin->contentView());
  plugin->contentView()->selectRow(0);
  plugin->performButton1Action();
  EXPECT_EQ(model->objectForKey("Installed Device Model Name"), Value("Alpha"));
}

}  // namespace
