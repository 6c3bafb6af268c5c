/*
 * Checks how listed paths and wildcards become a list of items to uninstall, how their tiles leave
 * the Dock file, and what is handed to the model. Creation dates and scripts go through doubles
 * installed by the fixture, so age is set by the test and quitting the Dock is only recorded.
 * Button one reads the item list, filters by date, rewrites the Dock file if a tile was dropped,
 * and then runs the script. Other tests call removeItem directly and follow the listed items into
 * the shared file manager, which does the removal.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "InstallerFixture.h"
#include "PurgewellPlugin.h"
#include "zkfiledates.h"
#include "zkfilemanager.h"
#include "zkscript.h"

namespace {

using purgewell::PurgewellPlugin;
using zk::installer::InstallerModel;
using zk::installer::Value;
using zk::plist::Format;

// Creation dates by path; paths it does not know have none.
struct DatesDouble : zk::ns::FileDates {
  // Keys are whole paths including the scratch root and are matched exactly, so a link and its
  // target need separate entries.
  std::map<std::string, double> dates;
  std::optional<double> created(const std::string& path) override {
    auto it = dates.find(path);
    return it == dates.end() ? std::nullopt : std::optional<double>(it->second);
  }
};

// Records each script and the Dock file as it stood when the script ran.
struct ScriptRecorder : zk::ns::ScriptRunner {
  std::vector<std::string> scripts;
  std::vector<std::string> dockAtRun;
  bool run(const std::string& source) override {
    scripts.push_back(source);
    // Taking a copy at this moment lets a test prove order: if the script ran before the write,
    // this copy would differ from the final file.
    dockAtRun.push_back(zktest::InstallerFixture::read(PurgewellPlugin::dockPlistPath()));
    return true;
  }
};

// Local time (TZ is set by the fixture).
double local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 1 October 2009 is stored as year 109,
  // month 9, day 1.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out daylight saving itself. In New York, 1 October 2009 is
  // still on summer time, four hours behind UTC, so its midnight is 1254369600.
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

// Builds the nesting the Dock file uses: the URL text lies in "file-data" inside "tile-data". The
// text is stored exactly as given, so tests can pass a plain path or a URL form.
Value tile(const std::string& url) {
  auto fileData = Value::dict();
  fileData.asDict()->set("_CFURLString", Value(url));
  auto tileData = Value::dict();
  tileData.asDict()->set("file-data", fileData);
  auto t = Value::dict();
  t.asDict()->set("tile-data", tileData);
  return t;
}

class Purgewell : public zktest::InstallerFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    InstallerFixture::SetUp();
    // The doubles go in before the plugin is made, so it never meets the real dates or runs a real
    // script.
    zk::ns::FileDates::setCurrent(&dates);
    zk::ns::ScriptRunner::setCurrent(&scripts);
    // The file manager is shared by the whole process and keeps the items it expects to remove, so
    // each test starts by clearing them.
    zk::ns::FileManager::shared().forgetExpectedItems();
    plugin = std::make_unique<PurgewellPlugin>();
    ASSERT_TRUE(plugin->initWithModel(model));
  }
  void TearDown() override {
    // The plugin goes first, while the doubles are still installed. The doubles are members of
    // this fixture, so the global pointers to them must be cleared before it is destroyed.
    plugin.reset();
    zk::ns::FileDates::setCurrent(nullptr);
    zk::ns::ScriptRunner::setCurrent(nullptr);
    InstallerFixture::TearDown();
  }
  // An item under the root, with its creation date.
  std::string item(const std::string& rel, double created) {
    // rel starts with a slash and is joined straight to the root. The file and its date are
    // recorded under the same string, and the content "x" lets later checks tell whether it was
    // left alone.
    const std::string p = root + rel;
    write(p, "x");
    dates.dates[p] = created;
    return p;
  }
  void writeList(const std::vector<std::string>& paths) {
    writePlist(app + "/Contents/Resources/Purgewell.plist", strings(paths));
  }
  void writeDock(const std::vector<Value>& tiles, Format format = Format::XML) {
    auto apps = Value::array();
    for (const auto& t : tiles) apps.asArray()->push_back(t);
    auto dock = Value::dict();
    dock.asDict()->set("persistent-apps", apps);
    // This key has nothing to do with the tiles; it is there to show that a rewrite keeps the rest
    // of the document.
    dock.asDict()->set("tilesize", Value::integer(48));
    writePlist(PurgewellPlugin::dockPlistPath(), dock, format);
  }
  // Meant for Dock files where every tile carries the full chain down to the URL; the tile without
  // file data is checked by comparing file bytes instead.
  std::vector<std::string> dockURLs() {
    std::vector<std::string> out;
    auto parsed = zk::plist::parseFile(PurgewellPlugin::dockPlistPath());
    for (const auto& t : *parsed.value.asDict()->get("persistent-apps").asArray()) {
      auto url = t.asDict()->get("tile-data").asDict()->get("file-data").asDict()->get("_CFURLString");
      out.push_back(*url.asString());
    }
    return out;
  }
  Value installed() { return model->objectForKey("Installed Items"); }
  std::vector<std::string> installedPaths() {
    std::vector<std::string> out;
    if (auto a = installed().asArray())
      for (const auto& v : *a) out.push_back(*v.asString());
    return out;
  }

  DatesDouble dates;
  ScriptRecorder scripts;
  std::shared_ptr<InstallerModel> model = std::make_shared<InstallerModel>();
  std::unique_ptr<PurgewellPlugin> plugin;
};

TEST_F(Purgewell, ItemsCreatedUpToTheCutOffAreListedAndTheirTilesDropped) {
  const std::string old = item("/Applications/Old.app", local(2009, 9, 30));
  const std::string fresh = item("/Applications/New.app", local(2009, 10, 2));
  // The list holds paths without the scratch root, while the results carry it, so the plugin maps
  // them itself. Missing.app has neither a file nor a date and must drop out without stopping the
  // others.
  writeList({"/Applications/Old.app", "/Applications/New.app", "/Applications/Missing.app"});
  writeDock({tile(old), tile(fresh)});

  EXPECT_EQ(plugin->performButton1Action(), 0);
  EXPECT_EQ(installedPaths(), (std::vector<std::string>{old}));
  EXPECT_EQ(dockURLs(), (std::vector<std::string>{fresh}));
  ASSERT_EQ(scripts.scripts, (std::vector<std::string>{"tell application \"Dock\" to quit"}));
  // The script ran after the Dock file was written.
  EXPECT_EQ(scripts.dockAtRun[0], read(PurgewellPlugin::dockPlistPath()));
}

TEST_F(Purgewell, TheCutOffIsLocalMidnightStartingTheFirstOfOctober2009) {
  struct Case {
    const char* what;
    double created;
    bool listed;
  };
  // The limit is inclusive: 1254369600 is listed and 1254369601 is not. The late evening case, one
  // second before the limit, would also be dropped if the limit were taken as midnight UTC, which
  // is four hours earlier.
  const Case cases[] = {
      {"30 September, late evening", local(2009, 9, 30, 23, 59, 59), true},
      {"1 October, midnight", local(2009, 10, 1, 0, 0, 0), true},
      {"1 October, one second past midnight", local(2009, 10, 1, 0, 0, 1), false},
      {"2 October", local(2009, 10, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = item("/Applications/Item.app", c.created);
    plugin->removeItem(p);
    EXPECT_EQ(plugin->uninstallList().size(), c.listed ? 1u : 0u);
    // The list grows with each removeItem call, so every case needs an empty plugin. This one is
    // not given a model, which removeItem does not need here.
    plugin = std::make_unique<PurgewellPlugin>();
  }
}

TEST_F(Purgewell, AWildcardListsTheNamesWithItsPrefixAndSuffixInByteOrder) {
  const double old = local(2008, 5, 1);
  // "Abba" tests that case matters, and "ab" and "ba" each satisfy only one end of the pattern
  // "ab*ba".
  for (const char* n : {"abba", "aba", "ab", "ba", "abxba", "Abba"}) item(std::string("/Folder/") + n, old);
  struct Case {
    const char* pattern;
    std::vector<std::string> listed;
  };
  // For "ab*ba", "abba" matches with the star standing for nothing, and "aba" matches although it
  // is shorter than prefix and suffix together. Byte order puts "Abba" first because capitals come
  // before small letters, and "ab" before "aba" because a shorter name precedes its extensions.
  const Case cases[] = {
      {"/Folder/ab*ba", {"/Folder/aba", "/Folder/abba", "/Folder/abxba"}},  // "aba": prefix and suffix overlap
      {"/Folder/*", {"/Folder/Abba", "/Folder/ab", "/Folder/aba", "/Folder/abba", "/Folder/abxba", "/Folder/ba"}},
      {"/Folder/a*b*a", {}},  // two "*" match nothing
      {"/Folder/zz*", {}},
      {"/Nowhere/ab*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    log.clear();
    plugin = std::make_unique<PurgewellPlugin>();
    plugin->removeItem(root + c.pattern);
    std::vector<std::string> want;
    for (const auto& l : c.listed) want.push_back(root + l);
    EXPECT_EQ(plugin->uninstallList(), want);
    // The entry is written even when nothing matches or the folder is absent, so it marks the
    // attempt and not a result.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "_doWildcardRemove:" + root + c.pattern);
  }
}

TEST_F(Purgewell, AListedNameHoldingAStarIsTakenAsItselfNotAsAPattern) {
  const double old = local(2008, 5, 1);
  const std::string starred = item("/Folder/ZK*.app", old);
  const std::string plain = item("/Folder/ZKone.app", old);
  plugin->removeItem(root + "/Folder/ZK*.app");
  // The pattern matches both names, and "*" sorts before "o". If the starred name were fed back as
  // a pattern, "ZKone.app" would be listed again and a second log entry would appear.
  EXPECT_EQ(plugin->uninstallList(), (std::vector<std::string>{starred, plain}));
  EXPECT_EQ(log.size(), 1u);  // one expansion, no recursion into the listed name
}

TEST_F(Purgewell, ALinkInAWildcardFolderIsListedAsItselfAndRemovalLeavesItsTarget) {
  const std::string target = item("/Elsewhere/Keep.app", local(2008, 5, 1));
  std::filesystem::create_directories(root + "/Folder");
  const std::string link = root + "/Folder/ZKlink.app";
  // The link points at a folder with a file in it, so following the link during removal would
  // delete Keep.app.
  ASSERT_EQ(::symlink((root + "/Elsewhere").c_str(), link.c_str()), 0);
  dates.dates[link] = local(2008, 5, 1);
  plugin->removeItem(root + "/Folder/ZK*");
  ASSERT_EQ(plugin->uninstallList(), (std::vector<std::string>{link}));

  EXPECT_TRUE(zk::ns::FileManager::shared().removeItemAtPath(link));
  // symlink_status does not follow the link. A plain existence check would ask about the target
  // folder and could not tell whether the link itself had gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(read(target), "x");
}

TEST_F(Purgewell, AWildcardIsNotExpandedInAFolderOthersMayWrite) {
  item("/Shared/ZKone.app", local(2008, 5, 1));
  // chmod sets the mode outright, since the mode at creation is cut by the umask. The item is old
  // enough and matches the pattern, so the folder's mode is the only thing that keeps it off the
  // list.
  ASSERT_EQ(::chmod((root + "/Shared").c_str(), 0777), 0);
  plugin->removeItem(root + "/Shared/ZK*");
  EXPECT_TRUE(plugin->uninstallList().empty());
}

TEST_F(Purgewell, AnItemSwappedAfterItWasListedIsNotRemoved) {
  const std::string a = item("/Applications/A.app", local(2008, 5, 1));
  const std::string b = item("/Applications/B.app", local(2008, 5, 1));
  // Listing is also what tells the file manager which file to expect at the path; the later
  // removal is checked against that.
  plugin->removeItem(a);
  plugin->removeItem(b);
  write(a + ".new", "planted");  // made while the listed file still exists: another inode
  // The rename puts another file under the same path in one step. The path and its recorded date
  // still fit, so only the identity of the file can reveal the change.
  ASSERT_EQ(::rename((a + ".new").c_str(), a.c_str()), 0);
  int err = 0;
  EXPECT_FALSE(zk::ns::FileManager::shared().removeItemAtPath(a, &err));
  EXPECT_EQ(err, ESTALE);
  EXPECT_EQ(read(a), "planted");
  // The refusal concerns one item only: B.app was not touched since it was listed and is still
  // removed.
  EXPECT_TRUE(zk::ns::FileManager::shared().removeItemAtPath(b));
  EXPECT_FALSE(std::filesystem::exists(b));
}

TEST_F(Purgewell, TheDockFileIsWrittenBackInItsOwnFormAndMode) {
  for (Format format : {Format::XML, Format::Binary}) {
    SCOPED_TRACE(format == Format::XML ? "XML" : "binary");
    const std::string old = item("/Applications/Old.app", local(2009, 1, 1));
    writeList({"/Applications/Old.app"});
    // The first tile matches no listed item and has to survive, so the rewrite must drop one tile
    // and not the whole array.
    writeDock({tile("/Applications/Other.app"), tile(old)}, format);
    // 0640 is set on purpose, so that a replacement file made with ordinary creation defaults
    // would show up as a changed mode.
    ASSERT_EQ(::chmod(PurgewellPlugin::dockPlistPath().c_str(), 0640), 0);
    scripts.scripts.clear();
    plugin = std::make_unique<PurgewellPlugin>();
    plugin->initWithModel(model);
    plugin->performButton1Action();
    auto parsed = zk::plist::parseFile(PurgewellPlugin::dockPlistPath());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.format, format);
    EXPECT_EQ(dockURLs(), (std::vector<std::string>{"/Applications/Other.app"}));
    EXPECT_EQ(parsed.value.asDict()->get("tilesize"), Value::integer(48));  // other keys kept
    EXPECT_EQ(zktest::modeOf(PurgewellPlugin::dockPlistPath()), 0640u);
    EXPECT_EQ(scripts.scripts.size(), 1u);
  }
}

TEST_F(Purgewell, WithoutARemovedTileTheDockIsNeitherWrittenNorQuit) {
  const std::string old = item("/Applications/Old.app", local(2009, 1, 1));
  writeList({"/Applications/Old.app"});
  struct Case {
    const char* what;
    std::vector<Value> tiles;
  };
  auto noFileData = Value::dict();
  noFileData.asDict()->set("tile-data", Value::dict());
  const Case cases[] = {
      {"a URL form of the path", {tile("file://" + old + "/")}},
      {"a tile without file data", {noFileData}},
      {"no tiles", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeDock(c.tiles);
    const std::string before = read(PurgewellPlugin::dockPlistPath());
    plugin = std::make_unique<PurgewellPlugin>();
    plugin->initWithModel(model);
    plugin->performButton1Action();
    // The item is still reported although no tile matched: listing an item and cleaning the Dock
    // are separate results.
    EXPECT_EQ(installedPaths(), (std::vector<std::string>{old}));
    EXPECT_EQ(read(PurgewellPlugin::dockPlistPath()), before);
    EXPECT_FALSE(plugin->changedDock());
    // The recorder is not cleared between cases, so this covers all the cases so far.
    EXPECT_TRUE(scripts.scripts.empty());
  }
}

TEST_F(Purgewell, AFailedSerialisationWritesNothingAndLeavesTheDockRunning) {
  const std::string old = item("/Applications/Old.app", local(2009, 1, 1));
  writeList({"/Applications/Old.app"});
  writeDock({tile(old)});
  const std::string before = read(PurgewellPlugin::dockPlistPath());
  // A value no property list can hold makes the serialisation fail.
  plugin->initDocPlist().asDict()->set("broken", Value());
  plugin->performButton1Action();
  // The flag says that a tile was dropped from the document in memory, not that the file was
  // saved. The file and the script both depend on the serialisation succeeding.
  EXPECT_TRUE(plugin->changedDock());
  EXPECT_EQ(read(PurgewellPlugin::dockPlistPath()), before);
  EXPECT_TRUE(scripts.scripts.empty());
}

TEST_F(Purgewell, TheModelAlwaysGetsTheItemListAndSixEmptyLists) {
  struct Case {
    const char* what;
    const char* contents;  // nullptr: no file
  };
  // The four cases cover a list that cannot be read, one of the wrong kind and one with no
  // entries. All end in the same model: "Installed Items" plus the six other keys makes 7, each
  // holding an empty array rather than being absent.
  const Case cases[] = {
      {"missing", nullptr},
      {"not a property list", "garbage"},
      {"a dictionary root", "<plist version=\"1.0\"><dict><key>a</key><string>/x</string></dict></plist>"},
      {"an empty array", "<plist version=\"1.0\"><array/></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string list = app + "/Contents/Resources/Purgewell.plist";
    ::unlink(list.c_str());
    if (c.contents) write(list, c.contents);
    model = std::make_shared<InstallerModel>();
    plugin = std::make_unique<PurgewellPlugin>();
    plugin->initWithModel(model);
    EXPECT_EQ(plugin->performButton1Action(), 0);
    EXPECT_EQ(model->dictionary().asDict()->size(), 7u);
    EXPECT_EQ(installed(), Value::array());
    for (const char* key : {"Devices To Uninstall", "Login Items", "Package Identifier List", "Relative Paths List",
                            "Uninstall Empty Items", "Uninstall List"})
      EXPECT_EQ(model->objectForKey(key), Value::array()) << key;
  }
}

TEST_F(Purgewell, TheModelIsLoggedFirstAndAPathListedTwiceAppearsTwice) {
  const std::string old = item("/Applications/Old.app", local(2009, 1, 1));
  writeList({"/Applications/Old.app", "/Applications/Old.app"});
  model->setObjectForKey("Installed Device Model Name", Value("Velk 2400"));
  // Taken before the action, which adds its own keys to the model and would change the text.
  const std::string description = model->description();
  plugin->performButton1Action();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], description);
  // Duplicates are kept as they come, one entry for each line of the list.
  EXPECT_EQ(installedPaths(), (std::vector<std::string>{old, old}));
}

TEST_F(Purgewell, ThePluginIsTheFileManagersDelegateOnlyWhileItLives) {
  const std::string old = item("/Applications/Old.app", local(2009, 1, 1));
  auto& fm = zk::ns::FileManager::shared();
  // The fixture has already initialised the plugin, so this shows that it becomes the delegate
  // later, when an item is first put up for removal.
  EXPECT_FALSE(fm.delegate());
  plugin->removeItem(old);
  auto d = fm.delegate();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->shouldRemoveItemAtPath(fm, old));
  // Answering false means that a removal which hits an error such as EACCES stops there.
  EXPECT_FALSE(d->shouldProceedAfterError(fm, EACCES, old));
  // The test gives up its own handle before destroying the plugin, so the check below sees only
  // what the file manager still holds.
  d.reset();
  plugin.reset();
  EXPECT_FALSE(fm.delegate());
  EXPECT_FALSE(plugin);
}

TEST_F(Purgewell, HasNoPaneAndButtonFourDoesNothing) {
  EXPECT_FALSE(plugin->hasPluginView());
  EXPECT_EQ(plugin->performButton4Action(), 0);
  EXPECT_TRUE(model->dictionary().asDict()->empty());
}

}  // namespace
