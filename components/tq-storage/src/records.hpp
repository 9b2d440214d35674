#pragma once

#include <cstdint>
#include <optional>

#include <tq_core/error.hpp>
#include <tq_core/ids.hpp>
#include <tq_core/model.hpp>
#include <tq_core/time.hpp>
#include <tq_storage/sqlite.hpp>

// The blocking steps of the user, session and time-entry repositories: each runs one statement on
// the locked connection and maps its outcome. The awaiting side lives in storage.cpp.
namespace tq_storage {

namespace users {
tq_core::Result<void> upsert(sqlite::Connection& db, const tq_core::User& user);
tq_core::Result<std::optional<tq_core::User>> get(sqlite::Connection& db, tq_core::UserId id);
}  // namespace users

namespace sessions {
tq_core::Result<void> insert(sqlite::Connection& db, const tq_core::Session& session);
tq_core::Result<std::optional<tq_core::Session>> get(sqlite::Connection& db, tq_core::SessionId id);
tq_core::Result<std::optional<tq_core::Session>> active_for_device(sqlite::Connection& db,
                                                                   tq_core::DeviceId device);
tq_core::Result<void> revoke(sqlite::Connection& db, tq_core::SessionId id);
}  // namespace sessions

namespace time_entries {
tq_core::Result<void> insert(sqlite::Connection& db, const tq_core::TimeEntry& entry);
tq_core::Result<void> update(sqlite::Connection& db, const tq_core::TimeEntry& entry);
tq_core::Result<bool> record_duration(sqlite::Connection& db, tq_core::TimeEntryId id,
                                      tq_core::WallDuration duration);
tq_core::Result<std::optional<tq_core::TimeEntry>> get(sqlite::Connection& db,
                                                       tq_core::TimeEntryId id);
tq_core::Result<std::optional<tq_core::TimeEntry>> active_for_user(sqlite::Connection& db,
                                                                   tq_core::UserId user);
tq_core::Result<std::int64_t> completed_total_ms(sqlite::Connection& db, tq_core::UserId user,
                                                 std::int64_t from_ms, std::int64_t to_ms);
}  // namespace time_entries

}  // namespace tq_storage
