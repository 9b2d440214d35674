#include "tq_sync/server_event.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tq_core/json/writer.hpp"

namespace tq_sync {
namespace {

using tq_core::EventEnvelope;
using tq_core::Timestamp;
namespace ev = tq_core::events;

constexpr std::int64_t kNineThirty = 1'772'357'400;  // 2026-03-01T09:30:00Z

tq_core::Uuid uuid(std::string_view text) {
  return *tq_core::parse_uuid_text(text);
}

EventEnvelope envelope_of(tq_core::DomainEvent event, std::uint32_t nanos = 0) {
  EventEnvelope e;
  e.event_id = uuid("0190c3a2-0000-7000-8000-000000000001");
  e.correlation_id = uuid("0190c3a2-0000-7000-8000-000000000002");
  e.device_id = tq_core::DeviceId(uuid("0190c3a2-0000-7000-8000-0000000000dd"));
  e.occurred_at = *Timestamp::from_unix(kNineThirty, nanos);
  e.event = std::move(event);
  return e;
}

std::string server_text(const EventEnvelope& e, std::optional<tq_ipc::ActiveProject> chosen) {
  auto value = to_server_event(e, chosen);
  EXPECT_TRUE(value);
  return tq_core::json::to_text(*value, tq_core::json::KeyOrder::Sorted);
}

const tq_core::TimeEntryId kEntry(uuid("0190c3a2-0000-7000-8000-000000000003"));

TEST(ServerEvent, WritesEveryObjectWithMembersInByteOrder) {
  const auto e = envelope_of(ev::TimerPaused{kEntry, {90, 5}}, 250'000'000);
  EXPECT_EQ(server_text(e, tq_ipc::ActiveProject{7, 8}),
            R"({"event_timestamp":"2026-03-01T09:30:00.250+00:00","event_type":"timer_paused",)"
            R"("metadata":{"correlation_id":"0190c3a2-0000-7000-8000-000000000002",)"
            R"("event_id":"0190c3a2-0000-7000-8000-000000000001","project_id":7,"task_id":8},)"
            R"("payload":{"elapsed":{"nanos":5,"secs":90},)"
            R"("time_entry_id":"0190c3a2-0000-7000-8000-000000000003","type":"TimerPaused"},)"
            R"("schema_version":1})");
}

TEST(ServerEvent, ProjectRules) {
  const std::string ids = R"("correlation_id":"0190c3a2-0000-7000-8000-000000000002",)"
                          R"("event_id":"0190c3a2-0000-7000-8000-000000000001")";
  const struct {
    const char* name;
    tq_core::DomainEvent event;
    std::optional<tq_ipc::ActiveProject> chosen;
    std::string metadata;
    std::string payload;
  } cases[] = {
      {"a timer start carries its own project whatever is chosen", ev::TimerStarted{kEntry, 12, 34},
       tq_ipc::ActiveProject{7, 8}, "{" + ids + R"(,"project_id":12,"task_id":34})",
       R"({"project_id":12,"task_id":34,"time_entry_id":"0190c3a2-0000-7000-8000-000000000003",)"
       R"("type":"TimerStarted"})"},
      {"a timer stop without a project carries none, whatever its task",
       ev::TimerStopped{kEntry, {60, 0}, {}, 5}, tq_ipc::ActiveProject{7, 8}, "{" + ids + "}",
       R"({"project_id":null,"task_id":5,"time_entry_id":"0190c3a2-0000-7000-8000-000000000003",)"
       R"("total_elapsed":{"nanos":0,"secs":60},"type":"TimerStopped"})"},
      {"other events carry the chosen project, without a task when none is chosen",
       ev::TrackingPaused{}, tq_ipc::ActiveProject{7, std::nullopt},
       "{" + ids + R"(,"project_id":7})", R"({"type":"TrackingPaused"})"},
      {"nothing chosen: only the two identifiers", ev::SyncRequested{"manual"}, std::nullopt,
       "{" + ids + "}", R"({"trigger":"manual","type":"SyncRequested"})"},
  };
  for (const auto& c : cases) {
    auto value = to_server_event(envelope_of(c.event), c.chosen);
    ASSERT_TRUE(value) << c.name;
    const auto sorted = [](const tq_core::json::Value* v) {
      return v ? tq_core::json::to_text(*v, tq_core::json::KeyOrder::Sorted) : "(missing)";
    };
    EXPECT_EQ(sorted(value->find("metadata")), c.metadata) << c.name;
    EXPECT_EQ(sorted(value->find("payload")), c.payload) << c.name;
  }
}

TEST(ServerEvent, TimestampCarriesTheShortestExactFractionAndAnUtcOffset) {
  const struct {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-03-01T09:30:00+00:00"},
      {500'000'000, "2026-03-01T09:30:00.500+00:00"},
      {1'000, "2026-03-01T09:30:00.000001+00:00"},
      {123'456'789, "2026-03-01T09:30:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    auto value = to_server_event(envelope_of(ev::TrackingStarted{}, c.nanos), std::nullopt);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->find("event_timestamp")->as_string(), c.text);
  }
}

TEST(ServerEvent, ObservationsKeepTheirOwnDeviceAndZuluTimes) {
  tq_core::Observation observation;
  observation.id = uuid("0190c3a2-0000-7000-8000-0000000000a1");
  observation.collector_id = uuid("0190c3a2-0000-7000-8000-0000000000c1");
  observation.device_id = tq_core::DeviceId(uuid("0190c3a2-0000-7000-8000-0000000000dd"));
  observation.occurred_at = *Timestamp::from_unix(kNineThirty, 0);
  observation.payload = tq_core::ActiveWindow{"editor", std::nullopt};
  const auto text = server_text(envelope_of(ev::ObservationRecorded{observation}), std::nullopt);
  EXPECT_NE(text.find(R"("payload":{"observation":{"collector_id":"0190c3a2-0000-7000-8000-)"
                      R"(0000000000c1","device_id":"0190c3a2-0000-7000-8000-0000000000dd",)"
                      R"("id":"0190c3a2-0000-7000-8000-0000000000a1",)"
                      R"("occurred_at":"2026-03-01T09:30:00Z",)"
                      R"("payload":{"application":"editor","type":"active_window",)"
                      R"("window_title":null}},"type":"ObservationRecorded"})"),
            std::string::npos)
      << text;

  // The envelope's own device id is nowhere but inside the observation.
  auto value = to_server_event(envelope_of(ev::TrackingStarted{}), std::nullopt);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("device_id"), nullptr);
  EXPECT_EQ(value->find("metadata")->find("device_id"), nullptr);
  EXPECT_EQ(value->as_object()->size(), 5u);
}

TEST(ServerEvent, EveryKindHasItsOwnSnakeCaseName) {
  std::set<std::string_view> names;
  for (std::size_t k = 0; k < tq_core::kEventKindCount; ++k) {
    const auto name = server_event_type(static_cast<tq_core::EventKind>(k));
    names.insert(name);
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    // The snake-case name spells the variant's name.
    std::string joined;
    for (char c : tq_core::kEventNames[k]) joined += static_cast<char>(std::tolower(c));
    std::string plain(name);
    std::erase(plain, '_');
    EXPECT_EQ(plain, joined);
  }
  EXPECT_EQ(names.size(), tq_core::kEventKindCount);
}

}  // namespace
}  // namespace tq_sync
