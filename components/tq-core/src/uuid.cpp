#include "tq_core/uuid.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "sha1.hpp"
#include "tq_core/random.hpp"

namespace tq_core {
namespace {

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << kCounterBits;

void fill_random(void* buf, std::size_t len) {
  // Without a secure source no identifier can be made at all.
  if (!fill_os_random(std::span(static_cast<std::byte*>(buf), len))) std::abort();
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill_random(&v, sizeof v);
  return v;
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid new_uuid_v7() {
  static UuidV7Generator generator;
  return generator.next(wall_clock_ms());
}

Uuid new_uuid_v5(const Uuid& name_space, std::string_view name) {
  std::vector<std::uint8_t> input(name_space.bytes.begin(), name_space.bytes.end());
  input.insert(input.end(), name.begin(), name.end());
  const auto digest = detail::sha1(input);
  // Only an allocation failure inside the hash library gets here; there is no identifier to give.
  if (!digest) std::abort();

  Uuid id;
  std::memcpy(id.bytes.data(), digest->data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Uuid UuidV7Generator::next(std::uint64_t now) {
  std::uint64_t ms;
  std::uint64_t counter;
  {
    std::lock_guard guard(lock_);
    if (now > last_ms_) {
      last_ms_ = now;
      counter_ = random_u64() & ((kCounterLimit >> 1) - 1);
    } else if (++counter_ >= kCounterLimit) {
      // The counter ran out within one millisecond: borrow the next one.
      ++last_ms_;
      counter_ = random_u64() & ((kCounterLimit >> 1) - 1);
    }
    ms = last_ms_;
    counter = counter_;
  }

  Uuid id;
  auto& b = id.bytes;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  const std::uint64_t counter_high = counter >> 30;  // 12 bits after the version
  const std::uint64_t counter_low = counter & ((std::uint64_t{1} << 30) - 1);
  b[6] = static_cast<std::uint8_t>(0x70 | (counter_high >> 8));
  b[7] = static_cast<std::uint8_t>(counter_high);
  b[8] = static_cast<std::uint8_t>(0x80 | (counter_low >> 24));
  b[9] = static_cast<std::uint8_t>(counter_low >> 16);
  b[10] = static_cast<std::uint8_t>(counter_low >> 8);
  b[11] = static_cast<std::uint8_t>(counter_low);
  fill_random(&b[12], 4);
  return id;
}

void append_uuid_hyphenated(std::string& out, const Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  char text[36];
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = digits[id.bytes[i] >> 4];
    text[pos++] = digits[id.bytes[i] & 0x0f];
  }
  out.append(text, sizeof text);
}

std::string fmt_uuid_hyphenated(const Uuid& id) {
  std::string out;
  out.reserve(36);
  append_uuid_hyphenated(out, id);
  return out;
}

std::expected<Uuid, std::string> parse_uuid_text(std::string_view text) {
  std::string_view body = text;
  bool hyphenated = true;
  switch (text.size()) {
    case 32:
      hyphenated = false;
      break;
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}')
        return std::unexpected(
            fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                        "[0-9a-fA-F-], found `{}` at 1",
                        text.front() != '{' ? text.front() : text.back()));
      body = text.substr(1, 36);
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:")
        return std::unexpected(
            std::string("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                        "[0-9a-fA-F-]"));
      body = text.substr(9);
      break;
    default:
      return std::unexpected(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", text.size()));
  }

  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool hyphen_slot = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_slot) {
      if (c != '-')
        return std::unexpected(fmt::format(
            "invalid group length: expected a hyphen at position {}, found `{}`", i, c));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0)
      return std::unexpected(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `{}` at {}",
                      c, i + 1));
    id.bytes[nibble / 2] =
        static_cast<std::uint8_t>(id.bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return id;
}

}  // namespace tq_core
