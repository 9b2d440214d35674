#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace tq_core {

// A 128-bit identifier in RFC 9562 byte order. Compared by its bytes, so version 7 identifiers sort
// by the time they were made.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

  constexpr bool is_nil() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
  constexpr unsigned version() const { return bytes[6] >> 4; }
};

// A new time-ordered (version 7) identifier. Identifiers made by one process are strictly
// increasing, even within one millisecond and even when the wall clock steps back.
Uuid new_uuid_v7();

// A name-based (version 5, SHA-1) identifier: the same namespace and name always give the same
// identifier, so a thing that is known by a name keeps one identifier across processes.
Uuid new_uuid_v5(const Uuid& name_space, std::string_view name);

// The generator behind new_uuid_v7: the last millisecond used and a 42-bit counter under a lock.
// Exposed so that tests can feed it a clock that steps back.
class UuidV7Generator {
 public:
  Uuid next(std::uint64_t now_unix_ms);

 private:
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  mutable std::mutex lock_;
};

// The 36-character lower-case hyphenated text; the only text form the system writes.
std::string fmt_uuid_hyphenated(const Uuid& id);
void append_uuid_hyphenated(std::string& out, const Uuid& id);

// Reads the simple (32 digits), hyphenated (36), braced (38) and URN (45) forms, any letter case.
// The error text says what was wrong.
std::expected<Uuid, std::string> parse_uuid_text(std::string_view text);

}  // namespace tq_core
