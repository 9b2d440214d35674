#include "tq_core/config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tq_core/json/writer.hpp"
#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tq-config-" + fmt_uuid_hyphenated(new_uuid_v7()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view text) {
    const auto path = dir_ / "config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFile, ARealFileFlattensToDottedKeys) {
  const auto path = write(R"(# written by hand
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
  const LayeredConfig config = load_config(path);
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

TEST_F(ConfigFile, AMissingFileIsSilentAndEmpty) {
  log::ScopedCapture capture;
  EXPECT_TRUE(load_config(dir_ / "config.toml").empty());
  EXPECT_TRUE(load_config(dir_ / "no-such-folder" / "config.toml").empty());
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(ConfigFile, AFileThatCannotBeUsedGivesOneWarningAndEmptyLayers) {
  const auto broken = write("[odoo]\nbase_url = \"https://x\"\nthis is not toml\n");
  const auto folder = dir_ / "folder.toml";
  std::filesystem::create_directories(folder);
  struct Case {
    std::filesystem::path path;
    std::string prefix;
  };
  for (const auto& c :
       {Case{broken, "failed to parse config file " + broken.string() + " as TOML: "},
        Case{folder, "failed to read config file " + folder.string() + ": "}}) {
    log::ScopedCapture capture;
    EXPECT_TRUE(load_config(c.path).empty());
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "tq_agentd::composition");
    EXPECT_EQ(records[0].message, "failed to parse config.toml; ignoring its contents");
    EXPECT_EQ(records[0].field("path"), c.path.string());
    const auto error = records[0].field("error").value_or("");
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << error;
    EXPECT_GT(error.size(), c.prefix.size());
  }
}

}  // namespace
}  // namespace tq_core
