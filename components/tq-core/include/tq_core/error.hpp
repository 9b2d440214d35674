#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tq_core/diag.hpp"
#include "tq_core/ids.hpp"

namespace tq_core {

// A name fixed in the code that raises an error ("timer", "storage", ...). The consteval
// constructor keeps run-time text out of these fields.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}
  constexpr std::string_view view() const { return text_; }
  friend bool operator==(StaticText a, StaticText b) { return a.view() == b.view(); }

 private:
  std::string_view text_;
};

// The one error of the agent's domain. A plain value: lower-level failures are copied into it as
// text when it is made, never kept as nested objects.
class DomainError {
 public:
  enum class Kind : std::uint8_t {
    NotAuthenticated,
    SessionInvalid,
    NotFound,
    InvalidState,
    Validation,
    PermissionDenied,
    DependencyUnavailable,
    Serialization,
    UnknownUser,
  };

  static DomainError not_authenticated(DeviceId device) {
    return DomainError(Kind::NotAuthenticated, device);
  }
  static DomainError session_invalid(SessionId session) {
    return DomainError(Kind::SessionInvalid, session);
  }
  static DomainError not_found(StaticText entity, std::string id) {
    return DomainError(Kind::NotFound, entity, std::move(id));
  }
  static DomainError invalid_state(StaticText entity, std::string reason) {
    return DomainError(Kind::InvalidState, entity, std::move(reason));
  }
  static DomainError validation(StaticText field, std::string reason) {
    return DomainError(Kind::Validation, field, std::move(reason));
  }
  static DomainError permission_denied(std::string text) {
    return DomainError(Kind::PermissionDenied, std::monostate{}, std::move(text));
  }
  static DomainError dependency_unavailable(StaticText dependency, std::string reason) {
    return DomainError(Kind::DependencyUnavailable, dependency, std::move(reason));
  }
  static DomainError serialization(std::string text) {
    return DomainError(Kind::Serialization, std::monostate{}, std::move(text));
  }
  static DomainError unknown_user(UserId user) { return DomainError(Kind::UnknownUser, user); }

  Kind kind() const { return kind_; }
  // The fixed name of NotFound, InvalidState, Validation and DependencyUnavailable; else empty.
  std::string_view name() const;
  // The owned text (id, reason or message); empty for the kinds that carry an identifier.
  const std::string& text() const { return text_; }

  // The display text: the only form in which an error leaves the agent.
  std::string to_string() const;
  // The diagnostic form, with kind and field names, for developers.
  void debug(diag::Formatter& f) const;

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  using Data = std::variant<std::monostate, StaticText, DeviceId, SessionId, UserId>;

  DomainError(Kind kind, Data data, std::string text = {})
      : kind_(kind), data_(data), text_(std::move(text)) {}

  Kind kind_;
  Data data_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, DomainError>;

}  // namespace tq_core
