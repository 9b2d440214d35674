#pragma once

// What the agent answers: the reply envelope, the 12 reply kinds and the records they carry
// (health report, timer and tracking snapshots, projects, the chosen project, the progress of a
// browser sign-in), with their JSON forms and diagnostic forms. The timer and tracking states
// are tq-core's; their JSON form, tagged by "status", is defined here with the protocol.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tq_core/diag.hpp"
#include "tq_core/json/core_types.hpp"
#include "tq_core/json/record.hpp"
#include "tq_core/state.hpp"
#include "tq_core/time.hpp"
#include "tq_ipc/detail/tagged.hpp"
#include "tq_ipc/requests.hpp"

namespace tq_ipc {

using tq_core::TimerSnapshot;

struct TrackingSnapshot {
  tq_core::TrackingState state;
  tq_core::Timestamp as_of;

  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const TrackingSnapshot&, const TrackingSnapshot&) = default;
};

// The agent's status for the dashboard.
struct HealthReport {
  tq_core::Timestamp as_of;
  TimerSnapshot timer;
  TrackingSnapshot tracking;
  std::uint64_t pending_sync_entries = 0;
  std::uint64_t screenshot_count = 0;
  // The idle stretch that waits for the user's keep-or-discard decision.
  std::optional<tq_core::WallDuration> pending_idle_decision;
  std::uint64_t recorded_today_seconds = 0;

  // The report as the web page receives it: every member present (null for an absent optional),
  // members in ascending name order at every depth, instants written afresh in UTC.
  tq_core::json::Value to_json_value() const;
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

struct TaskSummary {
  std::int64_t id = 0;
  std::string name;

  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

// A server project with its tasks, in the server's order.
struct ProjectSummary {
  std::int64_t id = 0;
  std::string name;
  std::vector<TaskSummary> tasks;

  // The list as the web page receives it: an array of {"id","name","tasks"} in the list's order.
  static tq_core::json::Value list_to_json_value(std::vector<ProjectSummary> projects);
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// The chosen project and task.
struct ActiveProject {
  std::int64_t project_id = 0;
  std::optional<std::int64_t> task_id;

  // The choice as the web page receives it: null when there is none, else
  // {"project_id","task_id"} with null for no task.
  static tq_core::json::Value to_json_value(const std::optional<ActiveProject>& active);
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const ActiveProject&, const ActiveProject&) = default;
};

// The progress of a browser sign-in. JSON: tagged by "status" with the kind's name.
class DeviceLinkStatus {
 public:
  struct Idle {
    friend bool operator==(Idle, Idle) = default;
  };
  struct Pending {
    friend bool operator==(Pending, Pending) = default;
  };
  struct Approved {
    std::string display_name;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  struct Denied {
    friend bool operator==(Denied, Denied) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Idle, Pending, Approved, Denied, Failed>;

  DeviceLinkStatus() = default;
  template <detail::KindOf<DeviceLinkStatus> Kind>
  DeviceLinkStatus(Kind&& kind) : v_(std::forward<Kind>(kind)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&v_);
  }

  // The status as the web page receives it: {"status":"Idle"}, {"display_name":..,
  // "status":"Approved"}, {"message":..,"status":"Failed"}, ...
  tq_core::json::Value to_json_value() const;
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const DeviceLinkStatus&, const DeviceLinkStatus&) = default;

 private:
  Variant v_;
};

// One reply. JSON: an object tagged by "type" with the kind's name, the kind's fields after it
// (the health report's fields stand flat beside "type"); absent optional values are null.
class IpcResponse {
 public:
  struct Pong {
    friend bool operator==(Pong, Pong) = default;
  };
  using Health = HealthReport;
  struct LoggedIn {
    std::string display_name;
    friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
  };
  struct CurrentUser {
    std::optional<std::string> display_name;  // absent when nobody is signed in
    friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
  };
  struct Ack {
    friend bool operator==(Ack, Ack) = default;
  };
  struct Projects {
    std::vector<ProjectSummary> projects;
    friend bool operator==(const Projects&, const Projects&) = default;
  };
  struct ActiveProjectInfo {
    std::optional<ActiveProject> active;
    friend bool operator==(const ActiveProjectInfo&, const ActiveProjectInfo&) = default;
  };
  // The only failure reply; the message is shown to the user.
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct DashboardLink {
    std::string url;
    friend bool operator==(const DashboardLink&, const DashboardLink&) = default;
  };
  struct OdooConfig {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;  // masked in the diagnostic form
    friend bool operator==(const OdooConfig&, const OdooConfig&) = default;
  };
  struct DeviceLinkStarted {
    std::string auth_url;
    friend bool operator==(const DeviceLinkStarted&, const DeviceLinkStarted&) = default;
  };
  struct DeviceLinkStatus {
    tq_ipc::DeviceLinkStatus status;
    friend bool operator==(const DeviceLinkStatus&, const DeviceLinkStatus&) = default;
  };

  // In protocol order: the position is the kind's index.
  using Variant =
      std::variant<Pong, Health, LoggedIn, CurrentUser, Ack, Projects, ActiveProjectInfo, Error,
                   DashboardLink, OdooConfig, DeviceLinkStarted, DeviceLinkStatus>;

  // clang-format off
  static constexpr std::array<std::string_view, 12> kNames = {
      "Pong", "Health", "LoggedIn", "CurrentUser", "Ack", "Projects", "ActiveProjectInfo", "Error",
      "DashboardLink", "OdooConfig", "DeviceLinkStarted", "DeviceLinkStatus"};
  // clang-format on

  IpcResponse() = default;
  template <detail::KindOf<IpcResponse> Kind>
  IpcResponse(Kind&& kind) : v_(std::forward<Kind>(kind)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&v_);
  }
  std::string_view name() const { return kNames[v_.index()]; }

  // The kind's name and its fields, with the records inside them; `api_key` appears only as the
  // redaction marker. Instants read Timestamp(2026-12-15T02:45:51.123Z), durations
  // WallDuration(1.5s).
  void debug(tq_core::diag::Formatter& f) const;
  // The same as one text: what the desktop appends to "unexpected response" failures.
  std::string fmt_debug() const;

  friend bool operator==(const IpcResponse&, const IpcResponse&) = default;

 private:
  Variant v_;
};

// The body of every reply frame: the answered request's `id`, and `PROTOCOL_VERSION`.
struct ResponseEnvelope {
  std::uint64_t id = 0;
  std::uint16_t version = PROTOCOL_VERSION;
  IpcResponse response;

  // The desktop's reading of a whole reply body: only white space may follow the envelope; a
  // found value is named in the replies' style (null as "null"). The error's message carries the
  // position.
  static tq_core::json::ReadResult<ResponseEnvelope> read_json(std::string_view body);
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

}  // namespace tq_ipc

namespace tq_core::json {

// ---- Timer and tracking states, tagged by "status" with lower-case names -------------------

template <>
struct Describe<TimerState::Variant> {
  static constexpr std::string_view name = "TimerState";
  static constexpr std::string_view tag = "status";
  static constexpr std::array<std::string_view, 3> tags = {"stopped", "running", "paused"};
  static constexpr std::array<std::string_view, 3> variants = {"Stopped", "Running", "Paused"};
};
template <>
struct Describe<TimerState::Running> {
  static constexpr std::array fields = {field<&TimerState::Running::time_entry_id>("time_entry_id"),
                                        field<&TimerState::Running::started_at>("started_at"),
                                        field<&TimerState::Running::accumulated>("accumulated")};
};
template <>
struct Describe<TimerState::Paused> {
  static constexpr std::array fields = {field<&TimerState::Paused::time_entry_id>("time_entry_id"),
                                        field<&TimerState::Paused::accumulated>("accumulated")};
};
template <>
struct Codec<TimerState> : tq_ipc::detail::TaggedCodec<TimerState> {};

template <>
struct Describe<TrackingState::Variant> {
  static constexpr std::string_view name = "TrackingState";
  static constexpr std::string_view tag = "status";
  static constexpr std::array<std::string_view, 3> tags = {"stopped", "active", "paused"};
  static constexpr std::array<std::string_view, 3> variants = {"Stopped", "Active", "Paused"};
};
template <>
struct Describe<TrackingState::Active> {
  static constexpr std::array fields = {field<&TrackingState::Active::started_at>("started_at")};
};
template <>
struct Describe<TrackingState::Paused> {
  static constexpr std::array fields = {field<&TrackingState::Paused::started_at>("started_at")};
};
template <>
struct Codec<TrackingState> : tq_ipc::detail::TaggedCodec<TrackingState> {};

template <>
struct Describe<TimerSnapshot> {
  static constexpr std::string_view expecting = "struct TimerSnapshot";
  static constexpr std::array fields = {field<&TimerSnapshot::state>("state"),
                                        field<&TimerSnapshot::elapsed>("elapsed"),
                                        field<&TimerSnapshot::as_of>("as_of")};
};
template <>
struct Describe<tq_ipc::TrackingSnapshot> {
  static constexpr std::string_view expecting = "struct TrackingSnapshot";
  static constexpr std::array fields = {field<&tq_ipc::TrackingSnapshot::state>("state"),
                                        field<&tq_ipc::TrackingSnapshot::as_of>("as_of")};
};

// ---- Records --------------------------------------------------------------------------------

template <>
struct Describe<tq_ipc::HealthReport> {
  using R = tq_ipc::HealthReport;
  static constexpr std::string_view expecting = "struct HealthReport";
  static constexpr std::array fields = {
      field<&R::as_of>("as_of"),
      field<&R::timer>("timer"),
      field<&R::tracking>("tracking"),
      field<&R::pending_sync_entries>("pending_sync_entries"),
      field<&R::screenshot_count>("screenshot_count"),
      field<&R::pending_idle_decision>("pending_idle_decision"),
      field<&R::recorded_today_seconds>("recorded_today_seconds")};
};
template <>
struct Describe<tq_ipc::TaskSummary> {
  static constexpr std::string_view expecting = "struct TaskSummary";
  static constexpr std::array fields = {field<&tq_ipc::TaskSummary::id>("id"),
                                        field<&tq_ipc::TaskSummary::name>("name")};
};
template <>
struct Describe<tq_ipc::ProjectSummary> {
  static constexpr std::string_view expecting = "struct ProjectSummary";
  static constexpr std::array fields = {field<&tq_ipc::ProjectSummary::id>("id"),
                                        field<&tq_ipc::ProjectSummary::name>("name"),
                                        field<&tq_ipc::ProjectSummary::tasks>("tasks")};
};
template <>
struct Describe<tq_ipc::ActiveProject> {
  static constexpr std::string_view expecting = "struct ActiveProject";
  static constexpr std::array fields = {field<&tq_ipc::ActiveProject::project_id>("project_id"),
                                        field<&tq_ipc::ActiveProject::task_id>("task_id")};
};

template <>
struct Describe<tq_ipc::DeviceLinkStatus::Variant> {
  static constexpr std::string_view name = "DeviceLinkStatus";
  static constexpr std::string_view tag = "status";
  static constexpr std::array<std::string_view, 5> tags = {"Idle", "Pending", "Approved", "Denied",
                                                           "Failed"};
};
template <>
struct Describe<tq_ipc::DeviceLinkStatus::Approved> {
  static constexpr std::array fields = {
      field<&tq_ipc::DeviceLinkStatus::Approved::display_name>("display_name")};
};
template <>
struct Describe<tq_ipc::DeviceLinkStatus::Failed> {
  static constexpr std::array fields = {
      field<&tq_ipc::DeviceLinkStatus::Failed::message>("message")};
};
template <>
struct Codec<tq_ipc::DeviceLinkStatus> : tq_ipc::detail::TaggedCodec<tq_ipc::DeviceLinkStatus> {};

// ---- Replies --------------------------------------------------------------------------------

template <>
struct Describe<tq_ipc::IpcResponse::Variant> {
  static constexpr std::string_view name = "IpcResponse";
  static constexpr std::string_view tag = "type";
  static constexpr auto tags = tq_ipc::IpcResponse::kNames;
};
template <>
struct Describe<tq_ipc::IpcResponse::LoggedIn> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::LoggedIn::display_name>("display_name")};
};
template <>
struct Describe<tq_ipc::IpcResponse::CurrentUser> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::CurrentUser::display_name>("display_name")};
};
template <>
struct Describe<tq_ipc::IpcResponse::Projects> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::Projects::projects>("projects")};
};
template <>
struct Describe<tq_ipc::IpcResponse::ActiveProjectInfo> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::ActiveProjectInfo::active>("active")};
};
template <>
struct Describe<tq_ipc::IpcResponse::Error> {
  static constexpr std::array fields = {field<&tq_ipc::IpcResponse::Error::message>("message")};
};
template <>
struct Describe<tq_ipc::IpcResponse::DashboardLink> {
  static constexpr std::array fields = {field<&tq_ipc::IpcResponse::DashboardLink::url>("url")};
};
template <>
struct Describe<tq_ipc::IpcResponse::OdooConfig> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::OdooConfig::base_url>("base_url"),
      field<&tq_ipc::IpcResponse::OdooConfig::api_key>("api_key")};
};
template <>
struct Describe<tq_ipc::IpcResponse::DeviceLinkStarted> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::DeviceLinkStarted::auth_url>("auth_url")};
};
template <>
struct Describe<tq_ipc::IpcResponse::DeviceLinkStatus> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcResponse::DeviceLinkStatus::status>("status")};
};
template <>
struct Codec<tq_ipc::IpcResponse> : tq_ipc::detail::TaggedCodec<tq_ipc::IpcResponse> {};

template <>
struct Describe<tq_ipc::ResponseEnvelope> {
  static constexpr std::string_view expecting = "struct ResponseEnvelope";
  static constexpr std::array fields = {field<&tq_ipc::ResponseEnvelope::id>("id"),
                                        field<&tq_ipc::ResponseEnvelope::version>("version"),
                                        field<&tq_ipc::ResponseEnvelope::response>("response")};
};

}  // namespace tq_core::json
