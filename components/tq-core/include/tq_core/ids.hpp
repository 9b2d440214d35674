#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tq_core/diag.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core {

// An identifier of one kind of thing. Each kind is its own type, so a DeviceId cannot be passed
// where a UserId is expected even when both hold the same bytes.
template <typename Tag>
class TypedId {
 public:
  constexpr TypedId() = default;
  constexpr explicit TypedId(Uuid uuid) : uuid_(uuid) {}

  static TypedId generate() { return TypedId(new_uuid_v7()); }
  static std::expected<TypedId, std::string> parse(std::string_view text) {
    auto uuid = parse_uuid_text(text);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    return TypedId(*uuid);
  }

  constexpr const Uuid& uuid() const { return uuid_; }
  // The text form: 36 lower-case hyphenated characters.
  std::string to_string() const { return fmt_uuid_hyphenated(uuid_); }

  // TypeName(0190c3a2-...)
  void debug(diag::Formatter& f) const {
    diag::Tuple(f, Tag::name).field(diag::Verbatim{to_string()}).finish();
  }

  friend constexpr auto operator<=>(const TypedId&, const TypedId&) = default;

 private:
  Uuid uuid_{};
};

struct UserIdTag {
  static constexpr std::string_view name = "UserId";
};
struct DeviceIdTag {
  static constexpr std::string_view name = "DeviceId";
};
struct SessionIdTag {
  static constexpr std::string_view name = "SessionId";
};
struct TimeEntryIdTag {
  static constexpr std::string_view name = "TimeEntryId";
};

using UserId = TypedId<UserIdTag>;
using DeviceId = TypedId<DeviceIdTag>;
using SessionId = TypedId<SessionIdTag>;
using TimeEntryId = TypedId<TimeEntryIdTag>;

}  // namespace tq_core

template <typename Tag>
struct std::hash<tq_core::TypedId<Tag>> {
  std::size_t operator()(const tq_core::TypedId<Tag>& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.uuid().bytes) h = h * 131 + b;
    return h;
  }
};
