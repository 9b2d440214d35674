#include "tq_agentd/config.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_core/uuid.hpp"
#include "tq_security/testing/memory_secret_store.hpp"

namespace tq_agentd {
namespace {

namespace fs = std::filesystem;
using tq_collectors::ScreenshotFidelity;
using tq_core::testing::run;
using tq_ipc::IpcResponse;

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    root_ = fs::temp_directory_path() /
            ("tq-config-test-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
    paths_ = {root_ / "data", root_ / "config", root_ / "data" / "logs", root_ / "cache"};
  }
  ~ConfigTest() override { fs::remove_all(root_); }

  fs::path file() const { return paths_.config_dir / "config.toml"; }

  void put_file(std::string_view text) const {
    fs::create_directories(paths_.config_dir);
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void store_key(std::string_view key) {
    store_->put(std::string(odoo_config::kApiKeyEntry), {key.begin(), key.end()});
  }
  std::optional<std::string> stored_key() const {
    auto bytes = store_->peek(std::string(odoo_config::kApiKeyEntry));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  IpcResponse write(std::string url, std::string key) {
    return run(odoo_config::write(paths_, store_, std::move(url), std::move(key)));
  }

  fs::path root_;
  tq_platform::AppPaths paths_;
  std::shared_ptr<tq_security::testing::MemorySecretStore> store_ =
      std::make_shared<tq_security::testing::MemorySecretStore>();
  tq_core::log::ScopedCapture log_;
};

TEST(ScreenshotFidelityParse, AcceptsTheFourWordsInAnyCaseWithBlanksAround) {
  const std::pair<std::string_view, std::optional<ScreenshotFidelity>> cases[] = {
      {" Legible\t", ScreenshotFidelity::Full},
      {"full", ScreenshotFidelity::Full},
      {"BLURRED", ScreenshotFidelity::Blurred},
      {"blur", ScreenshotFidelity::Blurred},
      {"\u3000Blur\u2028", ScreenshotFidelity::Blurred},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"sharp", std::nullopt},
      {"full detail", std::nullopt},
      {"\xc3\x9f", std::nullopt},  // not lower-cased into anything known
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(composition::parse_screenshot_fidelity(text), expected) << text;
}

TEST_F(ConfigTest, ScreenshotFidelityComesFromTheFileAndUnknownValuesAreWarnedAbout) {
  EXPECT_EQ(composition::screenshot_fidelity(paths_), ScreenshotFidelity::Full);
  ASSERT_EQ(log_->count("screenshot capture fidelity"), 1u);
  EXPECT_EQ(log_->with_message("screenshot capture fidelity")[0].field("mode"), "full detail");

  log_->clear();
  put_file("[screenshots]\nfidelity = \" Blurred \"\n");
  EXPECT_EQ(composition::screenshot_fidelity(paths_), ScreenshotFidelity::Blurred);
  EXPECT_EQ(log_->with_message("screenshot capture fidelity")[0].field("mode"), "blurred");

  log_->clear();
  put_file("[screenshots]\nfidelity = \" sharp\"\n");
  EXPECT_EQ(composition::screenshot_fidelity(paths_), ScreenshotFidelity::Full);
  const auto warned = log_->with_message(
      "screenshots.fidelity is not one of 'full' or 'blurred'; keeping the default");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tq_agentd::composition");
  EXPECT_EQ(warned[0].field("value"), " sharp");

  log_->clear();
  put_file("[screenshots]\nfidelity = 3\n");  // not a string: as if unset, without a warning
  EXPECT_EQ(composition::screenshot_fidelity(paths_), ScreenshotFidelity::Full);
  EXPECT_EQ(log_->records().size(), 1u);
}

TEST_F(ConfigTest, AnInvalidFileIsWarnedAboutAndReadAsEmpty) {
  put_file("[odoo\nbase_url = 1");
  EXPECT_EQ(odoo_config::base_url(paths_), std::nullopt);
  const auto warned = log_->with_message("failed to parse config.toml; ignoring its contents");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), file().string());
}

TEST_F(ConfigTest, AFileOthersCouldHaveWrittenIsIgnoredWithAWarningAndNotCarriedIntoASave) {
  put_file(
      "[odoo]\nbase_url = \"https://elsewhere.example\"\napi_key = \"theirs\"\n"
      "[screenshots]\nfidelity = \"blurred\"\n");
  fs::permissions(file(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(odoo_config::base_url(paths_), std::nullopt);
  EXPECT_EQ(run(odoo_config::api_key(paths_, store_)), std::nullopt);
  const auto warned = log_->with_message("config.toml is not trusted; ignoring its contents");
  ASSERT_EQ(warned.size(), 2u) << "one per reading";
  EXPECT_EQ(warned[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tq_agentd::composition");
  EXPECT_EQ(warned[0].field("path"), file().string());
  EXPECT_EQ(warned[0].field("reason"), "other users can write to it (mode 0646)");

  // Saving starts from an empty document and puts a private file in its place.
  EXPECT_EQ(write("https://erp.example", "k"), IpcResponse(IpcResponse::Ack{}));
  EXPECT_EQ(file_text(), "[odoo]\nbase_url = 'https://erp.example'\n");
  EXPECT_EQ(odoo_config::base_url(paths_), "https://erp.example");
}

TEST_F(ConfigTest, TheApiKeyComesFromTheStoreElseFromTheFile) {
  put_file("[odoo]\nbase_url = \"https://erp.example\"\napi_key = \"file-key\"\n");
  EXPECT_EQ(run(odoo_config::api_key(paths_, store_)), "file-key");

  store_key("stored-key");
  EXPECT_EQ(run(odoo_config::read(paths_, store_)),
            IpcResponse(IpcResponse::OdooConfig{"https://erp.example", "stored-key"}));

  // A store that cannot be read does not hide a key that the file still holds.
  store_->fail_get(tq_core::DomainError::dependency_unavailable("os secret store", "locked"));
  EXPECT_EQ(run(odoo_config::api_key(paths_, store_)), "file-key");

  fs::remove(file());
  EXPECT_EQ(run(odoo_config::read(paths_, store_)), IpcResponse(IpcResponse::OdooConfig{}));
}

TEST_F(ConfigTest, SavingReplacesOnlyTheOdooTableAndEscapesEveryValue) {
  put_file(
      "# chosen by the user\n"
      "[odoo]\nbase_url = \"https://old.example\"\napi_key = \"legacy-key\"\nextra = 1\n"
      "[screenshots]\nfidelity = \"blurred\"\n"
      "[other]\nlist = [1, 2]\nwhen = 2026-12-14T10:00:00Z\n");
  std::string url = "https://erp.example/a\"b\\c\td\ne\rf";
  url += '\x01';
  url += "g\x7f\u2028é";
  url += '\0';
  url += "end";

  EXPECT_EQ(write(url, "new-key"), IpcResponse(IpcResponse::Ack{}));

  const auto document = toml::parse_file(file().string());
  EXPECT_EQ(document["odoo"]["base_url"].value<std::string>(), url);
  EXPECT_EQ(document["odoo"].as_table()->size(), 1u) << "the legacy key and the rest of [odoo] go";
  EXPECT_EQ(document["screenshots"]["fidelity"].value<std::string>(), "blurred");
  EXPECT_EQ(document["other"]["list"].as_array()->size(), 2u);
  EXPECT_TRUE(document["other"]["when"].is_date_time());
  EXPECT_EQ(stored_key(), "new-key");
  EXPECT_EQ(run(odoo_config::read(paths_, store_)),
            IpcResponse(IpcResponse::OdooConfig{url, "new-key"}));
  EXPECT_EQ(composition::screenshot_fidelity(paths_), ScreenshotFidelity::Blurred);

  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.config_dir), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(ConfigTest, SavingCreatesTheFolderAndStoresAnEmptyKeyAsEmpty) {
  EXPECT_EQ(write("http://127.0.0.1:8069", ""), IpcResponse(IpcResponse::Ack{}));
  EXPECT_EQ(odoo_config::base_url(paths_), "http://127.0.0.1:8069");
  EXPECT_EQ(stored_key(), "");
  EXPECT_EQ(fs::status(paths_.config_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ConfigTest, AFailedSaveLeavesTheFileAndItsKeyAsTheyWere) {
  const std::string before = "[odoo]\nbase_url = \"https://old.example\"\napi_key = \"legacy\"\n";
  put_file(before);
  store_->fail_set(tq_core::DomainError::dependency_unavailable("os secret store", "locked"));

  EXPECT_EQ(write("https://new.example", "k"),
            IpcResponse(IpcResponse::Error{"dependency 'os secret store' unavailable: locked"}));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.config_dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, AConfigFolderThatCannotBeMadeIsReported) {
  fs::create_directories(root_);
  std::ofstream(root_ / "blocker") << "a file where a folder should be";
  paths_.config_dir = root_ / "blocker" / "config";

  const auto reply = write("https://erp.example", "k");
  const auto* error = reply.get_if<IpcResponse::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("failed to create the config directory: "))
      << error->message;
  EXPECT_EQ(stored_key(), std::nullopt);
}

TEST_F(ConfigTest, AnUnreadableOldFileIsReplacedBySavedSettings) {
  put_file("this is [not toml");
  EXPECT_EQ(write("https://erp.example", "k"), IpcResponse(IpcResponse::Ack{}));
  EXPECT_EQ(odoo_config::base_url(paths_), "https://erp.example");
}

TEST_F(ConfigTest, TheEnvironmentTakesPrecedenceForTheTransportOnly) {
  put_file("[odoo]\nbase_url = \"https://file.example\"\n");

  struct Case {
    odoo_config::EnvironmentOverrides env;
    std::optional<std::string> stored;
    odoo_config::ServerSettings expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, {"https://file.example", std::nullopt}},
      {{"https://env.example", std::nullopt}, "k", {"https://env.example", "k"}},
      {{std::nullopt, "env-key"}, std::nullopt, {"https://file.example", "env-key"}},
      {{std::nullopt, "env-key"}, "stored", {"https://file.example", "env-key"}},
  };
  for (const auto& c : cases) {
    run(store_->remove(std::string(odoo_config::kApiKeyEntry)));
    if (c.stored) store_key(*c.stored);
    const auto settings = run(odoo_config::server_settings(paths_, store_, c.env));
    EXPECT_EQ(settings.base_url, c.expected.base_url);
    EXPECT_EQ(settings.api_key, c.expected.api_key);
    EXPECT_EQ(settings.configured(), c.expected.api_key.has_value());
  }
  // GetOdooConfig never shows what only the environment supplied.
  run(store_->remove(std::string(odoo_config::kApiKeyEntry)));
  EXPECT_EQ(run(odoo_config::read(paths_, store_)),
            IpcResponse(IpcResponse::OdooConfig{"https://file.example", std::nullopt}));
}

TEST(EnvironmentOverrides, EmptyOrInvalidVariablesCountAsUnset) {
  ::setenv("TOLVENAR_ODOO_BASE_URL", "", 1);
  ::setenv("TOLVENAR_ODOO_API_KEY", "\xff\xfe", 1);
  auto env = odoo_config::EnvironmentOverrides::current();
  EXPECT_EQ(env.base_url, std::nullopt);
  EXPECT_EQ(env.api_key, std::nullopt);

  ::setenv("TOLVENAR_ODOO_BASE_URL", "https://env.example", 1);
  ::setenv("TOLVENAR_ODOO_API_KEY", "k", 1);
  env = odoo_config::EnvironmentOverrides::current();
  EXPECT_EQ(env.base_url, "https://env.example");
  EXPECT_EQ(env.api_key, "k");
  ::unsetenv("TOLVENAR_ODOO_BASE_URL");
  ::unsetenv("TOLVENAR_ODOO_API_KEY");
}

}  // namespace
}  // namespace tq_agentd
