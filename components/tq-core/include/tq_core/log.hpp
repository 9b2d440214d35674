#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tq_core::log {

// Levels from the most to the least severe.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// A named field of a log event. Texts are borrowed for the duration of the call only.
class Field {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  template <typename T>
  Field(std::string_view name, const T& value) : name_(name), value_(convert(value)) {}

  std::string_view name() const { return name_; }
  const Value& value() const { return value_; }

 private:
  template <typename T>
  static Value convert(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
      return v;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      return static_cast<std::int64_t>(v);
    else if constexpr (std::is_integral_v<T>)
      return static_cast<std::uint64_t>(v);
    else if constexpr (std::is_floating_point_v<T>)
      return static_cast<double>(v);
    else
      return std::string_view(v);
  }

  std::string_view name_;
  Value value_;
};

struct Record {
  Level level;
  std::string_view target;  // the module path, e.g. "tq_agentd::composition"
  std::string_view message;
  std::span<const Field> fields;
};

// Where log events go. The agent installs one file sink at start-up; tests install a capturing
// sink. A sink must accept calls from any thread and never block on I/O.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; false when one is installed already.
bool install(std::shared_ptr<Sink> sink);
// Replaces the process-wide sink unconditionally and returns the previous one (tests).
std::shared_ptr<Sink> replace(std::shared_ptr<Sink> sink);

bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// An owned copy of a record, as the capturing sink keeps it.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text

  std::optional<std::string> field(std::string_view name) const;
};

// Keeps every event it is given, for tests. Installed for the life of a ScopedCapture.
class CapturingSink final : public Sink {
 public:
  explicit CapturingSink(Level max_level = Level::Trace) : max_level_(max_level) {}
  bool enabled(Level level) const override { return level <= max_level_; }
  void write(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  std::vector<CapturedRecord> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  void clear();

 private:
  Level max_level_;
  mutable std::mutex lock_;
  std::vector<CapturedRecord> records_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::Trace)
      : sink_(std::make_shared<CapturingSink>(max_level)), previous_(replace(sink_)) {}
  ~ScopedCapture() { replace(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CapturingSink& operator*() const { return *sink_; }
  CapturingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace tq_core::log
