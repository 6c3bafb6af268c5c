/*
 * Checks the scanner preferences manager against a real property list on disk, comparing what the
 * manager answers with what the file holds when it is parsed again. The shared manager comes into
 * being at the first prefs() call, so a test that needs its own models, preferences file or
 * framework copy puts them in place before that call. Writes by another process are imitated by
 * changing the file directly and, where the reload rule matters, by setting its modification time
 * relative to the manager's own. Log lines are captured so that failed saves can be checked as
 * well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "BrevixBundle.h"
#include "BrevixLog.h"
#include "BrevixRoot.h"
#include "ScannerPrefs.h"
#include "zkclock.h"

namespace {

using brevix::ScannerPrefsManager;
using zk::plist::Format;
using zk::plist::Value;
using zk::scancontrol::ZKQuillonBundle;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Button numbers in the tests are zero-based positions in these lists: for Alpha, 0 is
    // "__CONFIGURE__", 1 is "__SCAN__", 2 is "Mystery" and 3 is "Other". Alpha comes first, which
    // makes it the scanner selected when none is remembered.
    ZKQuillonBundle::setModels(std::vector<zk::scancontrol::ModelDescription>{
        zktest::BrevixRoot::model("Alpha", "A1", 0x1605, std::vector<std::string>{"__CONFIGURE__", "__SCAN__", "Mystery", "Other"}),
        zktest::BrevixRoot::model("Beta", "B1", 0x1805, std::vector<std::string>{"__SCAN_TO_COPY__"})});
    root.standardWorkflows();
    brevix::setLogCapture([this](const std::string& line) { logged.push_back(line); });
  }
  void TearDown() override {
    // The capture lambda holds a pointer to this fixture, so it has to be removed before the
    // fixture is destroyed. The framework path set by a test would likewise outlive it.
    brevix::setLogCapture(nullptr);
    brevix::setFrameworkPathForTesting("");
  }
  ScannerPrefsManager& prefs() { return ScannerPrefsManager::shared(); }
  // Parses the file afresh instead of asking the manager, so it shows only what was really saved.
  // A failed read gives null; after a good read, the root and its "Scanners" value must be
  // dictionaries, since neither is checked.
  zk::plist::DictRef fileScanner(const std::string& name) {
    auto r = root.readPrefs();
    if (!r.ok()) return nullptr;
    return r.value.asDict()->get("Scanners").asDict()->get(name).asDict();
  }

  zktest::BrevixRoot root;
  std::vector<std::string> logged;
};

TEST_F(PrefsTest, FirstAccessCopiesTheTemplateAndCreatingTheManagerSelectsEveryModel) {
  ASSERT_FALSE(std::filesystem::exists(root.prefsFile()));
  EXPECT_EQ(prefs().currentScanner(), "Alpha");  // no current scanner before: the first model
  auto r = root.readPrefs();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.asDict()->get("Prefs Version"), Value::integer(1));  // kept from the template
  EXPECT_TRUE(fileScanner("Alpha"));
  EXPECT_TRUE(fileScanner("Beta"));
  // The mask drops the set-id and sticky bits, leaving the nine permission bits, which must be
  // exactly 0700: the owner has full access and nobody else has any.
  EXPECT_EQ(std::filesystem::status(root.prefsFolder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(PrefsTest, CreatingTheManagerSelectsTheRememberedScannerAgain) {
  Value r = Value::dict();
  // The file holds this one key and no scanner entries. Creating the manager must therefore keep
  // the remembered name and still build an entry for Alpha, which is not the current scanner.
  r.asDict()->set("Current Scanner Name", Value("Beta"));
  std::filesystem::create_directories(root.prefsFolder());
  zk::plist::writeFile(root.prefsFile(), r);
  EXPECT_EQ(prefs().currentScanner(), "Beta");
  EXPECT_TRUE(prefs().scannerDictionaryForModelName("Alpha"));
}

// Another process's write: reloaded only when the file is more than 1 s newer
// than this process's own last read or write.
struct ReloadCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of characters
  // that googletest accepts there.
  const char* name;
  // Offset added to the manager's own date to give the modification time of the other process's
  // write.
  double secondsAfter;
  bool reloaded;
};
class ReloadRule : public PrefsTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadRule, AWriteByAnotherProcessIsReloadedOnlyWhenMoreThanOneSecondNewer) {
  ASSERT_EQ(prefs().currentScanner(), "Alpha");
  // Has a value only once the manager has read or written the file, hence the access just before.
  const double ours = *prefs().lastModDate();
  Value other = root.readPrefs().value;
  other.asDict()->set("Current Scanner Name", Value("Beta"));
  root.writeAsOtherProcess(other, ours + GetParam().secondsAfter);
  // Asked before currentScanner(), which would itself reload and take the new date. With an own
  // date of 100, a write at 100.5 is ignored and "Alpha" stays, while one at 102 is read and gives
  // "Beta".
  EXPECT_EQ(prefs().shouldReloadPrefs(), GetParam().reloaded);
  EXPECT_EQ(prefs().currentScanner(), GetParam().reloaded ? "Beta" : "Alpha");
}

INSTANTIATE_TEST_SUITE_P(Writers, ReloadRule,
                         ::testing::Values(ReloadCase{"HalfASecondLater", 0.5, false},
                                           ReloadCase{"TwoSecondsLater", 2.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefsTest, TheFirstSelectionBuildsEveryKeyAndTheSecondChangesOnlyTheName) {
  ZKQuillonBundle::setModels(std::vector<zk::scancontrol::ModelDescription>{
      zktest::BrevixRoot::model("Alpha", "A1", 0x1605, std::vector<std::string>{"__SCAN__"})});
  // The name is stored even though no entry can be built for it, so the current scanner may be one
  // without a dictionary.
  prefs().setCurrentScanner("Gamma");  // unknown to the models: no entry
  EXPECT_FALSE(prefs().scannerDictionaryForModelName("Gamma"));
  EXPECT_EQ(prefs().currentScanner(), "Gamma");

  ZKQuillonBundle::setModels(std::vector<zk::scancontrol::ModelDescription>{
      zktest::BrevixRoot::model("Alpha", "A1", 0x1605, std::vector<std::string>{"__SCAN__"}),
      zktest::BrevixRoot::model("Gamma", "G1", 0x1606, std::vector<std::string>{"__SCAN__"})});
  // Selecting the same name again is not a no-op: the model is known now and the entry is missing,
  // so it is built here.
  prefs().setCurrentScanner("Gamma");
  auto entry = fileScanner("Gamma");
  ASSERT_TRUE(entry);
  for (const char* key : {"Buttons", "Menu Items", "Scanner Name", "Enabled Menu Items", "Settings Changed Date"})
    EXPECT_TRUE(entry->contains(key)) << key;
  EXPECT_EQ(entry->get("Enabled Menu Items").asArray()->size(), 3u);  // every item starts enabled
  // Menu items are keyed by workflow ID, not by position.
  auto item = entry->get("Menu Items").asDict()->get("wf.Scan to File").asDict();
  EXPECT_EQ(item->get("LCD Menu Name"), Value("LCD_FILE"));  // through the workflow's bundle name
  EXPECT_FALSE(entry->get("Menu Items").asDict()->get("wf.Plain").asDict()->contains("LCD Menu Name"));

  // Both snapshots are parsed from the file. Going to Alpha and back may touch the current name
  // alone, so that key is taken out and everything else, including Gamma's whole entry, must
  // compare equal.
  Value before = root.readPrefs().value;
  prefs().setCurrentScanner("Alpha");
  prefs().setCurrentScanner("Gamma");
  Value after = root.readPrefs().value;
  before.asDict()->remove("Current Scanner Name");
  after.asDict()->remove("Current Scanner Name");
  EXPECT_EQ(before, after);
}

TEST_F(PrefsTest, ButtonsGetTheirDefaultsAndUnknownOnesSeparateCopiesOfDefault) {
  ASSERT_EQ(prefs().currentScanner(), "Alpha");
  EXPECT_EQ(prefs().button(1, "Display Name"), Value("Scan"));
  EXPECT_EQ(prefs().button(2, "Display Name"), Value("Shortcut"));  // "Mystery": the "default" entry
  // Buttons 2 and 3 both start from the "default" entry. If they shared one dictionary, this
  // change would show up in button 3 too.
  prefs().setButton(2, Value("Changed"), "Display Name");
  EXPECT_EQ(prefs().button(2, "Display Name"), Value("Changed"));
  EXPECT_EQ(prefs().button(3, "Display Name"), Value("Shortcut"));
  // Alpha has buttons 0 to 3, so 4 and -1 lie just outside the range; both give an empty value
  // instead of failing.
  EXPECT_TRUE(prefs().button(4, "Display Name").isNone());
  EXPECT_TRUE(prefs().button(-1, "Display Name").isNone());
}

TEST_F(PrefsTest, AButtonWithNeitherItsOwnNorADefaultEntryGetsKeyNothing) {
  zktest::BrevixRoot::writeText(root.path + "/defaults.plist",
                                "<plist><dict><key>__SCAN__</key><dict><key>Display Name</key><string>S</string></dict></dict></plist>");
  // The copy leaves out the stock file because std::filesystem::copy, called without options,
  // fails when its target already exists.
  const std::string copy = root.bundleCopyWithout({"ButtonDefaults.plist"});
  std::filesystem::copy(root.path + "/defaults.plist", copy + "/Contents/Resources/ButtonDefaults.plist");
  brevix::setFrameworkPathForTesting(copy);
  // "Mystery" is not in the replacement file and there is no "default" to fall back on, so the
  // button gets a placeholder dictionary with this single pair.
  EXPECT_EQ(prefs().button(2, "key"), Value("nothing"));
  EXPECT_EQ(prefs().button(1, "Display Name"), Value("S"));
}

TEST_F(PrefsTest, BooleansReadTrueWhenAbsentAndSettersSave) {
  auto entry = prefs().currentScannerDictionary();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(prefs().scannerButtonsEnabled());
  EXPECT_TRUE(prefs().currentScannerEnergySaveOn());
  prefs().setCurrentScannerEnergySaveOn(false);
  prefs().setScannerButtonsEnabled(false);
  // No explicit save comes before this read: each setter has to write the file itself.
  EXPECT_EQ(fileScanner("Alpha")->get("Energy Save"), Value::boolean(false));
  EXPECT_EQ(fileScanner("Alpha")->get("Buttons Enabled"), Value::boolean(false));
}

TEST_F(PrefsTest, SettingsChangedHoldsUntilClearedAndANewProcessSeesItAgain) {
  prefs().clearScannerSettingsChanged();
  EXPECT_FALSE(prefs().scannerSettingsChanged());
  // Dates in an XML file are whole seconds: step past the acknowledged one.
  const double until = std::floor(zk::clock::wallSeconds()) + 1.05;
  while (zk::clock::wallSeconds() < until) ::usleep(20000);
  // If the clock read 100.7, the wait ran until 101.05, so this change is dated 101 and differs
  // from an acknowledged date of 100. Within the same second the two could be equal and the change
  // would go unnoticed.
  prefs().setMenuItem(0, Value("Mine"), "LCD Menu Name");
  EXPECT_TRUE(prefs().scannerSettingsChanged());
  // Asked twice on purpose: asking must not acknowledge the change, only
  // clearScannerSettingsChanged() does.
  EXPECT_TRUE(prefs().scannerSettingsChanged());
  prefs().clearScannerSettingsChanged();
  EXPECT_FALSE(prefs().scannerSettingsChanged());
  // The acknowledgement lives in the manager's memory and not in the file, so a new manager
  // reports the same saved date as a change again.
  ScannerPrefsManager::resetForTesting();  // as another process starts
  EXPECT_TRUE(prefs().scannerSettingsChanged());
}

TEST_F(PrefsTest, DatesKeptInAnXmlFileAreWholeSecondsInMemoryToo) {
  prefs().setMenuItem(0, Value::boolean(false), "Enabled");
  Value inMemory = prefs().scannerObjectForKey("Settings Changed Date");
  ASSERT_TRUE(inMemory.asDate());
  // A fraction kept in memory would be lost on saving, and the value in memory would then differ
  // from the one read back.
  EXPECT_EQ(inMemory.asDate()->seconds, std::floor(inMemory.asDate()->seconds));
  EXPECT_EQ(fileScanner("Alpha")->get("Settings Changed Date"), inMemory);
}

TEST_F(PrefsTest, AFileInTheBinaryFormStaysBinary) {
  std::filesystem::create_directories(root.prefsFolder());
  Value r = Value::dict();
  r.asDict()->set("Keep", Value("me"));
  ASSERT_TRUE(zk::plist::replaceFile(root.prefsFile(), r, Format::Binary));
  // Any setter that saves will do here: it loads the binary file, adds to it and writes it back,
  // which must preserve both the format and keys the manager does not know.
  prefs().setScannerButtonsEnabled(false);
  auto back = root.readPrefs();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.format, Format::Binary);
  EXPECT_EQ(back.value.asDict()->get("Keep"), Value("me"));
  EXPECT_EQ(prefs().format(), Format::Binary);
}

TEST_F(PrefsTest, MenuItemsFollowTheWorkflowListingAndUpdateTheEnabledList) {
  EXPECT_EQ(prefs().currentScannerMenuItemCount(), 3u);
  EXPECT_EQ(prefs().menuItem(1, "Workflow ID"), Value("wf.Scan to PDF"));
  EXPECT_TRUE(prefs().menuItem(3, "Workflow ID").isNone());
  EXPECT_EQ(prefs().workflowDisplayNameAtIndex(2), "Plain");
  prefs().setMenuItem(1, Value::boolean(false), "Enabled");
  // Rebuilds the enabled list from the items' "Enabled" flags: with item 1 of 3 switched off, 2
  // remain.
  prefs().updateEnabledMenuItemsList();
  Value enabled = prefs().enabledMenuItemsList();
  ASSERT_TRUE(enabled.asArray());
  EXPECT_EQ(enabled.asArray()->size(), 2u);
  auto entry = prefs().currentScannerDictionary();
  EXPECT_EQ(entry->localizedLCDMenuStrings(), std::vector<std::string>{"File"});  // "Plain" has no name
  // The index counts enabled items, not menu items: with "wf.Scan to PDF" off, enabled position 1
  // is menu item 2. Position 2 is past the end and gives nothing.
  EXPECT_EQ(entry->workflowForEnabledMenuItem(1)->workflowID, "wf.Plain");
  EXPECT_FALSE(entry->workflowForEnabledMenuItem(2));
}

TEST_F(PrefsTest, ResetReplacesTheEntryByAFreshOne) {
  prefs().setButton(1, Value("Changed"), "Display Name");
  prefs().resetScannerSettings();
  // The entry is built again from the button defaults, so the edited name is gone.
  EXPECT_EQ(prefs().button(1, "Display Name"), Value("Scan"));
}

TEST_F(PrefsTest, SaveFailuresAreLoggedAndTheChangeStaysInMemory) {
  ASSERT_EQ(prefs().currentScanner(), "Alpha");
  // A text XML cannot carry: the serialiser's own words are logged.
  prefs().setScannerObject(Value(std::string("bad\x01text")), "Note");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("control character"), std::string::npos) << logged.back();
  // Replaces the text that cannot be saved, so that the next failure can come only from the folder
  // put in the file's place.
  prefs().setScannerObject(Value("fine"), "Note");

  // The file's place taken by a folder (dated as our own read): the write fails.
  const double ours = *prefs().lastModDate();
  std::filesystem::remove(root.prefsFile());
  // The child keeps the folder non-empty, so a plain remove or rename cannot clear it out of the
  // way.
  std::filesystem::create_directories(root.prefsFile() + "/blocker");
  // With a newer date the manager would try to reload from the folder first, and the test would no
  // longer be about a failed write alone.
  zktest::BrevixRoot::setMtime(root.prefsFile(), ours);
  logged.clear();
  prefs().setScannerObject(Value("kept"), "Note");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "unable to write to:" + root.prefsFile());
  EXPECT_EQ(prefs().scannerObjectForKey("Note"), Value("kept"));
}

TEST_F(PrefsTest, WithoutTheTemplateEveryReadIsNilAndSavesSayWhy) {
  brevix::setFrameworkPathForTesting(root.bundleCopyWithout({"PrefsTemplate.plist"}));
  EXPECT_FALSE(prefs().currentScanner());
  // With no root dictionary at all, a boolean still reads as true, just as when only its key is
  // absent.
  EXPECT_TRUE(prefs().scannerButtonsEnabled());
  prefs().saveDictionary();
  EXPECT_EQ(logged.back(), "unable to get dictionary for save");
  EXPECT_FALSE(std::filesystem::exists(root.prefsFile()));
}

TEST_F(PrefsTest, WithoutTheOtherTemplatesEntriesLackButtonsAndMenuNames) {
  brevix::setFrameworkPathForTesting(root.bundleCopyWithout({"ButtonDefaults.plist", "MenuDefaults.plist"}));
  auto entry = prefs().currentScannerDictionary();
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->dict()->contains("Buttons"));
  // The items themselves come from the workflow listing, so they exist without the menu template;
  // only their LCD names depend on it.
  EXPECT_FALSE(entry->menuItemForKey("wf.Scan to File", "Enabled").isNone());
  EXPECT_TRUE(entry->menuItemForKey("wf.Scan to File", "LCD Menu Name").isNone());
}

TEST_F(PrefsTest, ACorruptFileWithNothingInMemoryReadsNilEveryTimeAndIsLeftAlone) {
  const std::string junk = "<plist><dict><key>x</key>";
  zktest::BrevixRoot::writeText(root.prefsFile(), junk);
  EXPECT_FALSE(prefs().currentScanner());
  // With no root in memory there is nothing valid to save, so neither setter may write over the
  // damaged file; its text is compared unchanged below.
  prefs().setScannerButtonsEnabled(false);
  prefs().setCurrentScanner("Alpha");
  EXPECT_FALSE(prefs().currentScanner());
  std::ifstream in(root.prefsFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  // Mended by another process: the next access reads it.
  Value r = Value::dict();
  r.asDict()->set("Current Scanner Name", Value("Beta"));
  zk::plist::writeFile(root.prefsFile(), r);
  // The mended file may be less than a second newer than the damaged one. It is read all the same,
  // because nothing is in memory yet.
  EXPECT_EQ(prefs().currentScanner(), "Beta");
}

TEST_F(PrefsTest, ACorruptRewriteKeepsTheRootInMemoryAfterOneNilRead) {
  ASSERT_EQ(prefs().currentScanner(), "Alpha");
  const double ours = *prefs().lastModDate();
  zktest::BrevixRoot::writeText(root.prefsFile(), "garbage");
  // Three seconds is past the one-second limit, so the next access tries to reload.
  zktest::BrevixRoot::setMtime(root.prefsFile(), ours + 3);
  EXPECT_FALSE(prefs().currentScanner());         // this read fails
  // The failed read recorded the file's date, so the file no longer counts as newer and the
  // earlier root answers.
  EXPECT_EQ(prefs().currentScanner(), "Alpha");   // the date is taken: the root in memory again
}

TEST(WorkflowAdditions, BundleNameAndIdComeFromTheBundleElseTheDisplayName) {
  zktest::BrevixRoot root;
  root.standardWorkflows();
  auto file = zk::workflows::ZKWorkflowManager::workflowWithID("wf.Scan to File");
  auto plain = zk::workflows::ZKWorkflowManager::workflowWithID("wf.Plain");
  EXPECT_EQ(brevix::workflowBundleName(*file), "Scan to File");
  EXPECT_EQ(brevix::workflowBundleID(*file), "com.zk.wf.Scan to File");
  EXPECT_EQ(brevix::workflowBundleName(*plain), "Plain");
  EXPECT_EQ(brevix::workflowBundleID(*plain), "Plain");
  zk::workflows::ZKWorkflow noInfo{root.path, "wf.x", "X", ""};  // a folder without Info.plist
  // The display name "X" is not used as a fallback here: a folder that lacks its Info.plist has no
  // bundle ID at all.
  EXPECT_FALSE(brevix::workflowBundleID(noInfo));
}

}  // namespace
