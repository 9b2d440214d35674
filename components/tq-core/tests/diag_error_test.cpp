#include <gtest/gtest.h>

#include "tq_core/diag.hpp"
#include "tq_core/error.hpp"

namespace tq_core {
namespace {

const auto kId = parse_uuid_text("0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6").value();

struct ErrorCase {
  DomainError error;
  const char* display;
  const char* compact;
  const char* expanded;
};

TEST(DomainError, DisplayAndDiagnosticFormsOfEveryKind) {
  const ErrorCase cases[] = {
      {DomainError::not_authenticated(DeviceId(kId)),
       "no active session for device 0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6",
       "NotAuthenticated(DeviceId(0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6))",
       "NotAuthenticated(\n    DeviceId(\n        0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6,\n    "
       "),\n)"},
      {DomainError::session_invalid(SessionId(kId)),
       "session 0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6 is no longer valid",
       "SessionInvalid(SessionId(0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6))",
       "SessionInvalid(\n    SessionId(\n        0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6,\n    ),\n)"},
      {DomainError::not_found("time entry", "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6"),
       "time entry 0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6 was not found",
       "NotFound { entity: \"time entry\", id: \"0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6\" }",
       "NotFound {\n    entity: \"time entry\",\n    id: "
       "\"0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6\",\n}"},
      {DomainError::invalid_state("timer", "cannot pause a timer that is not running"),
       "invalid state transition for timer: cannot pause a timer that is not running",
       "InvalidState { entity: \"timer\", reason: \"cannot pause a timer that is not running\" }",
       "InvalidState {\n    entity: \"timer\",\n    reason: \"cannot pause a timer that is not "
       "running\",\n}"},
      {DomainError::validation("note", "say \"hi\"\\\n\r\t"),
       "validation failed for note: say \"hi\"\\\n\r\t",
       "Validation { field: \"note\", reason: \"say \\\"hi\\\"\\\\\\n\\r\\t\" }",
       "Validation {\n    field: \"note\",\n    reason: \"say \\\"hi\\\"\\\\\\n\\r\\t\",\n}"},
      {DomainError::permission_denied(std::string("nul\0 esc\x1b del\x7f", 14)),
       "permission denied: nul\0 esc\x1b del\x7f",
       "PermissionDenied(\"nul\\0 esc\\u{1b} del\\u{7f}\")",
       "PermissionDenied(\n    \"nul\\0 esc\\u{1b} del\\u{7f}\",\n)"},
      {DomainError::dependency_unavailable("storage", ""), "dependency 'storage' unavailable: ",
       "DependencyUnavailable { dependency: \"storage\", reason: \"\" }",
       "DependencyUnavailable {\n    dependency: \"storage\",\n    reason: \"\",\n}"},
      {DomainError::serialization("bad"), "serialization error: bad", "Serialization(\"bad\")",
       "Serialization(\n    \"bad\",\n)"},
      {DomainError::unknown_user(UserId(kId)), "unknown user 0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6",
       "UnknownUser(UserId(0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6))",
       "UnknownUser(\n    UserId(\n        0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6,\n    ),\n)"},
  };
  // Display texts with an embedded NUL need their length spelled out.
  std::string permission_display = std::string("permission denied: nul\0 esc\x1b del\x7f", 33);
  for (const auto& c : cases) {
    const std::string expected_display = c.error.kind() == DomainError::Kind::PermissionDenied
                                             ? permission_display
                                             : std::string(c.display);
    EXPECT_EQ(c.error.to_string(), expected_display);
    EXPECT_EQ(diag::to_debug_string(c.error), c.compact);
    EXPECT_EQ(diag::to_debug_string(c.error, true), c.expanded);
  }
}

TEST(Diag, OptionalsBooleansAndIntegers) {
  diag::Formatter f;
  diag::Struct(f, "SetActiveProject")
      .field("project_id", std::optional<std::int64_t>(7))
      .field("task_id", std::optional<std::int64_t>())
      .finish();
  EXPECT_EQ(f.take(), "SetActiveProject { project_id: Some(7), task_id: None }");

  diag::Formatter g(true);
  diag::Struct(g, "ResolveIdleTime").field("keep", false).finish();
  EXPECT_EQ(g.take(), "ResolveIdleTime {\n    keep: false,\n}");

  diag::Formatter h(true);
  diag::Struct(h, "StartTimer").field("note", std::optional<std::string>("a\"b")).finish();
  EXPECT_EQ(h.take(), "StartTimer {\n    note: Some(\n        \"a\\\"b\",\n    ),\n}");

  EXPECT_EQ(diag::to_debug_string(diag::kRedacted), diag::kRedacted.text);
}

}  // namespace
}  // namespace tq_core
