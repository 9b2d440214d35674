#include "tq_core/config.hpp"

#include <gtest/gtest.h>

#include "tq_core/json/writer.hpp"
#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core {
namespace {

const std::filesystem::path kPath = "/home/u/.config/tolvenar/orlune/config.toml";

LayeredConfig from_text(std::string_view text) {
  return load_config(std::optional<std::string>(text), kPath);
}

TEST(ConfigFile, ARealFileFlattensToDottedKeys) {
  const LayeredConfig config = from_text(R"(# written by hand
top = "level"
[odoo]
base_url = "https://erp.example.test"
api_key = "k-123"

[screenshots]
fidelity = " Blurred "

[empty]

[a.b]
c = 1
list = [1, "two", { three = 3.5 }]
inline = { z = true, y = -7 }
"dotted.name" = "quoted"

[odd]
nan = nan
inf = -inf
when = 1979-05-27T07:32:00-08:00
day = 1979-05-27
)");
  std::map<std::string, std::string> got;
  for (const auto& [key, value] : config.file) got[key] = json::to_text(value);
  const std::map<std::string, std::string> want = {
      {"top", R"("level")"},
      {"odoo.base_url", R"("https://erp.example.test")"},
      {"odoo.api_key", R"("k-123")"},
      {"screenshots.fidelity", R"(" Blurred ")"},
      {"a.b.c", "1"},
      {"a.b.list", R"([1,"two",{"three":3.5}])"},
      {"a.b.inline.y", "-7"},
      {"a.b.inline.z", "true"},
      {"a.b.dotted.name", R"("quoted")"},
      {"odd.nan", "null"},
      {"odd.inf", "null"},
      {"odd.when", R"("1979-05-27T07:32:00-08:00")"},
      {"odd.day", R"("1979-05-27")"},
  };
  EXPECT_EQ(got, want);

  EXPECT_EQ(config.resolve("odoo.base_url"),
            (LayeredConfig::Resolved{"file", json::Value("https://erp.example.test")}));
  EXPECT_FALSE(config.resolve("odoo"));           // tables are not leaves
  EXPECT_FALSE(config.resolve("ODOO.base_url"));  // exact match only
  EXPECT_FALSE(config.resolve("odoo.base_url "));
  EXPECT_FALSE(config.resolve("empty"));
}

TEST(LayeredConfig, TheStrongestLayerHoldingTheKeyAnswers) {
  LayeredConfig config;
  config.defaults["k"] = json::Value("default");
  EXPECT_EQ(config.resolve("k")->layer, "default");
  config.file["k"] = json::Value("file");
  EXPECT_EQ(config.resolve("k")->layer, "file");
  config.enterprise_policy["k"] = json::Value("policy");
  EXPECT_EQ(config.resolve("k")->layer, "enterprise_policy");
  config.environment["k"] = json::Value("env");
  EXPECT_EQ(config.resolve("k")->layer, "environment");
  config.remote["k"] = json::Value(json::Array{json::Value(1)});
  EXPECT_EQ(config.resolve("k"),
            (LayeredConfig::Resolved{"remote", json::Value(json::Array{json::Value(1)})}));
  config.defaults["only"] = json::Value(false);
  EXPECT_EQ(config.resolve("only")->layer, "default");
  EXPECT_FALSE(config.resolve("none"));
}

TEST(ConfigFile, AMissingFileIsSilentAndEmpty) {
  log::ScopedCapture capture;
  EXPECT_TRUE(load_config(std::optional<std::string>(), kPath).empty());
  EXPECT_TRUE(capture->records().empty());
}

TEST(ConfigFile, AFileThatCannotBeUsedGivesOneWarningAndEmptyLayers) {
  struct Case {
    ConfigFileText read;
    std::string prefix;
  };
  const Case cases[] = {
      {std::optional<std::string>("[odoo]\nbase_url = \"https://x\"\nthis is not toml\n"),
       "failed to parse config file " + kPath.string() + " as TOML: "},
      {std::unexpected(ConfigFileError::read(kPath, "Is a directory")),
       "failed to read config file " + kPath.string() + ": "},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    EXPECT_TRUE(load_config(c.read, kPath).empty());
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "tq_agentd::composition");
    EXPECT_EQ(records[0].message, "failed to parse config.toml; ignoring its contents");
    EXPECT_EQ(records[0].field("path"), kPath.string());
    const auto error = records[0].field("error").value_or("");
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << error;
    EXPECT_GT(error.size(), c.prefix.size());
  }
}

}  // namespace
}  // namespace tq_core
