#pragma once

// What the demo's company server makes of the uploads it accepted, for the person watching: one
// line per upload for the terminal, and a page that lists what arrived. Everything here comes
// from the uploads, which is outside input: it is read with the agent's own record forms and
// escaped wherever it lands in the page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq_core/events.hpp"
#include "tq_core/json/value.hpp"
#include "tq_core/time.hpp"

namespace tq_fake_odoo {

struct ArrivedEvent {
  std::string event_type;                     // as the upload names it
  std::optional<tq_core::Timestamp> at;       // its "event_timestamp", when that reads
  std::optional<tq_core::DomainEvent> event;  // its payload, when it is an event of the agent's
};

// The events of an upload body ({"events": [...]}); an event whose payload does not read keeps
// its type alone.
std::vector<ArrivedEvent> read_upload(std::string_view body);

// "14:03:27 accepted 2 events: 1 observation_recorded (activity_level), 1 timer_started", the time
// on this machine's clock.
std::string upload_line(tq_core::Timestamp received, const std::vector<ArrivedEvent>& events);

// The page of everything accepted so far: time entries, activity windows (with the foreground
// window seen last before each), screenshots, newest first; it reloads itself. `projects` is the
// server's project list ({"projects": [{id, name, tasks: [{id, name}]}]}), for the names.
std::string arrivals_page(const std::vector<ArrivedEvent>& events, std::size_t uploads,
                          const tq_core::json::Value& projects);

// The policy the page is served with: no script, images only from the page itself.
inline constexpr std::string_view kArrivalsPagePolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'";

}  // namespace tq_fake_odoo
