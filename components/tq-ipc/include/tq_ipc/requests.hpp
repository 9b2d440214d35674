#pragma once

// What the desktop asks of the agent: the request envelope and the 23 request kinds, with their
// JSON forms (read and written through tq-core's JSON layer) and their diagnostic forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tq_core/diag.hpp"
#include "tq_core/json/record.hpp"
#include "tq_ipc/detail/tagged.hpp"

namespace tq_ipc {

// The only protocol version; the desktop sends it in every request and the agent puts it into
// every reply.
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// One request. JSON: an object tagged by "type" with the kind's name, the kind's fields after
// it; absent optional fields are written as null and read as absent when missing or null.
class IpcRequest {
 public:
  struct Ping {
    friend bool operator==(Ping, Ping) = default;
  };
  struct GetHealth {
    friend bool operator==(GetHealth, GetHealth) = default;
  };
  struct Login {
    std::string identifier;
    std::string secret;  // masked in the diagnostic form
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Logout {
    friend bool operator==(Logout, Logout) = default;
  };
  struct StartTimer {
    std::optional<std::string> note;
    friend bool operator==(const StartTimer&, const StartTimer&) = default;
  };
  struct PauseTimer {
    friend bool operator==(PauseTimer, PauseTimer) = default;
  };
  struct ResumeTimer {
    friend bool operator==(ResumeTimer, ResumeTimer) = default;
  };
  struct StopTimer {
    friend bool operator==(StopTimer, StopTimer) = default;
  };
  struct StartTracking {
    friend bool operator==(StartTracking, StartTracking) = default;
  };
  struct PauseTracking {
    friend bool operator==(PauseTracking, PauseTracking) = default;
  };
  struct ResumeTracking {
    friend bool operator==(ResumeTracking, ResumeTracking) = default;
  };
  struct StopTracking {
    friend bool operator==(StopTracking, StopTracking) = default;
  };
  struct TriggerSync {
    friend bool operator==(TriggerSync, TriggerSync) = default;
  };
  struct ListProjects {
    friend bool operator==(ListProjects, ListProjects) = default;
  };
  struct SetActiveProject {
    std::optional<std::int64_t> project_id;
    std::optional<std::int64_t> task_id;
    friend bool operator==(const SetActiveProject&, const SetActiveProject&) = default;
  };
  struct GetActiveProject {
    friend bool operator==(GetActiveProject, GetActiveProject) = default;
  };
  struct WhoAmI {
    friend bool operator==(WhoAmI, WhoAmI) = default;
  };
  struct ResolveIdleTime {
    bool keep = false;
    friend bool operator==(ResolveIdleTime, ResolveIdleTime) = default;
  };
  struct GetDashboardLink {
    friend bool operator==(GetDashboardLink, GetDashboardLink) = default;
  };
  struct GetOdooConfig {
    friend bool operator==(GetOdooConfig, GetOdooConfig) = default;
  };
  struct SetOdooConfig {
    std::string base_url;
    std::string api_key;  // masked in the diagnostic form
    friend bool operator==(const SetOdooConfig&, const SetOdooConfig&) = default;
  };
  struct StartDeviceLink {
    friend bool operator==(StartDeviceLink, StartDeviceLink) = default;
  };
  struct GetDeviceLinkStatus {
    friend bool operator==(GetDeviceLinkStatus, GetDeviceLinkStatus) = default;
  };

  // In protocol order: the position is the kind's index.
  using Variant = std::variant<Ping, GetHealth, Login, Logout, StartTimer, PauseTimer, ResumeTimer,
                               StopTimer, StartTracking, PauseTracking, ResumeTracking,
                               StopTracking, TriggerSync, ListProjects, SetActiveProject,
                               GetActiveProject, WhoAmI, ResolveIdleTime, GetDashboardLink,
                               GetOdooConfig, SetOdooConfig, StartDeviceLink, GetDeviceLinkStatus>;

  // The kinds' names as they stand in JSON, in protocol order.
  // clang-format off
  static constexpr std::array<std::string_view, 23> kNames = {
      "Ping", "GetHealth", "Login", "Logout", "StartTimer", "PauseTimer", "ResumeTimer",
      "StopTimer", "StartTracking", "PauseTracking", "ResumeTracking", "StopTracking",
      "TriggerSync", "ListProjects", "SetActiveProject", "GetActiveProject", "WhoAmI",
      "ResolveIdleTime", "GetDashboardLink", "GetOdooConfig", "SetOdooConfig", "StartDeviceLink",
      "GetDeviceLinkStatus"};
  // clang-format on

  IpcRequest() = default;
  template <detail::KindOf<IpcRequest> Kind>
  IpcRequest(Kind&& kind) : v_(std::forward<Kind>(kind)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&v_);
  }
  std::string_view name() const { return kNames[v_.index()]; }

  // The kind's name, and for kinds with fields their names and values; `secret` and `api_key`
  // appear only as the redaction marker.
  void debug(tq_core::diag::Formatter& f) const;

  friend bool operator==(const IpcRequest&, const IpcRequest&) = default;

 private:
  Variant v_;
};

// The body of every request frame. `id` is the sender's; the agent echoes it unread.
struct RequestEnvelope {
  std::uint64_t id = 0;
  std::uint16_t version = PROTOCOL_VERSION;
  IpcRequest request;

  // Appends the envelope as compact JSON: "id", "version", "request" in this order, the request's
  // "type" first and every member written (null for an absent optional).
  void write_json(std::string& out) const;
  void debug(tq_core::diag::Formatter& f) const;
  friend bool operator==(const RequestEnvelope&, const RequestEnvelope&) = default;
};

}  // namespace tq_ipc

namespace tq_core::json {

template <>
struct Describe<tq_ipc::IpcRequest::Variant> {
  static constexpr std::string_view name = "IpcRequest";
  static constexpr std::string_view tag = "type";
  static constexpr auto tags = tq_ipc::IpcRequest::kNames;
};
template <>
struct Describe<tq_ipc::IpcRequest::Login> {
  static constexpr std::array fields = {field<&tq_ipc::IpcRequest::Login::identifier>("identifier"),
                                        field<&tq_ipc::IpcRequest::Login::secret>("secret")};
};
template <>
struct Describe<tq_ipc::IpcRequest::StartTimer> {
  static constexpr std::array fields = {field<&tq_ipc::IpcRequest::StartTimer::note>("note")};
};
template <>
struct Describe<tq_ipc::IpcRequest::SetActiveProject> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcRequest::SetActiveProject::project_id>("project_id"),
      field<&tq_ipc::IpcRequest::SetActiveProject::task_id>("task_id")};
};
template <>
struct Describe<tq_ipc::IpcRequest::ResolveIdleTime> {
  static constexpr std::array fields = {field<&tq_ipc::IpcRequest::ResolveIdleTime::keep>("keep")};
};
template <>
struct Describe<tq_ipc::IpcRequest::SetOdooConfig> {
  static constexpr std::array fields = {
      field<&tq_ipc::IpcRequest::SetOdooConfig::base_url>("base_url"),
      field<&tq_ipc::IpcRequest::SetOdooConfig::api_key>("api_key")};
};
template <>
struct Codec<tq_ipc::IpcRequest> : tq_ipc::detail::TaggedCodec<tq_ipc::IpcRequest> {};

template <>
struct Describe<tq_ipc::RequestEnvelope> {
  static constexpr std::string_view expecting = "struct RequestEnvelope";
  static constexpr std::array fields = {field<&tq_ipc::RequestEnvelope::id>("id"),
                                        field<&tq_ipc::RequestEnvelope::version>("version"),
                                        field<&tq_ipc::RequestEnvelope::request>("request")};
};

}  // namespace tq_core::json
