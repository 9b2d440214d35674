#pragma once

#include <optional>
#include <string_view>

#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/json/value.hpp"
#include "tq_ipc/responses.hpp"

namespace tq_sync {

// The server's snake-case name of an event kind ("timer_started", ...).
std::string_view server_event_type(tq_core::EventKind kind);

// One envelope in the server's event form: "event_type", "event_timestamp" (UTC, "+00:00"),
// "schema_version", "metadata" (the two ids and the project) and "payload" (the event's own JSON
// form). The project of a timer start or stop is the event's own; every other event carries
// `chosen`, the project chosen at the moment of mapping. The envelope's device id is left out.
// Write the value with json::KeyOrder::Sorted: the server expects every object's members in
// ascending byte order.
tq_core::Result<tq_core::json::Value> to_server_event(
    const tq_core::EventEnvelope& envelope, const std::optional<tq_ipc::ActiveProject>& chosen);

}  // namespace tq_sync
