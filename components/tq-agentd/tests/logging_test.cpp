// The agent's log file: its name, its lines, the level filter and the flush on release.
#include "tq_agentd/logging.hpp"

#include <fstream>
#include <sstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "tq_core/error.hpp"

namespace tq_agentd::logging {
namespace {

namespace fs = std::filesystem;
using tq_core::log::Field;
using tq_core::log::Level;
using tq_core::log::Record;

tq_core::Timestamp at(std::string_view text) {
  return *tq_core::Timestamp::parse_rfc3339(text);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void emit(FileSink& sink, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) {
  sink.write(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "data" / "logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  FileSink::Options options(std::size_t capacity = kQueueCapacity) {
    return {dir_, "tolvenar-agent", Level::Info, capacity, clock_};
  }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<tq_core::ManualClock> clock_ =
      std::make_shared<tq_core::ManualClock>(at("2026-12-14T10:00:00.5Z"));
};

TEST_F(LogFile, WritesOneJsonObjectPerLineAndNothingBelowInfo) {
  FileSink sink(options());
  emit(sink, Level::Info, "tq_agentd::composition", "starting tolvenar-agentd");
  emit(sink, Level::Debug, "tq_agentd::services", "handling IPC request", {{"request", "Ping"}});
  emit(sink, Level::Warn, "tq_agentd::ipc_server", "IPC accept failed",
       {{"error", "Too many open files"}});
  clock_->advance(tq_core::WallDuration(0, 250'000));
  emit(sink, Level::Error, "tq_agentd", "say \"no\"\n",
       {{"count", std::uint64_t{18446744073709551615u}}, {"delta", -3}, {"ok", false}});
  sink.shutdown();

  EXPECT_EQ(
      read_file(dir_ / "tolvenar-agent.2026-12-14"),
      R"({"timestamp":"2026-12-14T10:00:00.500Z","level":"INFO","fields":{"message":"starting tolvenar-agentd"},"target":"tq_agentd::composition"})"
      "\n"
      R"({"timestamp":"2026-12-14T10:00:00.500Z","level":"WARN","fields":{"message":"IPC accept failed","error":"Too many open files"},"target":"tq_agentd::ipc_server"})"
      "\n"
      R"({"timestamp":"2026-12-14T10:00:00.500250Z","level":"ERROR","fields":{"message":"say \"no\"\n","count":18446744073709551615,"delta":-3,"ok":false},"target":"tq_agentd"})"
      "\n");
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "tolvenar-agent.2026-12-14").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sink.write_errors(), 0u);
}

TEST_F(LogFile, AppendsToTheDaysFileAndStartsANewOneAtUtcMidnight) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "tolvenar-agent.2026-12-13") << "earlier day\n";
  std::ofstream(dir_ / "tolvenar-agent.2026-12-14") << "earlier start\n";
  clock_->set(at("2026-12-14T23:59:59.999999999Z"));
  FileSink sink(options());
  emit(sink, Level::Info, "t", "late");
  clock_->set(at("2026-12-15T00:00:00Z"));
  emit(sink, Level::Info, "t", "early");
  sink.shutdown();

  EXPECT_EQ(read_file(dir_ / "tolvenar-agent.2026-12-13"), "earlier day\n");
  const std::string before = read_file(dir_ / "tolvenar-agent.2026-12-14");
  EXPECT_EQ(before.rfind("earlier start\n{", 0), 0u) << before;
  EXPECT_NE(before.find(R"("message":"late")"), std::string::npos);
  const std::string after = read_file(dir_ / "tolvenar-agent.2026-12-15");
  EXPECT_NE(after.find(R"("timestamp":"2026-12-15T00:00:00Z")"), std::string::npos) << after;
  EXPECT_EQ(after.find("late"), std::string::npos);
}

TEST_F(LogFile, DropsLinesItCannotQueueOrWrite) {
  FileSink full(options(0));
  emit(full, Level::Info, "t", "no room");
  full.shutdown();
  emit(full, Level::Info, "t", "after the end");
  EXPECT_EQ(full.dropped_lines(), 2u);

  // A log folder that cannot be made (a file stands in its way) costs lines, never the caller.
  FileSink::Options blocked_options = options();
  blocked_options.directory = root_ / "taken";
  std::ofstream(blocked_options.directory) << "not a folder";
  FileSink blocked(blocked_options);
  emit(blocked, Level::Error, "t", "lost");
  blocked.shutdown();
  EXPECT_EQ(blocked.write_errors(), 1u);
}

TEST_F(LogFile, InitInstallsTheSinkAndReleasingTheGuardWritesTheLastLines) {
  const std::string day = daily_file_name("tolvenar-agent", tq_core::SystemClock().now());
  {
    auto guard = init(LogSettings(dir_));
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    EXPECT_EQ(init(LogSettings(dir_)).error(), LoggingError::already_initialized());
    tq_core::log::debug("tq_agentd::services", "handling IPC request", {{"request", "Ping"}});
    g_log("libsecret", G_LOG_LEVEL_WARNING, "library warning %d", 7);
    g_log("libsecret", G_LOG_LEVEL_DEBUG, "library detail");
    for (int i = 0; i < 1000; ++i) tq_core::log::info("tq_agentd::composition", "busy");
    tq_core::log::info("tq_agentd::composition", "tolvenar-agentd stopped");
  }
  tq_core::log::replace(nullptr);
  const std::string text = read_file(dir_ / day);
  EXPECT_EQ(text.find("handling IPC request"), std::string::npos);
  EXPECT_EQ(text.find("library detail"), std::string::npos);
  EXPECT_NE(
      text.find(R"("level":"WARN","fields":{"message":"library warning 7"},"target":"libsecret"})"),
      std::string::npos);
  const std::string last =
      R"("fields":{"message":"tolvenar-agentd stopped"},"target":"tq_agentd::composition"})"
      "\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(LogSetup, LogErrorWritesTheMessageAndTheErrorsDisplayText) {
  tq_core::log::ScopedCapture capture;
  log_error("failed to restore the session", tq_core::DomainError::not_found("time entry", "0190"));
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, "tq_agentd");
  EXPECT_EQ(records[0].message, "failed to restore the session");
  EXPECT_EQ(records[0].field("error"), "time entry 0190 was not found");
}

TEST(LogSetup, FilterDirectivesAndErrorTexts) {
  EXPECT_EQ(parse_filter("info"), Level::Info);
  EXPECT_EQ(parse_filter("WARN"), Level::Warn);
  auto bad = parse_filter("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid log filter directive: unknown level \"verbose\"");
  EXPECT_EQ(tq_core::diag::to_debug_string(bad.error()),
            "InvalidFilter(ParseError { kind: UnknownLevel(\"verbose\") })");
  EXPECT_EQ(LoggingError::already_initialized().to_string(),
            "a global log subscriber is already installed");
  EXPECT_EQ(tq_core::diag::to_debug_string(LoggingError::already_initialized()),
            "AlreadyInitialized");
  EXPECT_EQ(daily_file_name("tolvenar-agent", at("2026-01-02T23:59:59Z")),
            "tolvenar-agent.2026-01-02");
}

}  // namespace
}  // namespace tq_agentd::logging
