/*
 * Checks how values are read out of a device ID, a text of "KEY:value;" fields, and how a device
 * object caches them. The readers deliberately differ here: some ignore letter case and search the
 * plain text, others test keys case-sensitively, and they do not agree on which model key comes
 * first. The tables pin those differences row by row, so a change that unifies two readers will
 * show up as a failed row. The later tests feed a device a scripted ID, change it midway and watch
 * which answers are kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ADMDevice.h"

namespace {

// A device whose ID is scripted, counting how often it is asked.
class ScriptedIDDevice : public ADMDeviceBase {
 public:
  explicit ScriptedIDDevice(OptString id) : id_(std::move(id)) {}
  // Returns whatever id_ holds at that moment, so a test can change the ID between two getters.
  OptString newRetrievedDeviceIDWithTimeout(double seconds) override {
    ++asked;
    lastTimeout = seconds;
    return id_;
  }
  OptString id_;
  int asked = 0;
  double lastTimeout = 0;
};

// Takes ownership of a C string from the parser and frees it. Null turns into "<null>", so a table
// can tell a missing value from an empty one.
std::string take(char* p) {
  std::string s = p ? p : "<null>";
  std::free(p);
  return s;
}

}  // namespace

TEST(CoreDeviceID, ValueListsByKeyAndAlternative) {
  struct Case {
    const char* id;
    // In want, nullopt means that no key was found, while "" means a key with nothing behind it.
    OptString key, alt, want;
  } cases[] = {
      {"MFG:ZK;MDL:Brevix;", "MDL:", std::nullopt, "Brevix"},
      {"MFG:ZK;MDL:   Brevix  ;", "MDL:", std::nullopt, "Brevix  "},  // leading blanks go, trailing stay
      {"MFG:ZK;MDL:;", "MDL:", std::nullopt, ""},                      // empty value, not null
      {"mfg:ZK;", "MFG:", std::nullopt, "ZK"},                         // case-insensitive key
      {"MFG:ZK", "MDL:", "MODEL:", std::nullopt},
      {"MODEL:Long;MDL:Short;", "MDL:", "MODEL:", "Short"},            // the primary key wins wherever it stands
      {"MDL:Short;MODEL:Long;", "MODEL:", "MDL:", "Long"},
      {"DES:the MDL:inside;MDL:real;", "MDL:", std::nullopt, "inside"},  // plain-text search (kept)
      {"CMD:PCL;MDL:x", "MDL:", std::nullopt, "x"},                     // value to the end without ";"
      {"MDL:x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIDCreateValueList(std::string(c.id), c.key, c.alt), c.want) << c.id;
  EXPECT_EQ(DeviceIDCreateValueList(std::nullopt, std::string("MDL:"), std::nullopt), std::nullopt);
}

TEST(CoreDeviceID, TheFiveReadersAndTheBaseAgreeOnShortForms) {
  const std::string id = "MFG:ZK;MDL:Brevix 9;DES:Flatbed scanner;";
  OptString model, mfg, des;
  EXPECT_TRUE(ParseDeviceStatusCFString(id, &model, &mfg, &des));
  EXPECT_EQ(model, "Brevix 9");
  EXPECT_EQ(mfg, "ZK");
  EXPECT_EQ(des, "Flatbed scanner");
  char *cm = nullptr, *cf = nullptr, *cd = nullptr;
  // The C form returns 1 and hands out strings the caller must free, which take() does.
  EXPECT_EQ(ParseDeviceStatusString(id.c_str(), &cm, &cf, &cd), 1);
  EXPECT_EQ(take(cm), "Brevix 9");
  EXPECT_EQ(take(cf), "ZK");
  EXPECT_EQ(take(cd), "Flatbed scanner");
  ScriptedIDDevice dev(id);
  EXPECT_EQ(dev.model(), "Brevix 9");
  EXPECT_EQ(dev.vendor(), "ZK");
  EXPECT_EQ(dev.name(), "Flatbed scanner");
  EXPECT_EQ(dev.asked, 1);  // the ID is asked once and cached
}

TEST(CoreDeviceID, BaseAndCFStringPreferDifferentModelKeys) {
  // With both keys present the device prefers MODEL: and gives "Long", while the CFString reader
  // prefers MDL: and gives "Short". With one key they agree.
  struct Case {
    const char* id;
    const char* base;
    const char* cf;
  } cases[] = {
      {"MODEL:Long;", "Long", "Long"},
      {"MODEL:Long;MDL:Short;", "Long", "Short"},
  };
  for (const Case& c : cases) {
    // A new device for each row, since a model once read is kept.
    ScriptedIDDevice dev(std::string(c.id));
    EXPECT_EQ(dev.model(), c.base) << c.id;
    OptString model;
    EXPECT_TRUE(ParseDeviceStatusCFString(std::string(c.id), &model, nullptr, nullptr));
    EXPECT_EQ(model, c.cf) << c.id;
  }
}

TEST(CoreDeviceID, CFStringComputesEveryRequestedValue) {
  // Starts as "stale" to show that a missing field clears the output instead of leaving it alone.
  OptString model, mfg, des = "stale";
  // False because DES is missing, yet the two values that were found are still delivered.
  EXPECT_FALSE(ParseDeviceStatusCFString(std::string("MFG:ZK;MDL:M;"), &model, &mfg, &des));
  EXPECT_EQ(model, "M");
  EXPECT_EQ(mfg, "ZK");
  EXPECT_EQ(des, std::nullopt);
  // With no output requested nothing can be missing, so even a text without fields succeeds.
  EXPECT_TRUE(ParseDeviceStatusCFString(std::string("x"), nullptr, nullptr, nullptr));
  EXPECT_FALSE(ParseDeviceStatusCFString(std::nullopt, &model, nullptr, nullptr));
}

TEST(CoreDeviceID, StatusStringTakesTheFirstMatchingFieldVerbatim) {
  struct Case {
    const char* id;
    const char *model, *mfg, *des;
  } cases[] = {
      {"MFG: ZK ;NOCOLON;MDL:A;MDL:B;DES:d", "A", " ZK ", "d"},
      {"MANUFACTURER:ZK;MODEL:M", "M", "ZK", "<null>"},
      {"mfg:zk;mdl:m", "<null>", "<null>", "<null>"},  // key tests are case-sensitive
      {"XMDLX:v;", "v", "<null>", "<null>"},           // substring test on the key
      {"", "<null>", "<null>", "<null>"},
  };
  for (const Case& c : cases) {
    // The model pointer starts as a junk non-null address, so rows without a model pass only if
    // the parser stores null there; take() would otherwise read from address 1.
    char *m = reinterpret_cast<char*>(1), *f = nullptr, *d = nullptr;
    // The result is 1 even when no field matched; 0 is the answer to a null ID, as checked after
    // the loop.
    EXPECT_EQ(ParseDeviceStatusString(c.id, &m, &f, &d), 1);
    EXPECT_EQ(take(m), c.model) << c.id;
    EXPECT_EQ(take(f), c.mfg) << c.id;
    EXPECT_EQ(take(d), c.des) << c.id;
  }
  EXPECT_EQ(ParseDeviceStatusString(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(CoreDeviceID, BidirectionalChannelsOfTheFirstBDField) {
  struct Case {
    const char* id;
    // 65537 would become 1 if cut to 16 bits, and the twenty-digit number is tried against 65535
    // because a clamped value would match there. The last row shows that a missing field does not
    // count as channel 0.
    uint16_t channel;
    int want;
  } cases[] = {
      {"MFG:ZK;BD:1, 2,  7;", 7, 1},
      {"MFG:ZK;BD:1, 2,  7;", 2, 1},
      {"MFG:ZK;BD:1, 2,  7;", 3, 0},
      {" \tBD:4;", 4, 1},              // blanks and tabs before the key
      {"BD:65537;", 1, 0},             // read at full width: no wrap to 1
      {"BD:99999999999999999999;", 65535, 0},
      {"BD:1;BD:2;", 2, 0},            // a second field is never read
      {"bd:2;", 2, 0},                 // the key is case-sensitive
      {"BD:3abc,x;", 3, 1},            // trailing text ignored
      {"MFG:ZK", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckBiDiChannelExists(c.id, c.channel), c.want) << c.id << " " << c.channel;
  EXPECT_EQ(CheckBiDiChannelExists(nullptr, 1), 0);
}

TEST(CoreDeviceID, SupportedValueFindsTheFirstMatchingCandidate) {
  struct Case {
    const char* candidates;
    const char* id;
    OptString key, alt;
    // Offset and length of the matched item inside the candidates text, or -1 and 0. In "XPS,PSL"
    // the item PS also occurs at offset 1, but anchored mode needs it at the start of a candidate,
    // so the match is at 4 with length 2.
    int64_t location, length;
  } cases[] = {
      // the key is present: substring mode
      {"PCL, POSTSCRIPT,ESCP", "CMD:ESC,PS;", "CMD:", std::nullopt, 16, 3},  // L items first: ESC before PS
      {"pcl", "CMD:PCL;", "CMD:", std::nullopt, 0, 3},
      // only the alternative key: anchored mode, an item must start the candidate
      {"XPS,PSL", "COMMAND SET:PS;", "CMD:", "COMMAND SET:", 4, 2},
      {"XPS", "COMMAND SET:PS;", "CMD:", "COMMAND SET:", -1, 0},
      {"A,,B", "CMD:,B;", "CMD:", std::nullopt, 3, 1},  // empty items match nothing
      {"A", "CMD:;", "CMD:", std::nullopt, -1, 0},
  };
  for (const Case& c : cases) {
    DMRange r = DeviceIDSupportedValue(std::string(c.candidates), std::string(c.id), c.key, c.alt);
    EXPECT_EQ(r.location, c.location) << c.candidates << " / " << c.id;
    EXPECT_EQ(r.length, c.length) << c.candidates << " / " << c.id;
  }
  EXPECT_EQ(DeviceIDSupportedValue(std::nullopt, std::string("CMD:x"), std::string("CMD:"), std::nullopt).location, -1);
}

TEST(CoreDeviceBase, GettersRetryUntilTheIDHasTheKey) {
  // Without an ID nothing is cached, so the getters can succeed once the ID appears.
  ScriptedIDDevice dev(std::nullopt);
  EXPECT_EQ(dev.vendor(), std::nullopt);
  EXPECT_EQ(dev.serialNumber(), std::nullopt);
  EXPECT_FALSE(dev.isReachable());
  EXPECT_GT(dev.lastTimeout, 1e9);  // the distant future
  int before = dev.asked;
  dev.id_ = "MFG:ZK;SN:77;";
  EXPECT_EQ(dev.vendor(), "ZK");
  EXPECT_EQ(dev.serialNumber(), "77");
  // One more request serves both getters: vendor() fetches the ID and serialNumber() reads the
  // kept copy.
  EXPECT_EQ(dev.asked, before + 1);
  EXPECT_TRUE(dev.isReachable());
}

TEST(CoreDeviceBase, NameFallsBackToAModelAlreadyKnown) {
  ScriptedIDDevice first(std::string("MDL:M;"));
  // name() does not look the model up itself; it falls back only to one that model() has already
  // stored.
  EXPECT_EQ(first.name(), std::nullopt);  // model not asked yet
  EXPECT_EQ(first.model(), "M");
  EXPECT_EQ(first.name(), "M");
  // The DES field would give "later" if the ID were read again, so the next check proves the name
  // was stored.
  first.id_ = "MDL:M;DES:later;";
  EXPECT_EQ(first.name(), "M");  // kept
}

TEST(CoreDeviceBase, VendorNamesOfTheMaker) {
  // The whole name is compared without regard to case, so an accepted name with something appended
  // fails, as do empty and missing names.
  struct Case {
    OptString name;
    bool ok;
  } cases[] = {{"zk", true}, {"ZK", true}, {"Zorvan-Keltor", true}, {"zorvan-KELTOR", true},
               {"zkx", false}, {"zorvan-keltor inc", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) EXPECT_EQ(ADMDeviceBase::validateVendorName(c.name), c.ok) << c.name.value_or("<null>");
  // A none value is refused, while an empty dictionary is enough to make a device.
  EXPECT_EQ(ADMDeviceBase::initFromInfo(Value(), nullptr), nullptr);
  EXPECT_NE(ADMDeviceBase::initFromInfo(Value::dict(), nullptr), nullptr);
}
