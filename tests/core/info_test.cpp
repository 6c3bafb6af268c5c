/*
 * Writes small model files into a scratch table, asks the shared manager for their trees and
 * checks what comes back, for property lists and for XML. A test puts its files first and then
 * fetches trees by name; a file with a Parent entry comes back merged with that parent's tree. The
 * tests pin down which side wins in a merge, that neither merging nor changing a returned value
 * alters the parent, that cycles of parents end, and what unparsable text gives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ADMInfo.h"
#include "ADMModelDatabase.h"
#include "core_fixture.h"

using coretest::plistModel;
using coretest::xmlModel;

namespace {
class CoreInfoTrees : public ::testing::Test {
 protected:
  // The folder for table T has to exist before the table is registered, since a location that is
  // no folder is refused. If the registration fails here, the fatal assertion keeps the test body
  // from running.
  void SetUp() override {
    world.installParsers();
    location = coretest::scratchRoot() + "/tables";
    coretest::mkdirs(location + "/T");
    ASSERT_TRUE(manager()->registerTable(std::string("T"), location));
  }
  Ref<ADMPrivateModelInfoManager> manager() { return ADMPrivateModelInfoManager::sharedManager(); }
  void put(const std::string& name, const std::string& text) { world.writeModel(location, "T", name, text); }
  // Gives null both when the file gets no handler and when its handler has no tree, so tests
  // assert on the result before they use it where null is a real outcome.
  ADMInfoRef tree(const std::string& name) {
    auto h = manager()->modelInfoHandlerForFile(name, std::string("T"));
    return h ? h->info() : nullptr;
  }
  coretest::CoreWorld world;
  std::string location;
};
}  // namespace

TEST_F(CoreInfoTrees, PlistMergeWithParent) {
  const std::string parent = plistModel(
      "<key>A</key><integer>2</integer><key>B</key><integer>3</integer>"
      "<key>D</key><dict><key>x</key><integer>2</integer><key>y</key><integer>3</integer></dict>");
  put("Parent", parent);
  put("Child", plistModel("<key>Parent</key><string>Parent</string><key>A</key><integer>1</integer>"
                          "<key>D</key><dict><key>x</key><integer>1</integer></dict>"));
  // removedKeys acts after the merge: B would come in from the parent with 3 and is taken out
  // again. The list itself is dropped as well, which the comparison of the whole dictionary below
  // proves.
  put("Removing", plistModel("<key>Parent</key><string>Parent</string><key>A</key><integer>1</integer>"
                             "<key>D</key><dict><key>x</key><integer>1</integer></dict>"
                             "<key>removedKeys</key><array><string>B</string></array>"));
  // Dictionaries are merged key by key, but here the child has a string where the parent has a
  // dictionary, so the child's "t" replaces it whole.
  put("TextD", plistModel("<key>Parent</key><string>Parent</string><key>D</key><string>t</string>"));
  // With no Parent there is no merge, and removedKeys stays in the tree as an ordinary key.
  put("Alone", plistModel("<key>removedKeys</key><array><string>B</string></array>"));
  // A is 1 from the child, B is 3 from the parent, and D takes x = 1 from the child and y = 3 from
  // the parent.
  EXPECT_EQ(tree("Child")->value(),
            Value::dict({{"Parent", "Parent"}, {"A", 1}, {"B", 3}, {"D", Value::dict({{"x", 1}, {"y", 3}})}}));
  EXPECT_EQ(tree("Removing")->value(),
            Value::dict({{"Parent", "Parent"}, {"A", 1}, {"D", Value::dict({{"x", 1}, {"y", 3}})}}));
  EXPECT_EQ(tree("TextD")->value().get("D"), Value("t"));
  EXPECT_EQ(tree("Alone")->value().get("removedKeys"), Value::array({"B"}));
  // The parent's own tree is unchanged by its heirs.
  EXPECT_EQ(tree("Parent")->value().get("D"), Value::dict({{"x", 2}, {"y", 3}}));
}

TEST_F(CoreInfoTrees, PlistNodesAnswerTheInfoOperations) {
  put("P", plistModel("<key>Information</key><dict><key>VendorName</key><string>ZK</string></dict>"
                      "<key>List</key><array><string>a</string><string>2.5</string></array>"
                      "<key>When</key><date>2009-03-15T14:03:07Z</date><key>Blob</key><data>YWJj</data>"));
  ADMInfoRef root = tree("P");
  ASSERT_NE(root, nullptr);
  ADMInfoList hit = root->infoForPath("Information/VendorName");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]->stringValue(), "ZK");
  EXPECT_EQ(hit[0]->name(), "VendorName");
  EXPECT_TRUE(root->infoForPath("Information/Nothing").empty());
  ADMInfoRef list = root->infoNamed("List");
  EXPECT_EQ(list->count(), 2u);
  // The entry is the string "2.5"; numberValue converts the text. Index 1 is the last of the two,
  // so index 2 gives null rather than failing.
  EXPECT_EQ(list->infoNamedAtIndex(std::nullopt, 1)->numberValue().toDouble(), 2.5);
  EXPECT_EQ(list->infoNamedAtIndex(std::nullopt, 2), nullptr);
  EXPECT_EQ(root->infoNamedAtIndex(std::string("List"), 99)->count(), 2u);  // the index is ignored
  EXPECT_EQ(root->infoNamed("When")->stringValue(), "2009-03-15 14:03:07 +0000");
  EXPECT_EQ(root->infoNamed("Blob")->dataValue(), (Bytes{'a', 'b', 'c'}));
  // A dictionary node has no bytes of its own, so its dataValue is the node written out as
  // property list text, where the key can be found again.
  auto info = root->infoNamed("Information")->dataValue();
  ASSERT_TRUE(info);
  EXPECT_NE(std::string(info->begin(), info->end()).find("<key>VendorName</key>"), std::string::npos);
  EXPECT_EQ(root->allInfos()[0]->name(), "Information");  // the file's key order
  // No node has a property with the value "x", yet the lookup succeeds: on a property list the
  // name alone decides.
  EXPECT_EQ(root->infoNamedWithPropertyValue("Information", "x", "name")->name(), "Information");
}

TEST_F(CoreInfoTrees, XmlMergeAppendsOverridesAndMerges) {
  put("Base", xmlModel("<Information><VendorName>Base</VendorName><ModelId>1</ModelId></Information>"
                       "<Extra><Flag>on</Flag></Extra>"));
  put("Child", xmlModel("<Parent>Base</Parent><Information><VendorName>Child</VendorName></Information>"));
  // The override attribute keeps the parent's content out, so this tree has no Information
  // although Base does.
  put("Override", "<?xml version=\"1.0\"?><Model override=\"true\"><Parent>Base</Parent><A>1</A></Model>");
  put("Devices", xmlModel("<Device><x>1</x></Device><Device><x>2</x></Device>"));
  put("ListChild", xmlModel("<Parent>Devices</Parent><Own>1</Own>"));
  auto child = std::dynamic_pointer_cast<ADMXMLElementImp>(tree("Child"));
  ASSERT_NE(child, nullptr);
  // VendorName is in both files and the child's wins, while ModelId and the whole Extra element
  // come from Base.
  EXPECT_EQ(child->infoNamed("Information")->infoNamed("VendorName")->stringValue(), "Child");
  EXPECT_EQ(child->infoNamed("Information")->infoNamed("ModelId")->stringValue(), "1");
  EXPECT_EQ(child->infoNamed("Extra")->infoNamed("Flag")->stringValue(), "on");
  EXPECT_TRUE(child->infoForPath("Information/VendorName").empty());  // paths are not evaluated on XML
  EXPECT_EQ(tree("Override")->infoNamed("Information"), nullptr);
  EXPECT_EQ(tree("ListChild")->allInfos().size(), 4u);  // Parent, Own and both Devices
}

// The parent is examined after the heir has been built, because a merge that worked on the
// parent's own elements would show only then.
TEST_F(CoreInfoTrees, XmlMergeNeverChangesTheParentsNodes) {
  put("P", xmlModel("<Device id=\"1\"><x>1</x></Device><Device><y>2</y></Device>"));
  put("C", xmlModel("<Parent>P</Parent><Own>1</Own>"));
  auto parent = std::dynamic_pointer_cast<ADMXMLElementImp>(tree("P"));
  ASSERT_NE(parent, nullptr);
  auto child = std::dynamic_pointer_cast<ADMXMLElementImp>(tree("C"));
  ASSERT_NE(child, nullptr);
  auto parentDevice = parent->elementNamedWithAttributeValue("Device", "1", "id");
  EXPECT_EQ(parentDevice->children().size(), 1u);
  EXPECT_EQ(parentDevice->value(), Value::dict({{"x", "1"}}));
  auto childDevice = child->elementNamedWithAttributeValue("Device", "1", "id");
  ASSERT_NE(childDevice, nullptr);
  EXPECT_NE(childDevice, parentDevice);
  // The y of the parent's second Device has been merged into the heir's first one. The parent's
  // Device must still hold x alone, so the heir needs its own element, as the pointer comparison
  // above confirms.
  EXPECT_EQ(childDevice->value(), Value::dict({{"x", "1"}, {"y", "2"}}));
}

// Merged trees share the parent's objects, so what a caller is handed must be
// its own: changing it never reaches the parent's tree or another heir.
TEST_F(CoreInfoTrees, ValuesHandedOutAreTheCallersOwn) {
  put("PBase", plistModel("<key>E</key><dict><key>z</key><integer>1</integer></dict>"
                          "<key>L</key><array><string>a</string></array>"));
  put("PHeir1", plistModel("<key>Parent</key><string>PBase</string>"));
  put("PHeir2", plistModel("<key>Parent</key><string>PBase</string>"));
  // Device has differently named children and reads as a dictionary; Items repeats one name and
  // reads as an array. The kind attribute belongs to properties() and does not show up in value().
  put("XBase", xmlModel("<Device kind=\"flat\"><x>1</x><y>2</y></Device><Items><i>a</i><i>b</i></Items>"));
  put("XHeir", xmlModel("<Parent>XBase</Parent><Own>1</Own>"));
  const Value untouched = Value::dict({{"z", 1}});
  {
    ADMInfoRef heir = tree("PHeir1");
    ASSERT_NE(heir, nullptr);
    // Each of these writes goes into a returned value. Were it the stored one, the checks on this
    // heir, on PBase and on PHeir2 would see 99, "new" or the longer list.
    heir->value().get("E").set("z", 99);           // through the root's value
    heir->infoNamed("E")->value().set("new", 1);    // through a node's value
    heir->infoNamed("L")->value().push("b");
    heir->allInfos().back()->value().push("c");
    EXPECT_EQ(heir->value().get("E"), untouched);
    EXPECT_EQ(heir->infoNamed("L")->count(), 1u);
  }
  EXPECT_EQ(tree("PBase")->value().get("E"), untouched);
  EXPECT_EQ(tree("PHeir2")->value().get("E"), untouched);
  EXPECT_EQ(tree("PBase")->value().get("L"), Value::array({"a"}));

  ADMInfoRef xheir = tree("XHeir");
  ASSERT_NE(xheir, nullptr);
  ADMInfoRef device = xheir->infoNamed("Device");
  ASSERT_NE(device, nullptr);
  device->value().set("x", "changed");
  xheir->value().get("Device").set("y", "changed");
  xheir->infoNamed("Items")->value().push("c");
  // Properties are handed out in the same way: the added id must not show when they are read again
  // below.
  device->properties().set("id", "9");
  EXPECT_EQ(device->value(), Value::dict({{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(tree("XBase")->infoNamed("Device")->value(), Value::dict({{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(tree("XBase")->infoNamed("Items")->value(), Value::array({"a", "b"}));
  EXPECT_EQ(device->properties(), Value::dict({{"kind", "flat"}}));
}

// Covers a file that is its own parent and pairs that name each other, in both formats. Following
// Parent without noticing the repeat would never end.
TEST_F(CoreInfoTrees, ParentCyclesNeitherHangNorRecurse) {
  put("Self", xmlModel("<Parent>Self</Parent><A>1</A>"));
  put("X", xmlModel("<Parent>Y</Parent><A>x</A>"));
  put("Y", xmlModel("<Parent>X</Parent><B>y</B>"));
  put("PX", plistModel("<key>Parent</key><string>PY</string><key>A</key><string>x</string>"));
  put("PY", plistModel("<key>Parent</key><string>PX</string><key>B</key><string>y</string>"));
  ASSERT_NE(tree("Self"), nullptr);
  EXPECT_EQ(tree("Self")->infoNamed("A")->stringValue(), "1");
  ADMInfoRef x, px;
  // The second thread enters both cycles from the opposite end while this one loads X and PX.
  // Loading that waits for the parent while holding on to the child could deadlock here.
  std::thread other([&] { tree("Y"); tree("PY"); });
  x = tree("X");
  px = tree("PX");
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  other.join();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(px, nullptr);
  // Only the keys each file holds itself are checked, not what it may have taken from the other
  // side of the cycle.
  EXPECT_EQ(x->infoNamed("A")->stringValue(), "x");
  EXPECT_EQ(px->value().get("A"), Value("x"));
}

TEST_F(CoreInfoTrees, UnparsableFilesGiveNoTreeOrAnEmptyRoot) {
  put("BadXml", "<?xml version=\"1.0\"?><Model><Open></Model>");
  put("BadPlist", "<?xml version=\"1.0\"?><plist><dict><key>a</key></plist>");
  EXPECT_EQ(tree("BadXml"), nullptr);
  // The two formats differ on bad text: XML gives no tree at all, a property list gives a root
  // without a value, on which lookups answer null.
  ADMInfoRef empty = tree("BadPlist");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->value().isNone());
  EXPECT_EQ(empty->infoNamed("a"), nullptr);
}
