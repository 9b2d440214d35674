#pragma once

// The agent's log: one JSON object per line in a daily file of the log folder, written by one
// background thread behind a bounded queue, so that logging never waits for the disk.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tq_core/diag.hpp"
#include "tq_core/log.hpp"
#include "tq_core/time.hpp"

namespace tq_agentd {

// How the agent logs. Only the folder varies; the rest is fixed.
struct LogSettings {
  explicit LogSettings(std::filesystem::path log_dir) : directory(std::move(log_dir)) {}

  std::string level = "info";
  std::filesystem::path directory;
  std::string file_prefix = "tolvenar-agent";
  // Every line is a JSON object, and nothing goes to a console: the agent has none.
  static constexpr bool json = true;
  static constexpr bool console = false;
};

template <typename E>
concept HasDisplayText = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string_view>;
};

// The one way services and tasks log a failure: ERROR, target "tq_agentd", the message and the
// field `error` with the error's display text.
void log_error(std::string_view message, std::string_view error_text);
template <HasDisplayText E>
void log_error(std::string_view message, const E& error) {
  const std::string text(error.to_string());
  log_error(message, std::string_view(text));
}

}  // namespace tq_agentd

namespace tq_agentd::logging {

inline constexpr std::size_t kQueueCapacity = 128'000;

class LoggingError {
 public:
  enum class Kind : std::uint8_t { InvalidFilter, AlreadyInitialized };

  // `directive` is the level text that is not a level name.
  static LoggingError invalid_filter(std::string directive) {
    return LoggingError(Kind::InvalidFilter, std::move(directive));
  }
  static LoggingError already_initialized() { return LoggingError(Kind::AlreadyInitialized, {}); }

  Kind kind() const { return kind_; }
  // "invalid log filter directive: unknown level \"x\"", or "a global log subscriber is already
  // installed".
  std::string to_string() const;
  // InvalidFilter(ParseError { kind: UnknownLevel("x") }), or AlreadyInitialized.
  void debug(tq_core::diag::Formatter& f) const;

  friend bool operator==(const LoggingError&, const LoggingError&) = default;

 private:
  LoggingError(Kind kind, std::string directive) : kind_(kind), directive_(std::move(directive)) {}
  Kind kind_;
  std::string directive_;
};

// The most detailed level a filter directive lets through: "error", "warn", "info", "debug" or
// "trace", in any case.
std::expected<tq_core::log::Level, LoggingError> parse_filter(std::string_view directive);

// "<prefix>.<UTC date>", e.g. "tolvenar-agent.2026-12-14".
std::string daily_file_name(std::string_view prefix, tq_core::Timestamp at);

// One event as its line: {"timestamp":...,"level":...,"fields":{"message":...,...},"target":...}
// and a line feed.
std::string format_line(const tq_core::log::Record& record, tq_core::Timestamp at);

// The sink that queues formatted lines for a writer thread, which appends them to the daily file
// of the line's own UTC date (creating the folder and the file as needed, mode 0700 and 0600). A
// line that finds the queue full is dropped; a line that cannot be written is counted and
// otherwise ignored: logging never fails or blocks its caller.
class FileSink final : public tq_core::log::Sink {
 public:
  struct Options {
    std::filesystem::path directory;
    std::string file_prefix;
    tq_core::log::Level max_level = tq_core::log::Level::Info;
    std::size_t capacity = kQueueCapacity;
    std::shared_ptr<const tq_core::Clock> clock;  // the system clock when empty
  };

  explicit FileSink(Options options);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  bool enabled(tq_core::log::Level level) const override;
  void write(const tq_core::log::Record& record) override;

  // Writes every queued line, flushes the file and ends the writer thread; lines that come
  // later are dropped. Idempotent.
  void shutdown();

  std::uint64_t dropped_lines() const;
  std::uint64_t write_errors() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The handle of the installed log. Releasing it writes the lines still queued to the file.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<FileSink> sink) : sink_(std::move(sink)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

 private:
  std::shared_ptr<FileSink> sink_;
};

// Installs the daily JSON file as the process-wide log sink at the settings' level. Fails when
// the level is not a filter or when a sink is installed already; a folder or file that cannot be
// made is not a failure (the lines are counted as write errors instead).
std::expected<LogGuard, LoggingError> init(const LogSettings& settings);

}  // namespace tq_agentd::logging
