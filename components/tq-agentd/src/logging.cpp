#include "tq_agentd/logging.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "glib_log.hpp"
#include "tq_core/json/writer.hpp"
#include "tq_platform/files.hpp"

namespace tq_agentd {

void log_error(std::string_view message, std::string_view error_text) {
  tq_core::log::error("tq_agentd", message, {{"error", error_text}});
}

}  // namespace tq_agentd

namespace tq_agentd::logging {
namespace {

namespace fs = std::filesystem;
using tq_core::log::Level;

std::int64_t utc_day(tq_core::Timestamp at) {
  const std::int64_t secs = at.unix_seconds();
  return secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
}

std::string file_name_of_day(std::string_view prefix, std::int64_t day) {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned mday = 0;
  tq_core::civil_from_days(day, year, month, mday);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, year, month, mday);
}

struct Line {
  std::string text;
  std::int64_t day;
};

using File = tq_platform::files::AppendFile;

}  // namespace

std::string LoggingError::to_string() const {
  if (kind_ == Kind::AlreadyInitialized) return "a global log subscriber is already installed";
  return fmt::format("invalid log filter directive: unknown level \"{}\"", directive_);
}

void LoggingError::debug(tq_core::diag::Formatter& f) const {
  if (kind_ == Kind::AlreadyInitialized) {
    f.raw("AlreadyInitialized");
    return;
  }
  struct ParseErrorKind {
    const std::string& directive;
    void debug(tq_core::diag::Formatter& f) const {
      tq_core::diag::Tuple(f, "UnknownLevel").field(directive).finish();
    }
  };
  struct ParseError {
    const std::string& directive;
    void debug(tq_core::diag::Formatter& f) const {
      tq_core::diag::Struct(f, "ParseError").field("kind", ParseErrorKind{directive}).finish();
    }
  };
  tq_core::diag::Tuple(f, "InvalidFilter").field(ParseError{directive_}).finish();
}

std::expected<Level, LoggingError> parse_filter(std::string_view directive) {
  constexpr std::pair<std::string_view, Level> kLevels[] = {{"error", Level::Error},
                                                            {"warn", Level::Warn},
                                                            {"info", Level::Info},
                                                            {"debug", Level::Debug},
                                                            {"trace", Level::Trace}};
  for (const auto& [name, level] : kLevels) {
    if (name.size() != directive.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = directive[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
    }
    if (same) return level;
  }
  return std::unexpected(LoggingError::invalid_filter(std::string(directive)));
}

std::string daily_file_name(std::string_view prefix, tq_core::Timestamp at) {
  return file_name_of_day(prefix, utc_day(at));
}

std::string format_line(const tq_core::log::Record& record, tq_core::Timestamp at) {
  std::string line;
  line.reserve(160 + record.message.size());
  tq_core::json::Writer w(line);
  w.begin_object();
  w.key("timestamp");
  std::string stamp;
  at.append_rfc3339(stamp);
  w.string(stamp);
  w.key("level");
  w.string(tq_core::log::level_name(record.level));
  w.key("fields");
  w.begin_object();
  w.key("message");
  w.string(record.message);
  for (const auto& field : record.fields) {
    w.key(field.name());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>)
            w.string(v);
          else if constexpr (std::is_same_v<T, bool>)
            w.boolean(v);
          else if constexpr (std::is_same_v<T, double>)
            w.floating(v);
          else
            w.integer(v);
        },
        field.value());
  }
  w.end_object();
  w.key("target");
  w.string(record.target);
  w.end_object();
  line.push_back('\n');
  return line;
}

// ---- The sink and its writer thread ----------------------------------------------------------

struct FileSink::State {
  Options options;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Line> queue;  // guarded by lock
  bool stopping = false;   // guarded by lock
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> errors{0};
  std::thread writer;

  // Only the writer thread touches these.
  File file;
  std::int64_t file_day = 0;

  void open_day(std::int64_t day) {
    file.reset();
    file_day = day;
    // A folder or file that cannot be used (also a FIFO put in the file's place, which must not
    // stall the writer) costs the lines, never the agent.
    if (!tq_platform::files::create_private_folders(options.directory)) return;
    const fs::path path = options.directory / file_name_of_day(options.file_prefix, day);
    if (auto opened = tq_platform::files::open_private_append(path)) file = std::move(*opened);
  }

  void write_batch(std::deque<Line>& batch) {
    for (const auto& line : batch) {
      if (!file || line.day != file_day) open_day(line.day);
      if (!file ||
          std::fwrite(line.text.data(), 1, line.text.size(), file.get()) != line.text.size())
        errors.fetch_add(1, std::memory_order_relaxed);
    }
    batch.clear();
    if (file && std::fflush(file.get()) != 0) errors.fetch_add(1, std::memory_order_relaxed);
  }

  void run() {
    open_day(utc_day(options.clock->now()));
    std::deque<Line> batch;
    for (;;) {
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;  // stopping, and everything is written
        batch.swap(queue);
      }
      write_batch(batch);
    }
    file.reset();
  }
};

FileSink::FileSink(Options options) : state_(std::make_unique<State>()) {
  if (!options.clock) options.clock = std::make_shared<tq_core::SystemClock>();
  state_->options = std::move(options);
  state_->writer = std::thread([state = state_.get()] { state->run(); });
}

FileSink::~FileSink() {
  shutdown();
}

bool FileSink::enabled(Level level) const {
  return level <= state_->options.max_level;
}

void FileSink::write(const tq_core::log::Record& record) {
  if (!enabled(record.level)) return;
  const tq_core::Timestamp now = state_->options.clock->now();
  Line line{format_line(record, now), utc_day(now)};
  {
    std::lock_guard guard(state_->lock);
    if (!state_->stopping && state_->queue.size() < state_->options.capacity) {
      state_->queue.push_back(std::move(line));
      state_->wake.notify_one();
      return;
    }
  }
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
}

void FileSink::shutdown() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
}

std::uint64_t FileSink::dropped_lines() const {
  return state_->dropped.load();
}
std::uint64_t FileSink::write_errors() const {
  return state_->errors.load();
}

// ---- Installing it -----------------------------------------------------------------------------

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_->shutdown();
    sink_ = std::move(other.sink_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (sink_) sink_->shutdown();
}

std::expected<LogGuard, LoggingError> init(const LogSettings& settings) {
  auto level = parse_filter(settings.level);
  if (!level) return std::unexpected(std::move(level.error()));
  auto sink = std::make_shared<FileSink>(
      FileSink::Options{settings.directory, settings.file_prefix, *level, kQueueCapacity, nullptr});
  if (!tq_core::log::install(sink)) return std::unexpected(LoggingError::already_initialized());
  detail::forward_library_logs();
  return LogGuard(std::move(sink));
}

}  // namespace tq_agentd::logging
