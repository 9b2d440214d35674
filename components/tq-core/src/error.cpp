#include "tq_core/error.hpp"

#include <fmt/format.h>

namespace tq_core {

std::string_view DomainError::name() const {
  if (const auto* s = std::get_if<StaticText>(&data_)) return s->view();
  return {};
}

std::string DomainError::to_string() const {
  switch (kind_) {
    case Kind::NotAuthenticated:
      return fmt::format("no active session for device {}", std::get<DeviceId>(data_).to_string());
    case Kind::SessionInvalid:
      return fmt::format("session {} is no longer valid", std::get<SessionId>(data_).to_string());
    case Kind::NotFound:
      return fmt::format("{} {} was not found", name(), text_);
    case Kind::InvalidState:
      return fmt::format("invalid state transition for {}: {}", name(), text_);
    case Kind::Validation:
      return fmt::format("validation failed for {}: {}", name(), text_);
    case Kind::PermissionDenied:
      return fmt::format("permission denied: {}", text_);
    case Kind::DependencyUnavailable:
      return fmt::format("dependency '{}' unavailable: {}", name(), text_);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", text_);
    case Kind::UnknownUser:
      return fmt::format("unknown user {}", std::get<UserId>(data_).to_string());
  }
  return {};
}

void DomainError::debug(diag::Formatter& f) const {
  auto named = [&](std::string_view kind, std::string_view first, std::string_view second) {
    diag::Struct(f, kind).field(first, name()).field(second, text_).finish();
  };
  switch (kind_) {
    case Kind::NotAuthenticated:
      diag::Tuple(f, "NotAuthenticated").field(std::get<DeviceId>(data_)).finish();
      break;
    case Kind::SessionInvalid:
      diag::Tuple(f, "SessionInvalid").field(std::get<SessionId>(data_)).finish();
      break;
    case Kind::NotFound:
      named("NotFound", "entity", "id");
      break;
    case Kind::InvalidState:
      named("InvalidState", "entity", "reason");
      break;
    case Kind::Validation:
      named("Validation", "field", "reason");
      break;
    case Kind::PermissionDenied:
      diag::Tuple(f, "PermissionDenied").field(text_).finish();
      break;
    case Kind::DependencyUnavailable:
      named("DependencyUnavailable", "dependency", "reason");
      break;
    case Kind::Serialization:
      diag::Tuple(f, "Serialization").field(text_).finish();
      break;
    case Kind::UnknownUser:
      diag::Tuple(f, "UnknownUser").field(std::get<UserId>(data_)).finish();
      break;
  }
}

}  // namespace tq_core
