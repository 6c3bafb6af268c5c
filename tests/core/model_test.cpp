/*
 * Follows model data from enciphered files up to the questions asked of a model. The storage tests
 * cover file names, ciphers, format detection, handlers and table locations; the query tests write
 * model files, create a model info by name and compare its answers. A query picks a table, tries
 * candidate file names there, and the manager turns the first match into a cached handler with a
 * tree. Many outcomes are visible only as messages, so the tests also search the default log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ADMLogger.h"
#include "ADMModelDatabase.h"
#include "ADMModelInfo.h"
#include "core_fixture.h"
#include "model_fixture_data.h"

using coretest::plistModel;
using coretest::xmlModel;

namespace {
class CoreModelDatabase : public ::testing::Test {
 protected:
  // The level file switches logging on, without which the searches for messages would find
  // nothing. Table T gets its folder here but is not registered, because registering is itself
  // under test; tests that read from T do it first.
  void SetUp() override {
    world.installParsers();
    std::string logs = zk::zkpath("/var/log/zkio");
    coretest::mkdirs(logs);
    coretest::writeFile(logs + "/REZLogLevel", "debug\n");
    tables = coretest::scratchRoot() + "/tables";
    coretest::mkdirs(tables + "/T");
  }
  Ref<ADMPrivateModelInfoManager> manager() { return ADMPrivateModelInfoManager::sharedManager(); }
  std::string log() { return coretest::readFile(ADMLogger::defaultLogFilePath()); }
  // Searches the whole log, so a hit tells that the text was written at some time before, not that
  // the latest call wrote it.
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  coretest::CoreWorld world;
  std::string tables;
};

const std::string kScanner = xmlModel(coretest::kScannerModelBody);
}  // namespace

// ---- storage ----

TEST_F(CoreModelDatabase, EncipheredNamesKeepTheStructureAndIgnoreCase) {
  // Each part of the path is enciphered by itself and written as hex digits, so the slash survives
  // and folders stay folders. Letter case is dropped before enciphering, which makes both
  // spellings give one name.
  auto fm = manager()->infoFileManager();
  OptString name = fm->realFileNameForFile("ModelName/Default");
  ASSERT_TRUE(name);
  ASSERT_EQ(name->size(), 32u + 1u + 16u);  // nine bytes: two blocks; seven bytes: one block
  EXPECT_EQ((*name)[32], '/');
  EXPECT_EQ(fm->realFileNameForFile("MODELNAME/DEFAULT"), name);
  EXPECT_EQ(name->find_first_not_of("0123456789ABCDEF/"), std::string::npos);
}

// Selectors 0 and 1 are stream ciphers, 2 works in blocks of eight bytes, and 7 leaves the data as
// it is.
TEST_F(CoreModelDatabase, CiphersRoundTripAndBadTripleDESBlocksFail) {
  ADMSecureData sd;
  Bytes text = {'m', 'o', 'd', 'e', 'l', 'n', 'a', 'm', 'e'};
  for (int selector : {0, 1, 2, 7}) {
    auto enc = sd.encryptData(text, selector);
    ASSERT_TRUE(enc) << selector;
    EXPECT_EQ(sd.decryptData(*enc, selector), text) << selector;
    if (selector == 7) {
      EXPECT_EQ(*enc, text);  // the null cipher
    }
    if (selector <= 1) {
      EXPECT_NE(*enc, text);  // RC4 from the legacy provider works
    }
  }
  auto enc = sd.encryptData(text, 2);
  // Nine bytes are padded to two blocks of eight. Cutting three off leaves 13, which is no whole
  // number of blocks.
  ASSERT_EQ(enc->size(), 16u);
  Bytes truncated(enc->begin(), enc->end() - 3);
  EXPECT_FALSE(sd.decryptData(truncated, 2));  // not whole blocks: nothing, not the blocks before
  // Changing the last enciphered byte garbles the whole last block once it is deciphered, so its
  // padding no longer checks out and nothing is returned.
  Bytes badPad = *enc;
  badPad.back() ^= 0x55;
  EXPECT_FALSE(sd.decryptData(badPad, 2));
  // Empty input counts as a failure when deciphering, whereas the hash of empty data, checked
  // below, is an ordinary result.
  EXPECT_FALSE(sd.decryptData({}, 0));
  // A large file goes through in pieces.
  Bytes big(5000, 0xA5);
  EXPECT_EQ(sd.decryptData(*sd.encryptData(big, 0), 0), big);
  EXPECT_EQ(sd.MD5HashForData(Bytes{}), MD5Hash(Bytes{}));
}

// Each check makes a new cipher object after the settings file has changed. Without a key,
// encryptData returns nothing instead of passing the text through.
TEST_F(CoreModelDatabase, NoKeySettingsNoCiphering) {
  unlink((world.resources + "/" + kDMModelDatabaseKeyFile).c_str());
  ADMSecureData sd;
  EXPECT_FALSE(sd.hasKey());
  EXPECT_FALSE(sd.encryptData({1, 2, 3}, 0));
  // Nor from a settings file that others may write.
  ADMSecureData::writeKeySettings(world.resources + "/" + kDMModelDatabaseKeyFile, coretest::testKey(),
                                  coretest::testVector());
  // The settings just written are complete, so the mode alone, writable by group and others, makes
  // the new object refuse them.
  chmod((world.resources + "/" + kDMModelDatabaseKeyFile).c_str(), 0666);
  ADMSecureData loose;
  EXPECT_FALSE(loose.hasKey());
}

// Format 0 is a property list, 1 is XML with its declaration, and 2 is neither. The declaration
// counts only near the start, so 201 blanks before it give 2, and a zero byte ahead of it ends the
// search. That case passes its length of 8, since a plain literal would stop at the zero.
TEST_F(CoreModelDatabase, FormatRecognition) {
  struct Case {
    std::string bytes;
    int32_t format;
  } cases[] = {
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", 0},
      {"<?xml version=\"1.0\"?><Model/>", 1},
      {"<Model/>", 2},
      {std::string(201, ' ') + "<?xml", 2},
      {std::string("ab\0<?xml", 8), 2},
      {"", 2},
  };
  for (auto& c : cases) {
    Bytes b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(ADMModelInfoHandlerFactory::infoFormatForData(&b), c.format) << c.bytes;
  }
  // Missing data is answered like unrecognised data.
  EXPECT_EQ(ADMModelInfoHandlerFactory::infoFormatForData(nullptr), 2);
}

TEST_F(CoreModelDatabase, HandlersForEncipheredPlainAndMissingFiles) {
  ASSERT_TRUE(manager()->registerTable(std::string("T"), tables));
  world.writeModel(tables, "T", "Plist", plistModel("<key>k</key><string>v</string>"));
  world.writeModel(tables, "T", "Xml", kScanner);
  // This file deciphers properly but has no known format. It therefore logs two messages, one for
  // the format and one for the handler that could not be made.
  world.writeModel(tables, "T", "Other", "neither tag");
  world.writePlain(tables, "T", "Plain", "<?xml version=\"1.0\"?><Model/>");
  EXPECT_NE(std::dynamic_pointer_cast<ADMPlistModelInfoHandler>(manager()->modelInfoHandlerForFile(std::string("Plist"), std::string("T"))), nullptr);
  auto xml = manager()->modelInfoHandlerForFile(std::string("Xml"), std::string("T"));
  EXPECT_NE(std::dynamic_pointer_cast<ADMXMLModelInfoHandler>(xml), nullptr);
  // Comparing the pointers shows that the second request returned the cached handler instead of a
  // new one.
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("Xml"), std::string("T")), xml);  // cached
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("Plain"), std::string("T")), nullptr);
  EXPECT_TRUE(logged("W  ["));
  EXPECT_TRUE(logged("ModelInfo: not encrypted contents of file 'Plain' in 'T' table"));
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("Other"), std::string("T")), nullptr);
  EXPECT_TRUE(logged("ModelInfo: unknown format of the model info file in 'T' table"));
  EXPECT_TRUE(logged("ModelInfo: cannot get an info file handler for file 'Other' in 'T' table"));
  std::string before = log();
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("Later"), std::string("T")), nullptr);
  EXPECT_EQ(log(), before);  // a missing file logs nothing
  // A miss is not remembered: the same name was just answered with null and is found as soon as
  // the file exists.
  world.writeModel(tables, "T", "Later", kScanner);
  EXPECT_NE(manager()->modelInfoHandlerForFile(std::string("Later"), std::string("T")), nullptr);
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::nullopt, std::string("T")), nullptr);
  EXPECT_TRUE(logged("ModelInfo: model info manager cannot create a mode info handler for unknown file or table "
                     "(file '(null)', table 'T')"));
}

TEST_F(CoreModelDatabase, RegisteringLocations) {
  int notices = 0;
  std::string changed;
  // The observer writes to locals of this test, so it is removed at the end, before they go away.
  // The checks in between are EXPECT, because a failed ASSERT would return past that removal.
  auto token = zk::ns::NotificationCenter::defaultCenter().addObserver(
      {}, kDMModelInfoTableLocationDidChangeNotification, nullptr, [&](const zk::ns::Notification& n) {
        ++notices;
        changed = n.userInfo.get(kDMModelInfoChangedTableKey).str();
        EXPECT_EQ(n.object, nullptr);
        // Observers may call the manager again.
        EXPECT_FALSE(manager()->modelInfoPathForTable(changed).empty());
      });
  coretest::writeFile(tables + "/file", "x");
  symlink(tables.c_str(), (coretest::scratchRoot() + "/linked").c_str());
  EXPECT_FALSE(manager()->registerTable(std::string("REZ"), tables));
  EXPECT_TRUE(logged("ModelInfo: attempt to register location of table with the reserved name."));
  // The location exists but is a file, and a table needs a folder.
  EXPECT_FALSE(manager()->registerTable(std::string("T"), tables + "/file"));
  EXPECT_TRUE(logged("ModelInfo: attempt to register invalid location '" + tables + "/file' of the table 'T'"));
  EXPECT_FALSE(manager()->registerTable(std::nullopt, tables));
  EXPECT_TRUE(logged("ModelInfo: Invalid parameters for registering table location"));
  for (const char* bad : {"", "a/b", ".."})
    EXPECT_FALSE(manager()->registerTable(std::string(bad), tables)) << bad;
  // The explicit length keeps the zero byte inside the name; without it the name would be a plain,
  // acceptable "x".
  EXPECT_FALSE(manager()->registerTable(std::string("x\0y", 3), tables));
  // A link to a folder is accepted. Registering the same location again succeeds too but changes
  // nothing, so only one notice is counted.
  EXPECT_TRUE(manager()->registerTable(std::string("T"), coretest::scratchRoot() + "/linked"));
  EXPECT_TRUE(manager()->registerTable(std::string("T"), coretest::scratchRoot() + "/linked"));
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(changed, "T");
  // The path is kept as it was registered, with the link unresolved. A table that was never
  // registered falls back to the default location.
  EXPECT_EQ(manager()->modelInfoPathForTable("T"), coretest::scratchRoot() + "/linked");
  EXPECT_EQ(manager()->modelInfoPathForTable("REZ"), world.resources);
  EXPECT_EQ(manager()->modelInfoPathForTable("Else"), zk::zkpath(kDMDefaultTableLocation));
  zk::ns::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(CoreModelDatabase, MovingATableDropsItsCachedHandlers) {
  std::string other = coretest::scratchRoot() + "/moved";
  coretest::mkdirs(other + "/T");
  world.writeModel(tables, "T", "M", plistModel("<key>where</key><string>old</string>"));
  world.writeModel(other, "T", "M", plistModel("<key>where</key><string>new</string>"));
  ASSERT_TRUE(manager()->registerTable(std::string("T"), tables));
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("M"), std::string("T"))->info()->value().get("where"), Value("old"));
  // Both folders hold a file of the same name, so a handler left in the cache from the first
  // location would still answer "old" below.
  ASSERT_TRUE(manager()->registerTable(std::string("T"), other));
  EXPECT_EQ(manager()->modelInfoHandlerForFile(std::string("M"), std::string("T"))->info()->value().get("where"), Value("new"));
}

TEST_F(CoreModelDatabase, FilesAreReachedThroughALinkedLocationAndALinkedFolder) {
  std::string real = coretest::scratchRoot() + "/real-tables";
  coretest::mkdirs(real + "/L");
  std::string linkedLocation = coretest::scratchRoot() + "/linked-tables";
  ASSERT_EQ(symlink(real.c_str(), linkedLocation.c_str()), 0);
  ASSERT_TRUE(manager()->registerTable(std::string("L"), linkedLocation));
  // The "ModelName" folder of table L lives elsewhere, behind a link.
  std::string elsewhere = coretest::scratchRoot() + "/model-names";
  // Two links lie on the way to the file: the table's location is one, and its ModelName folder is
  // another.
  world.linkFolder(real, "L", "ModelName", elsewhere);
  std::string file = world.encipheredName("ModelName/M9");
  // The enciphered name has a folder part and a file part. Only the file part is needed, because
  // the file is written straight into the folder behind the link.
  file = file.substr(file.find('/') + 1);
  auto enc = world.cipher.encryptData(Bytes(kScanner.begin(), kScanner.end()), 0);
  ASSERT_TRUE(enc);
  coretest::writeFile(elsewhere + "/" + file, std::string(enc->begin(), enc->end()));
  const std::string table = "L";
  // Asks through a model info, which has to try its candidates, and then by the exact name below,
  // so both ways in are covered.
  EXPECT_NE(ADMModelInfoImp::create("M9")->infoFromTable(&table), nullptr);  // its fourth candidate
  auto handler = manager()->modelInfoHandlerForFile(std::string("ModelName/M9"), std::string("L"));
  ASSERT_NE(handler, nullptr);
  ASSERT_NE(handler->info(), nullptr);
  EXPECT_EQ(handler->info()->infoNamed("Information")->infoNamed("VendorName")->stringValue(), "ZK");
}

TEST_F(CoreModelDatabase, FamiliesInListingOrder) {
  world.writeReserved("FamilyName/photo", kScanner);
  world.writeReserved("FamilyName/photosmart", kScanner);
  // This name is not hex and cannot be turned back into a family name, so it is left out and the
  // list stays at two.
  coretest::writeFile(world.resources + "/REZ/" + world.encipheredName("familyname") + "/not-hex", "x");
  std::vector<std::string> families = manager()->infoFileManager()->familyList();
  ASSERT_EQ(families.size(), 2u);
  // Listing order is the bytewise order of the enciphered names.
  bool photoFirst = world.encipheredName("photo") < world.encipheredName("photosmart");
  EXPECT_EQ(families[0], photoFirst ? "photo" : "photosmart");
  // Both families occur in "zk photosmart 3000", and the first one listed wins, not the longest.
  // The expected value is worked out from the enciphered names because their order depends on the
  // key.
  EXPECT_EQ(manager()->familyNameForModel(std::string("ZK PhotoSmart 3000")), photoFirst ? "photo" : "photosmart");
  EXPECT_EQ(manager()->familyNameForModel(std::string("PHOTO 1")), "photo");
  EXPECT_FALSE(manager()->familyNameForModel(std::string("Laser 5")));
  // The message shows the name in lower case, the form in which it is compared.
  EXPECT_TRUE(logged("ModelInfo: unknown family name of device 'laser 5'"));
  EXPECT_FALSE(manager()->familyNameForModel(std::nullopt));
}

// ---- queries ----

TEST(CoreModelNames, Normalisation) {
  struct Case {
    std::string in, out;
  } cases[] = {{"ZK Model 12 (USB)_BT", "Model 12"}, {"zk model 12_bt", "model 12"}, {"Model 7", "Model 7"},
               {"Big zk Model", "Big Model"}, {"Scan_bt (x)", "Scan"}};
  // The word ZK goes in either case and at any place, together with one blank. The "_bt" ending
  // and the part in brackets go in whichever order they stand, so "Scan_bt (x)" becomes "Scan".
  for (auto& c : cases) EXPECT_EQ(ADMModelInfoImp::normalizeModelName(c.in), c.out) << c.in;
}

TEST_F(CoreModelDatabase, ReservedTableFallsBackToFamilyThenDefault) {
  world.writeReserved("ModelName/Model 12", xmlModel("<Information><VendorName>own</VendorName></Information>"));
  world.writeReserved("FamilyName/photo", xmlModel("<Information><VendorName>family</VendorName></Information>"));
  world.writeReserved("ModelName/Default", xmlModel("<Information><VendorName>default</VendorName></Information>"));
  // The name is normalised to "Model 12" before the file is looked up. "Photo 3000" has no file of
  // its own but contains the family photo, and "Laser 5" matches neither and ends at Default.
  EXPECT_EQ(manager()->modelInfoWithModelName("ZK Model 12 (USB)")->vendorName(), "own");
  EXPECT_EQ(manager()->modelInfoWithModelName("Photo 3000")->vendorName(), "family");
  EXPECT_EQ(manager()->modelInfoWithModelName("Laser 5")->vendorName(), "default");
  // Model infos are not shared: two requests for one name give two objects, even though the
  // handlers beneath them are cached.
  EXPECT_NE(manager()->modelInfoWithModelName("a"), manager()->modelInfoWithModelName("a"));
}

TEST_F(CoreModelDatabase, ThePublicManagerHandsOutThePrivateOne) {
  // init() does not give a new manager; it returns the shared private one, just as sharedManager()
  // does.
  EXPECT_EQ(ADMModelInfoManager::init(), manager());
  EXPECT_EQ(ADMModelInfoManager::sharedManager(), manager());
  // Through the public interface, the shared manager answers both operations.
  std::shared_ptr<ADMModelInfoManager> shared = ADMModelInfoManager::init();
  EXPECT_NE(shared->modelInfoWithModelName("M"), nullptr);
  EXPECT_TRUE(shared->registerTable(std::string("T"), tables));
  // An object that is only the public manager does not.
  auto plain = std::make_shared<ADMModelInfoManager>();
  // The public class has the operations but does not carry them out, so an object of exactly that
  // class throws.
  EXPECT_THROW(plain->modelInfoWithModelName("M"), zk::ns::UnrecognisedOperation);
  EXPECT_THROW(plain->registerTable(std::string("T"), tables), zk::ns::UnrecognisedOperation);
}

TEST_F(CoreModelDatabase, NoFileAtAllAnswersNoneWithOneErrorLine) {
  // No file was written, not even Default, so each fallback fails. The caller sees an empty answer
  // and no exception; the reason is found only in the log.
  auto mi = ADMModelInfoImp::initWithModelName("Nothing 1");
  EXPECT_FALSE(mi->vendorName());
  EXPECT_TRUE(logged("E  ["));
  EXPECT_TRUE(logged("ModelInfo: not found REZPrivate model info for device 'Nothing 1'"));
}

TEST_F(CoreModelDatabase, OtherTablesSearchTheirOwnOrderAndTheReservedNameByIdentity) {
  // Each file carries its own marker in "from", so the value read tells which candidate was
  // chosen.
  ASSERT_TRUE(manager()->registerTable(std::string("T"), tables));
  world.writeModel(tables, "T", "ModelName/Default", plistModel("<key>from</key><string>md</string>"));
  world.writeModel(tables, "T", "ModelName/M1", plistModel("<key>from</key><string>mn</string>"));
  world.writeModel(tables, "T", "Default", plistModel("<key>from</key><string>d</string>"));
  world.writeModel(tables, "T", "M2", plistModel("<key>from</key><string>n</string>"));
  world.writeReserved("ModelName/M1", plistModel("<key>from</key><string>reserved</string>"));
  auto m1 = ADMModelInfoImp::create("M1");
  auto m2 = ADMModelInfoImp::create("M2");
  // M2 has a file directly in the table, and it is tried before Default. M1 has none there, so
  // Default answers before its file in ModelName is reached.
  EXPECT_EQ(m2->valueForInfoPath("from", "T"), Value("n"));
  EXPECT_EQ(m1->valueForInfoPath("from", "T"), Value("d"));  // "Default" comes before "ModelName/M1"
  // The reserved table is chosen by passing kREZTableName itself. A separate string is looked up
  // as an ordinary table name and finds nothing here.
  EXPECT_EQ(m1->valueForInfoPath("from", kREZTableName), Value("reserved"));
  EXPECT_TRUE(m1->valueForInfoPath("from", std::string("REZPrivate")).isNone());  // another text: an ordinary table
  EXPECT_TRUE(m1->infoForPath("from", "REZ").empty());
  EXPECT_EQ(m1->infoForPath("from", kREZTableName).size(), 1u);
}

TEST_F(CoreModelDatabase, LocationChangeMakesTheNextQuerySearchAgain) {
  std::string other = coretest::scratchRoot() + "/second";
  coretest::mkdirs(other + "/T");
  world.writeModel(tables, "T", "Default", plistModel("<key>from</key><string>first</string>"));
  world.writeModel(other, "T", "Default", plistModel("<key>from</key><string>second</string>"));
  ASSERT_TRUE(manager()->registerTable(std::string("T"), tables));
  auto mi = ADMModelInfoImp::create("X");
  EXPECT_EQ(mi->valueForInfoPath("from", "T"), Value("first"));
  // mi is kept across the move on purpose: it has already answered from the first location and
  // must drop that result instead of repeating it.
  ASSERT_TRUE(manager()->registerTable(std::string("T"), other));
  EXPECT_EQ(mi->valueForInfoPath("from", "T"), Value("second"));
}

TEST_F(CoreModelDatabase, InformationAndTransport) {
  world.writeReserved("ModelName/Model 12", kScanner);
  auto mi = ADMModelInfoImp::create("Model 12");
  EXPECT_EQ(mi->vendorName(), "ZK");
  EXPECT_EQ(mi->familyName(), "Photo");
  EXPECT_EQ(mi->modelId(), "12");
  EXPECT_FALSE(mi->pathToIcon());
  auto transport = mi->transportInfo();
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->dot4Locations().size(), 2u);
  // Both Entry elements of the USB channel are listed, in file order, so usb[0] is the full one
  // and usb[1] the sparse one.
  ADMInfoList usb = transport->ioChannelInfos(kDMUSBChannelKey);
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(ADMTransportInfo::usbClass(usb[0]), 255);
  EXPECT_EQ(ADMTransportInfo::usbSubclass(usb[0]), 1);
  EXPECT_EQ(ADMTransportInfo::usbProtocol(usb[0]), 2);
  EXPECT_EQ(ADMTransportInfo::port(usb[0]), 9100);
  EXPECT_EQ(ADMTransportInfo::profileUUID(usb[0]), 4390);
  EXPECT_EQ(ADMTransportInfo::channel(usb[0]), "scan");
  EXPECT_EQ(ADMTransportInfo::ianaService(usb[0]), "iana");
  EXPECT_EQ(ADMTransportInfo::dnssdService(usb[0]), "_scan._tcp");
  // -1 stands for an absent attribute, which keeps it apart from a real alternate of 0.
  EXPECT_EQ(ADMTransportInfo::usbAlternate(usb[0]), -1);
  EXPECT_EQ(ADMTransportInfo::usbAlternate(usb[1]), 2);
  EXPECT_EQ(ADMTransportInfo::usbClass(usb[1]), 7);  // 263 keeps its low eight bits
  EXPECT_TRUE(transport->ioChannelInfos("Bluetooth").empty());
}

TEST_F(CoreModelDatabase, FunctionalInterfacesServicesAndProtocols) {
  world.writeReserved("ModelName/Model 12", kScanner);
  auto mi = ADMModelInfoImp::create("Model 12");
  // The last two parts of the identifier select the device class and the interface, and case does
  // not matter: "Scanner.Scan" finds scanner and scan. A bare "scan" names no device class and
  // gives null.
  auto fi = mi->functionalInfo(std::string("com.zk.Scanner.Scan"), std::string("USB"));
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(fi->connectionType(), "usb");
  // Asking again with the same arguments returns the same object, so the pointers can be compared;
  // the protocol infos below behave likewise.
  EXPECT_EQ(mi->functionalInfo(std::string("com.zk.Scanner.Scan"), std::string("USB")), fi);
  EXPECT_EQ(mi->functionalInfo(std::string("scan"), std::string("USB")), nullptr);
  EXPECT_EQ(mi->functionalInfo(std::nullopt, std::string("USB")), nullptr);
  EXPECT_EQ(fi->specificInfo()->infoNamed("Mode")->stringValue(), "flatbed");
  ADMCommunicationInfoList all = fi->communicationInfoList();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->implementorClassName(), "ClassA");
  // The lookup by name returns the object that is already in the list, not a second one for the
  // same service.
  EXPECT_EQ(fi->communicationInfoNamed("svcB"), all[1]);
  ADMCommunicationInfoList twain = fi->prefferedCommunicationInfosForProtocolName(std::string("twain"));
  ASSERT_EQ(twain.size(), 1u);  // svcX has no description in the ServiceList
  EXPECT_EQ(twain[0], all[1]);
  // No preference is given for "ica", so the full list of two services is the answer.
  EXPECT_EQ(fi->prefferedCommunicationInfosForProtocolName(std::string("ica")).size(), 2u);  // falls back
  auto proto = all[0]->protocolInfoNamed("twain");
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(all[0]->protocolInfoNamed("twain"), proto);
  EXPECT_EQ(proto->implementorClassName(), "Impl");
  // A feature that consists of properties has an empty text here, and its details come from the
  // next call. Color has text but no properties, so that call gives none for it.
  EXPECT_EQ(proto->supportedFeatures(), Value::dict({{"Duplex", ""}, {"Color", "yes"}}));
  EXPECT_EQ(proto->supportedPropertiesForFeature("Duplex"), Value::dict({{"p1", "v1"}, {"p2", "v2"}}));
  EXPECT_TRUE(proto->supportedPropertiesForFeature("Color").isNone());
  // svcB is described without any protocols, so the lookup gives null.
  EXPECT_EQ(all[1]->protocolInfoNamed("twain"), nullptr);
  EXPECT_EQ(mi->availableFunctionalInterfacesForServiceName("Scanner"), (std::vector<std::string>{"scan", "button"}));
  EXPECT_FALSE(mi->availableFunctionalInterfacesForServiceName("fax"));
  // The search covers all device classes: svcA and svcB come from scanner, svcP and svcQ from
  // printer, in file order. An interface that is not found gives an empty result and a message in
  // the log.
  EXPECT_EQ(mi->availableProtocolsForFunctionalInterface("SCAN"),
            (std::vector<std::string>{"svcA", "svcB", "svcP", "svcQ"}));
  EXPECT_FALSE(mi->availableProtocolsForFunctionalInterface("copy"));
  EXPECT_TRUE(logged("ModelInfo: the functional interface 'copy' of device 'Model 12' doesn't contain available protocols"));
}

TEST_F(CoreModelDatabase, PropertyListModelsAnswerNameSelectionsWithNone) {
  // Selection by a name property degenerates into a lookup by key on plists.
  world.writeReserved("ModelName/P1", plistModel("<key>Information</key><dict><key>VendorName</key><string>PL</string>"
                                                 "</dict><key>DeviceClass</key><dict/>"));
  auto mi = ADMModelInfoImp::create("P1");
  EXPECT_EQ(mi->vendorName(), "PL");
  // DeviceClass exists here but is an empty dictionary, so no interface can be found and the
  // answer is null.
  EXPECT_EQ(mi->functionalInfo(std::string("a.scanner.scan"), std::string("usb")), nullptr);
  EXPECT_EQ(mi->valueForInfoPath("Information/VendorName", kREZTableName), Value("PL"));
}

// The threads begin with nothing loaded by this test, so they may meet while the same file is
// first read and its tree is built.
TEST_F(CoreModelDatabase, ConcurrentQueriesShareOneTree) {
  world.writeReserved("ModelName/Model 12", kScanner);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each round makes its own model info, so what the threads share is the manager with its
        // cached handler and tree.
        auto mi = manager()->modelInfoWithModelName("Model 12");
        auto fi = mi->functionalInfo(std::string("a.scanner.scan"), std::string("usb"));
        // Successes are counted atomically and compared once after the joins: 6 threads with 20
        // rounds make 120, and a single wrong or missing answer lowers the count.
        if (mi->vendorName() == "ZK" && fi && fi->communicationInfoList().size() == 2) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 120);
}
