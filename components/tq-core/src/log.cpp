#include "tq_core/log.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tq_core::log {
namespace {

std::atomic<std::shared_ptr<Sink>>& global_sink() {
  static std::atomic<std::shared_ptr<Sink>> sink;
  return sink;
}

std::string value_text(const Field::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>)
          return std::string(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else
          return fmt::format("{}", x);
      },
      v);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

bool install(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> expected;
  return global_sink().compare_exchange_strong(expected, std::move(sink));
}

std::shared_ptr<Sink> replace(std::shared_ptr<Sink> sink) {
  return global_sink().exchange(std::move(sink));
}

bool enabled(Level level) {
  auto sink = global_sink().load();
  return sink && sink->enabled(level);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto sink = global_sink().load();
  if (!sink || !sink->enabled(level)) return;
  sink->write(
      Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

std::optional<std::string> CapturedRecord::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

void CapturingSink::write(const Record& record) {
  CapturedRecord r{record.level, std::string(record.target), std::string(record.message), {}};
  for (const auto& f : record.fields)
    r.fields.emplace_back(std::string(f.name()), value_text(f.value()));
  std::lock_guard guard(lock_);
  records_.push_back(std::move(r));
}

std::vector<CapturedRecord> CapturingSink::records() const {
  std::lock_guard guard(lock_);
  return records_;
}

std::vector<CapturedRecord> CapturingSink::with_message(std::string_view message) const {
  std::lock_guard guard(lock_);
  std::vector<CapturedRecord> out;
  for (const auto& r : records_)
    if (r.message == message) out.push_back(r);
  return out;
}

void CapturingSink::clear() {
  std::lock_guard guard(lock_);
  records_.clear();
}

}  // namespace tq_core::log
