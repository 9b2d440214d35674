#include <cctype>
#include <functional>

#include "support.hpp"

namespace tq_storage {
namespace {

using namespace tq_core;
using testing::run;

// 2026-12-15T00:00:00Z
constexpr std::int64_t kDay = 1'797'292'800;

Timestamp in_day(std::int64_t secs, std::uint32_t nanos = 0) {
  return Timestamp::from_unix(kDay + secs, nanos).value();
}

std::string fmt_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

template <typename T>
void expect_storage_error(const Result<T>& result, const std::string& reason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "dependency 'storage' unavailable: " + reason);
}

class Records : public testing::StorageTest {
 protected:
  Records() { open(); }
  Storage& s() { return *storage_; }
};

TEST_F(Records, SignInSequenceSurvivesReopenInStorageForms) {
  const DeviceId device = DeviceId::generate();
  const User user{UserId::generate(), "Ada Lovelace", "ada@example.com", "odoo"};
  const Session session{SessionId::generate(),         user.id,      device,
                        in_day(8 * 3600, 123'456'789), std::nullopt, false};
  ASSERT_TRUE(run(s().upsert(user)));
  ASSERT_TRUE(run(s().insert(session)));

  // Started, paused after 90.7 s, resumed, stopped with 150.25 s recorded.
  TimeEntry entry{
      TimeEntryId::generate(), user.id, device, in_day(9 * 3600, 250'750'000), std::nullopt, {},
      "write report",          7,       42};
  ASSERT_TRUE(run(s().insert(entry)));
  entry.duration = WallDuration(90, 700'000'000);
  ASSERT_TRUE(run(s().update(entry)));
  entry.ended_at = in_day(9 * 3600 + 200, 999'999'999);
  entry.duration = WallDuration(150, 250'000'000);
  entry.project_id = 99;  // a later selection must not reach the stored entry
  ASSERT_TRUE(run(s().update(entry)));
  // A second entry, paused when the agent went down.
  const TimeEntry paused{
      TimeEntryId::generate(), user.id,      device,       in_day(10 * 3600), std::nullopt,
      WallDuration(30, 0),     std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(run(s().insert(paused)));

  close();
  open();

  const auto restored = run(s().active_for_device(device));
  ASSERT_TRUE(restored && *restored);
  Session expected_session = session;
  expected_session.created_at = in_day(8 * 3600, 123'000'000);  // kept to the millisecond
  EXPECT_EQ(**restored, expected_session);
  EXPECT_EQ(*run(s().active_for_device(DeviceId::generate())), std::nullopt);
  EXPECT_EQ(*run(s().get(user.id)), user);
  EXPECT_EQ(*run(s().active_for_user(user.id)), paused);

  const auto stopped = run(s().get(entry.id));
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->duration, WallDuration(150, 0));
  EXPECT_EQ((*stopped)->ended_at, in_day(9 * 3600 + 200, 999'000'000));
  EXPECT_EQ((*stopped)->project_id, 7);

  // Only the closed entry counts, and only from the millisecond it started.
  struct Window {
    Timestamp from, to;
    std::int64_t total;
  };
  for (const auto& w :
       {Window{in_day(0), in_day(86400), 150'000}, Window{entry.started_at, in_day(86400), 150'000},
        Window{in_day(0), entry.started_at, 0}, Window{in_day(86400), in_day(2 * 86400), 0}}) {
    EXPECT_EQ(*run(s().completed_total_ms(user.id, w.from, w.to)), w.total)
        << w.from.to_rfc3339() << " " << w.to.to_rfc3339();
  }

  // Storage forms: identifiers as lower-case hyphenated text, instants in Unix milliseconds,
  // durations in whole seconds times 1000, absent values as NULL.
  const std::string d = device.to_string(), u = user.id.to_string();
  EXPECT_EQ(column("SELECT id || '|' || user_id || '|' || device_id || '|' || created_at_ms || '|' "
                   "|| quote(expires_at_ms) || '|' || revoked FROM sessions"),
            (std::vector<std::string>{session.id.to_string() + "|" + u + "|" + d + "|" +
                                      std::to_string((kDay + 8 * 3600) * 1000 + 123) + "|NULL|0"}));
  EXPECT_EQ(
      column("SELECT id || '|' || user_id || '|' || device_id || '|' || started_at_ms || "
             "'|' || quote(ended_at_ms) || '|' || duration_ms || '|' || quote(note) || '|' "
             "|| quote(project_id) || '|' || quote(task_id) FROM time_entries ORDER BY "
             "started_at_ms"),
      (std::vector<std::string>{
          entry.id.to_string() + "|" + u + "|" + d + "|" +
              std::to_string((kDay + 9 * 3600) * 1000 + 250) + "|" +
              std::to_string((kDay + 9 * 3600 + 200) * 1000 + 999) + "|150000|'write report'|7|42",
          paused.id.to_string() + "|" + u + "|" + d + "|" +
              std::to_string((kDay + 10 * 3600) * 1000) + "|NULL|30000|NULL|NULL|NULL"}));
}

TEST_F(Records, UpsertReplacesTheThreeTextsOfAStoredUser) {
  const UserId id = UserId::generate();
  EXPECT_EQ(*run(s().get(id)), std::nullopt);
  const User first{id, "Ada", "ada@example.com", "odoo"};
  const User second{id, "", "", ""};
  ASSERT_TRUE(run(s().upsert(first)));
  ASSERT_TRUE(run(s().upsert(second)));
  EXPECT_EQ(*run(s().get(id)), second);
  EXPECT_EQ(column("SELECT count(*) FROM users"), std::vector<std::string>{"1"});
}

TEST_F(Records, ActiveForDeviceIsTheNewestUnrevokedSessionWhateverItsExpiry) {
  const DeviceId device = DeviceId::generate();
  const UserId user = UserId::generate();  // no users row: sessions do not need one
  auto session = [&](std::int64_t created, bool revoked, DeviceId dev) {
    return Session{SessionId::generate(), user, dev, in_day(created), in_day(0), revoked};
  };
  const Session expired = session(100, false, device);
  const Session revoked = session(200, true, device);
  const Session other_device = session(300, false, DeviceId::generate());
  for (const Session* x : {&expired, &revoked, &other_device}) ASSERT_TRUE(run(s().insert(*x)));
  EXPECT_EQ(*run(s().active_for_device(device)), expired);

  const Session newer = session(150, false, device);
  ASSERT_TRUE(run(s().insert(newer)));
  EXPECT_EQ(*run(s().active_for_device(device)), newer);

  // Revoking is idempotent, leaves the row readable and hands the device back to the older one.
  ASSERT_TRUE(run(s().revoke(newer.id)));
  ASSERT_TRUE(run(s().revoke(newer.id)));
  ASSERT_TRUE(run(s().revoke(SessionId::generate())));
  Session now_revoked = newer;
  now_revoked.revoked = true;
  EXPECT_EQ(*run(s().get(newer.id)), now_revoked);
  EXPECT_EQ(*run(s().active_for_device(device)), expired);
  EXPECT_EQ(*run(s().get(SessionId::generate())), std::nullopt);
  EXPECT_EQ(column("SELECT count(*) FROM sessions"), std::vector<std::string>{"4"});
}

TEST_F(Records, InsertingAStoredIdFailsAndKeepsTheStoredRow) {
  const Session session{SessionId::generate(), UserId::generate(), DeviceId::generate(), in_day(1)};
  ASSERT_TRUE(run(s().insert(session)));
  Session again = session;
  again.created_at = in_day(2);
  expect_storage_error(run(s().insert(again)), "UNIQUE constraint failed: sessions.id");
  EXPECT_EQ(*run(s().get(session.id)), session);

  const TimeEntry entry{TimeEntryId::generate(), UserId::generate(), DeviceId::generate(),
                        in_day(1)};
  ASSERT_TRUE(run(s().insert(entry)));
  TimeEntry changed = entry;
  changed.note = "other";
  expect_storage_error(run(s().insert(changed)), "UNIQUE constraint failed: time_entries.id");
  EXPECT_EQ(*run(s().get(entry.id)), entry);
}

TEST_F(Records, UpdateWritesOnlyEndDurationAndNoteOfAStoredEntry) {
  const TimeEntry entry{TimeEntryId::generate(),
                        UserId::generate(),
                        DeviceId::generate(),
                        in_day(10),
                        std::nullopt,
                        {},
                        "note",
                        1,
                        2};
  ASSERT_TRUE(run(s().insert(entry)));
  TimeEntry changed{entry.id,
                    UserId::generate(),
                    DeviceId::generate(),
                    in_day(99),
                    in_day(50),
                    WallDuration(40, 900'000'000),
                    std::nullopt,
                    8,
                    9};
  ASSERT_TRUE(run(s().update(changed)));
  TimeEntry expected = entry;
  expected.ended_at = in_day(50);
  expected.duration = WallDuration(40, 0);
  expected.note = std::nullopt;
  EXPECT_EQ(*run(s().get(entry.id)), expected);

  const TimeEntry unknown{TimeEntryId::generate(), entry.user_id, entry.device_id, in_day(10)};
  const auto missing = run(s().update(unknown));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DomainError::not_found("time entry", unknown.id.to_string()));
  EXPECT_EQ(missing.error().to_string(), "time entry " + unknown.id.to_string() + " was not found");
  EXPECT_EQ(*run(s().get(unknown.id)), std::nullopt);
}

TEST_F(Records, RecordDurationWritesOnlyTheDurationOfAnOpenEntry) {
  const TimeEntry open{.id = TimeEntryId::generate(), .started_at = in_day(10), .note = "note"};
  ASSERT_TRUE(run(s().insert(open)));
  EXPECT_EQ(run(s().record_duration(open.id, WallDuration(75, 600'000'000))), true);
  TimeEntry expected = open;
  expected.duration = WallDuration(75, 0);
  EXPECT_EQ(*run(s().get(open.id)), expected);

  // Closed by a stop (or by another process): the checkpoint leaves it as it is.
  TimeEntry closed = expected;
  closed.ended_at = in_day(200);
  closed.duration = WallDuration(16, 0);
  ASSERT_TRUE(run(s().update(closed)));
  EXPECT_EQ(run(s().record_duration(open.id, WallDuration(44, 0))), false);
  EXPECT_EQ(*run(s().get(open.id)), closed);
  EXPECT_EQ(run(s().record_duration(TimeEntryId::generate(), WallDuration(1, 0))), false);
}

TEST_F(Records, ActiveForUserIsTheOpenEntryThatStartedLast) {
  const UserId user = UserId::generate();
  const DeviceId device = DeviceId::generate();
  const TimeEntry closed{TimeEntryId::generate(), user, device, in_day(300), in_day(400)};
  ASSERT_TRUE(run(s().insert(closed)));
  EXPECT_EQ(*run(s().active_for_user(user)), std::nullopt);
  const TimeEntry earlier{TimeEntryId::generate(), user, device, in_day(100)};
  const TimeEntry later{TimeEntryId::generate(), user, device, in_day(200)};
  const TimeEntry someone_else{TimeEntryId::generate(), UserId::generate(), device, in_day(500)};
  for (const TimeEntry* e : {&later, &earlier, &someone_else}) ASSERT_TRUE(run(s().insert(*e)));
  EXPECT_EQ(*run(s().active_for_user(user)), later);
  EXPECT_EQ(*run(s().completed_total_ms(UserId::generate(), in_day(0), in_day(1000))), 0);
}

// Rows the agent did not write itself: each is read by the rules, or refused with a reason that
// names the column.
TEST_F(Records, StoredRowsAreReadByTheirStorageClassAndForm) {
  const std::string device = DeviceId::generate().to_string();
  const std::string user = UserId::generate().to_string();
  const std::string sid = SessionId::generate().to_string();
  const std::string eid = TimeEntryId::generate().to_string();
  auto device_id = DeviceId::parse(device).value();
  auto user_id = UserId::parse(user).value();
  auto session_id = SessionId::parse(sid).value();
  auto entry_id = TimeEntryId::parse(eid).value();
  auto session_row = [&](std::string id, std::string u, std::string d, std::string created,
                         std::string revoked = "0") {
    return "INSERT INTO sessions VALUES ('" + id + "', '" + u + "', '" + d + "', " + created +
           ", NULL, " + revoked + ");";
  };
  auto entry_row = [&](std::string id, std::string u, std::string d, std::string started,
                       std::string duration) {
    return "INSERT INTO time_entries VALUES ('" + id + "', '" + u + "', '" + d + "', " + started +
           ", NULL, " + duration + ", NULL, NULL, NULL);";
  };
  auto outcome_of = [&](auto&& op) -> std::string {
    auto r = op();
    if (r) return "ok";
    return r.error().to_string();
  };
  const std::string prefix = "dependency 'storage' unavailable: ";
  struct Case {
    std::string row;
    std::function<std::string()> read;
    std::string outcome;
  };
  const Case cases[] = {
      {session_row("not-a-uuid", user, device, "1"),
       [&] { return outcome_of([&] { return run(s().active_for_device(device_id)); }); },
       prefix + "Invalid column type Text at index: 0, name: id"},
      {session_row(sid, "nobody", device, "1"),
       [&] { return outcome_of([&] { return run(s().get(session_id)); }); },
       prefix + "Invalid column type Text at index: 1, name: user_id"},
      {session_row(sid, user, "nowhere", "1"),
       [&] { return outcome_of([&] { return run(s().get(session_id)); }); },
       prefix + "Invalid column type Text at index: 2, name: device_id"},
      {session_row(sid, user, device, "'soon'"),
       [&] { return outcome_of([&] { return run(s().get(session_id)); }); },
       prefix + "Invalid column type Text at index: 3, name: created_at_ms"},
      {session_row(sid, user, device, "9223372036854775807"),
       [&] { return run(s().get(session_id)).value()->created_at.to_rfc3339(); },
       "1970-01-01T00:00:00Z"},
      {session_row(sid, user, device, "1", "2"),
       [&] {
         return std::to_string(run(s().get(session_id)).value()->revoked) +
                (run(s().active_for_device(device_id)).value() ? " active" : " inactive");
       },
       "1 inactive"},
      {session_row(sid, user, device, "1") + session_row(SessionId::generate().to_string(), user,
                                                         DeviceId::generate().to_string(), "2"),
       [&] {
         return std::string(run(s().active_for_device(device_id)).value() ? "found" : "none");
       },
       "found"},
      {"INSERT INTO sessions VALUES ('" + fmt_upper(sid) + "', '" + user + "', '" +
           fmt_upper(device) + "', 1, NULL, 0);",
       [&] {
         return std::string(run(s().get(session_id)).value() ? "found" : "none") +
                (run(s().active_for_device(device_id)).value() ? " found" : " none");
       },
       "none none"},
      {entry_row("not-a-uuid", user, device, "1", "0"),
       [&] { return outcome_of([&] { return run(s().active_for_user(user_id)); }); },
       prefix + "Invalid column type Text at index: 0, name: id"},
      {entry_row(eid, user, "nowhere", "1", "0"),
       [&] { return outcome_of([&] { return run(s().get(entry_id)); }); },
       prefix + "Invalid column type Text at index: 2, name: device_id"},
      {entry_row(eid, user, device, "'soon'", "0"),
       [&] { return outcome_of([&] { return run(s().get(entry_id)); }); },
       prefix + "Invalid column type Text at index: 3, name: started_at_ms"},
      {entry_row(eid, user, device, "1", "X'00'"),
       [&] { return outcome_of([&] { return run(s().get(entry_id)); }); },
       prefix + "Invalid column type Blob at index: 5, name: duration_ms"},
      {entry_row(eid, user, device, "1", "-5"),
       [&] { return std::to_string(run(s().get(entry_id)).value()->duration.secs()); }, "0"},
      {entry_row(eid, user, device, "1", "1234"),
       [&] {
         const auto d = run(s().get(entry_id)).value()->duration;
         return std::to_string(d.secs()) + "." + std::to_string(d.subsec_nanos());
       },
       "1.234000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    exec("DELETE FROM sessions; DELETE FROM time_entries; " + c.row);
    EXPECT_EQ(c.read(), c.outcome);
  }
}

}  // namespace
}  // namespace tq_storage
