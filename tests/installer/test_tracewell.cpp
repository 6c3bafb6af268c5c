/*
 * Checks a plugin whose whole effect happens at initialisation: it logs the model's description
 * between two banners. The linked class and the built bundle are both driven through
 * initWithModel, and the fixture's log capture receives the entries from either. The text form
 * itself is checked separately, value by value.
 */
#include <memory>

#include "InstallerFixture.h"
#include "InstrumentationPlugin.h"
#include "zkbundle.h"

namespace {

using zk::installer::InstallerModel;
using zk::installer::Value;

class Tracewell : public zktest::InstallerFixture {};

TEST_F(Tracewell, LogsTheModelBetweenTwoBannersAsThreeEntriesByteForByte) {
  auto model = std::make_shared<InstallerModel>();
  model->setObjectForKey("Installed Device Model Name", Value("Velk 2400"));
  model->setObjectForKey("Installed Items", strings({"/Applications/A.app"}));
  tracewell::InstrumentationPlugin plugin;
  ASSERT_TRUE(plugin.initWithModel(model));

  const std::string stars(99, '*');
  ASSERT_EQ(log.size(), 3u);
  // The three newlines lead the first banner and trail the last one, so the blank space falls
  // outside the pair and the description sits directly between the stars.
  EXPECT_EQ(log[0], "\n\n\n" + stars);
  // Text with a space or a slash is quoted, and each level of nesting adds four spaces.
  EXPECT_EQ(log[1],
            "{\n    \"Installed Device Model Name\" = \"Velk 2400\";\n"
            "    \"Installed Items\" = (\n        \"/Applications/A.app\"\n    );\n}");
  EXPECT_EQ(log[2], stars + "\n\n\n");
  EXPECT_FALSE(plugin.hasPluginView());
}

TEST(InstallerModelDescription, EachKindIsWrittenInThePlatformsTextForm) {
  auto nested = Value::dict();
  nested.asDict()->set("b", Value::integer(-3));
  nested.asDict()->set("a", Value::array());
  struct Case {
    const char* what;
    Value value;
    const char* text;
  };
  // Data is written in hex with a space after every four bytes, so five bytes give "<deadbeef
  // 01>". Dates are seconds since 1970 written in UTC, whatever the local zone.
  const Case cases[] = {
      {"plain text", Value("Velk_2400.x$"), "Velk_2400.x$"},
      {"text needing quotes", Value("a \"b\"\\ c\nd"), "\"a \\\"b\\\"\\\\ c\\nd\""},
      {"empty text", Value(""), "\"\""},
      {"integer", Value::integer(42), "42"},
      {"real", Value::real(2.5), "2.5"},
      {"boolean", Value::boolean(true), "1"},
      {"data", Value::data({0xde, 0xad, 0xbe, 0xef, 0x01}), "<deadbeef 01>"},
      {"date", Value::date(1254355200), "2009-10-01 00:00:00 +0000"},
      {"keys sorted, containers indented", nested, "{\n    a = (\n    );\n    b = -3;\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zk::installer::describe(c.value), c.text);
  }
}

TEST_F(Tracewell, AFailingBaseInitialiserLogsNothingAndGivesNoPlugin) {
  tracewell::InstrumentationPlugin plugin;
  // A null model makes the base initialiser fail, and the banners must not appear before that
  // outcome is known.
  EXPECT_FALSE(plugin.initWithModel(nullptr));
  EXPECT_TRUE(log.empty());
}

TEST_F(Tracewell, TheBundleExportsAFactoryWhosePluginLogsOnInitialisation) {
  auto bundle = zk::Bundle::open(std::string(ZK_BUNDLE_DIR) + "/Tracewell.bundle");
  ASSERT_TRUE(bundle);
  auto create = reinterpret_cast<zk::installer::PluginFactory>(bundle->function(zk::installer::kPluginFactorySymbol));
  ASSERT_NE(create, nullptr);
  std::unique_ptr<zk::installer::TVMBasePlugin> failing(create());
  EXPECT_FALSE(failing->initWithModel(nullptr));
  // The log must still be empty here, so that the count of 3 below belongs to the second plugin
  // alone.
  EXPECT_TRUE(log.empty());
  std::unique_ptr<zk::installer::TVMBasePlugin> plugin(create());
  EXPECT_TRUE(plugin->initWithModel(std::make_shared<InstallerModel>()));
  ASSERT_EQ(log.size(), 3u);
  // A model without keys still gives its opening and closing brace, each on its own line.
  EXPECT_EQ(log[1], "{\n}");
}

}  // namespace
