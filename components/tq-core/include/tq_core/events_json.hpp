#pragma once

// The JSON forms of events, envelopes and observations, described once for writing and for
// both reading modes (see tq_core/json/record.hpp). The outbox, the sync engine and the server
// mapping use them through EventEnvelope::to_json_bytes / from_json_bytes and
// payload_to_json / payload_from_json, or embed the codecs below in records of their own.

#include <array>
#include <string_view>

#include "tq_core/events.hpp"
#include "tq_core/json/core_types.hpp"
#include "tq_core/json/record.hpp"
#include "tq_core/observations.hpp"

namespace tq_core::json {

template <>
struct Describe<Severity> {
  static constexpr std::array<std::string_view, 3> names = {"info", "warning", "critical"};
};

template <>
struct Describe<Engagement> {
  static constexpr std::array<std::string_view, 3> names = {"active", "passive", "away"};
};

// Any JSON value, held as a map wherever it is an object: members in ascending byte order of
// their names, the last of a name given twice kept.
struct SortedValueCodec {
  static ReadResult<Value> read(Source& s);
  static void write(Writer& w, const Value& v) { w.value(v, KeyOrder::Sorted); }
};

// ---- Observation payloads ------------------------------------------------------------------

template <>
struct Describe<ActiveWindow> {
  static constexpr std::array fields = {field<&ActiveWindow::application>("application"),
                                        field<&ActiveWindow::window_title>("window_title")};
};
template <>
struct Describe<IdleStatus> {
  static constexpr std::array fields = {field<&IdleStatus::is_idle>("is_idle"),
                                        field<&IdleStatus::duration_idle>("duration_idle")};
};
template <>
struct Describe<ActivityLevel> {
  static constexpr std::array fields = {
      field<&ActivityLevel::score_percent>("score_percent"),
      field<&ActivityLevel::active_samples>("active_samples"),
      field<&ActivityLevel::total_samples>("total_samples"),
      field<&ActivityLevel::mouse_distance_px>("mouse_distance_px"),
      field<&ActivityLevel::engagement>("engagement"),
      field<&ActivityLevel::longest_gap_secs>("longest_gap_secs"),
      field<&ActivityLevel::input_bursts>("input_bursts"),
      field<&ActivityLevel::synthetic_input_suspected>("synthetic_input_suspected")};
};
template <>
struct Describe<Screenshot> {
  static constexpr std::array fields = {
      field<&Screenshot::image_base64>("image_base64"), field<&Screenshot::width>("width"),
      field<&Screenshot::height>("height"), field<&Screenshot::blurred>("blurred")};
};
template <>
struct Describe<SystemInfo> {
  static constexpr std::array fields = {
      field<&SystemInfo::os_name>("os_name"), field<&SystemInfo::os_version>("os_version"),
      field<&SystemInfo::hostname>("hostname"),
      field<&SystemInfo::total_memory_bytes>("total_memory_bytes")};
};
template <>
struct Describe<OtherPayload> {
  static constexpr std::array fields = {field<&OtherPayload::kind>("kind"),
                                        field<&OtherPayload::data, SortedValueCodec>("data")};
};
template <>
struct Describe<ObservationPayload> {
  static constexpr std::string_view name = "ObservationPayload";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> tags = {
      "active_window", "idle_status", "activity_level", "screenshot", "system_info", "other"};
  static constexpr std::array<std::string_view, 6> variants = {
      "ActiveWindow", "IdleStatus", "ActivityLevel", "Screenshot", "SystemInfo", "Other"};
};

template <>
struct Describe<Observation> {
  static constexpr std::string_view expecting = "struct Observation";
  static constexpr std::array fields = {
      field<&Observation::id>("id"), field<&Observation::collector_id>("collector_id"),
      field<&Observation::device_id>("device_id"), field<&Observation::occurred_at>("occurred_at"),
      field<&Observation::payload>("payload")};
};

// ---- Domain events -------------------------------------------------------------------------

template <>
struct Describe<events::UserLoggedIn> {
  static constexpr std::array fields = {field<&events::UserLoggedIn::user_id>("user_id"),
                                        field<&events::UserLoggedIn::session_id>("session_id"),
                                        field<&events::UserLoggedIn::provider>("provider")};
};
template <>
struct Describe<events::UserLoggedOut> {
  static constexpr std::array fields = {field<&events::UserLoggedOut::user_id>("user_id"),
                                        field<&events::UserLoggedOut::session_id>("session_id"),
                                        field<&events::UserLoggedOut::reason>("reason")};
};
template <>
struct Describe<events::TimerStarted> {
  static constexpr std::array fields = {
      field<&events::TimerStarted::time_entry_id>("time_entry_id"),
      field<&events::TimerStarted::project_id>("project_id"),
      field<&events::TimerStarted::task_id>("task_id")};
};
template <>
struct Describe<events::TimerPaused> {
  static constexpr std::array fields = {field<&events::TimerPaused::time_entry_id>("time_entry_id"),
                                        field<&events::TimerPaused::elapsed>("elapsed")};
};
template <>
struct Describe<events::TimerResumed> {
  static constexpr std::array fields = {
      field<&events::TimerResumed::time_entry_id>("time_entry_id")};
};
template <>
struct Describe<events::TimerStopped> {
  static constexpr std::array fields = {
      field<&events::TimerStopped::time_entry_id>("time_entry_id"),
      field<&events::TimerStopped::total_elapsed>("total_elapsed"),
      field<&events::TimerStopped::project_id>("project_id"),
      field<&events::TimerStopped::task_id>("task_id")};
};
template <>
struct Describe<events::CollectorExecuted> {
  static constexpr std::array fields = {
      field<&events::CollectorExecuted::collector_id>("collector_id"),
      field<&events::CollectorExecuted::duration>("duration"),
      field<&events::CollectorExecuted::observation_count>("observation_count")};
};
template <>
struct Describe<events::CollectorFailed> {
  static constexpr std::array fields = {
      field<&events::CollectorFailed::collector_id>("collector_id"),
      field<&events::CollectorFailed::reason>("reason")};
};
template <>
struct Describe<events::ObservationRecorded> {
  static constexpr std::array fields = {
      field<&events::ObservationRecorded::observation>("observation")};
};
template <>
struct Describe<events::ScreenshotCaptured> {
  static constexpr std::array fields = {
      field<&events::ScreenshotCaptured::collector_id>("collector_id"),
      field<&events::ScreenshotCaptured::storage_ref>("storage_ref")};
};
template <>
struct Describe<events::SyncRequested> {
  static constexpr std::array fields = {field<&events::SyncRequested::trigger>("trigger")};
};
template <>
struct Describe<events::SyncCompleted> {
  static constexpr std::array fields = {
      field<&events::SyncCompleted::records_sent>("records_sent")};
};
template <>
struct Describe<events::SyncFailed> {
  static constexpr std::array fields = {field<&events::SyncFailed::reason>("reason"),
                                        field<&events::SyncFailed::will_retry>("will_retry")};
};
template <>
struct Describe<events::ConfigurationChanged> {
  static constexpr std::array fields = {field<&events::ConfigurationChanged::key>("key"),
                                        field<&events::ConfigurationChanged::source>("source")};
};
template <>
struct Describe<events::IncidentCreated> {
  static constexpr std::array fields = {
      field<&events::IncidentCreated::category>("category"),
      field<&events::IncidentCreated::severity>("severity"),
      field<&events::IncidentCreated::description>("description")};
};
template <>
struct Describe<DomainEvent> {
  static constexpr std::string_view name = "DomainEvent";
  static constexpr std::string_view tag = "type";
  static constexpr const std::array<std::string_view, kEventKindCount>& tags = kEventNames;
};

template <>
struct Describe<EventEnvelope> {
  static constexpr std::string_view expecting = "struct EventEnvelope";
  static constexpr std::array fields = {field<&EventEnvelope::event_id>("event_id"),
                                        field<&EventEnvelope::correlation_id>("correlation_id"),
                                        field<&EventEnvelope::device_id>("device_id"),
                                        field<&EventEnvelope::occurred_at>("occurred_at"),
                                        field<&EventEnvelope::schema_version>("schema_version"),
                                        field<&EventEnvelope::event>("event")};
};

}  // namespace tq_core::json
