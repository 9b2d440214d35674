#include "arrivals.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>
#include <variant>

#include "tq_core/events_json.hpp"
#include "tq_core/json/record.hpp"
#include "tq_core/json/source.hpp"
#include "tq_core/text.hpp"

namespace tq_fake_odoo {

namespace {

using tq_core::Timestamp;
using tq_core::WallDuration;
using tq_core::json::Value;

// A long demo gathers thousands of activity windows and a screenshot every ten minutes; the page
// reloads every few seconds, so it shows the newest of them only.
constexpr std::size_t kMostActivityRows = 100;
constexpr std::size_t kMostScreenshots = 12;
constexpr int kReloadSeconds = 5;

// The upload names its own kinds; on a terminal a control character in them could move the
// cursor or change colours, so each becomes '?'.
std::string printable(std::string_view text) {
  std::string out = tq_core::text::to_valid_utf8(text.substr(0, 80));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : tq_core::text::to_valid_utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// On this machine's clock, as the person at it reads the time.
std::string clock_text(Timestamp at) {
  const auto secs = static_cast<std::time_t>(at.unix_seconds());
  std::tm local{};
#if defined(_WIN32)
  if (localtime_s(&local, &secs) != 0) return "??:??:??";
#else
  if (!localtime_r(&secs, &local)) return "??:??:??";
#endif
  char out[16];
  return std::strftime(out, sizeof out, "%H:%M:%S", &local) ? std::string(out) : "??:??:??";
}

std::string clock_text(const std::optional<Timestamp>& at) {
  return at ? clock_text(*at) : "—";
}

std::string duration_text(WallDuration d) {
  const std::uint64_t s = d.secs();
  char out[32];
  std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60),
                static_cast<unsigned long long>(s % 60));
  return out;
}

// The event's type, and for an observation the kind of reading it carries.
std::string kind_label(const ArrivedEvent& arrived) {
  std::string label = printable(arrived.event_type);
  if (!arrived.event) return label;
  if (const auto* recorded = std::get_if<tq_core::events::ObservationRecorded>(&*arrived.event)) {
    const auto& tags = tq_core::json::Describe<tq_core::ObservationPayload>::tags;
    label += " (";
    label += tags[recorded->observation.payload.index()];
    label += ")";
  }
  return label;
}

// Names of the server's projects and tasks by id.
struct Names {
  std::map<std::int64_t, std::string> projects;
  std::map<std::int64_t, std::string> tasks;

  static std::optional<std::int64_t> id_of(const Value& item) {
    const Value* id = item.find("id");
    if (!id) return std::nullopt;
    if (const auto* u = id->as_unsigned()) return static_cast<std::int64_t>(*u);
    if (const auto* i = id->as_signed()) return *i;
    return std::nullopt;
  }

  explicit Names(const Value& list) {
    const Value* items = list.find("projects");
    if (!items || !items->as_array()) return;
    for (const Value& project : *items->as_array()) {
      const Value* name = project.find("name");
      const auto id = id_of(project);
      if (id && name && name->as_string()) projects[*id] = *name->as_string();
      const Value* tasks_of = project.find("tasks");
      if (!tasks_of || !tasks_of->as_array()) continue;
      for (const Value& task : *tasks_of->as_array()) {
        const Value* task_name = task.find("name");
        const auto task_id = id_of(task);
        if (task_id && task_name && task_name->as_string())
          tasks[*task_id] = *task_name->as_string();
      }
    }
  }

  static std::string lookup(const std::map<std::int64_t, std::string>& names,
                            const std::optional<std::int64_t>& id) {
    if (!id) return "—";
    const auto found = names.find(*id);
    return found != names.end() ? found->second : "#" + std::to_string(*id);
  }
};

struct TimeEntry {
  std::optional<Timestamp> started;
  std::optional<Timestamp> ended;
  std::optional<Timestamp> first_seen;
  std::optional<std::int64_t> project;
  std::optional<std::int64_t> task;
  std::optional<WallDuration> tracked;
  std::string state = "running";
};

struct Reading {
  Timestamp at;
  const tq_core::ObservationPayload* payload;
};

bool newest_first(const Reading& a, const Reading& b) {
  return a.at > b.at;
}

void entries_section(std::string& out, const std::vector<ArrivedEvent>& events,
                     const Names& names) {
  std::map<std::string, TimeEntry> entries;
  const auto entry_of = [&](const tq_core::TimeEntryId& id,
                            const ArrivedEvent& arrived) -> TimeEntry& {
    TimeEntry& entry = entries[id.to_string()];
    if (!entry.first_seen) entry.first_seen = arrived.at;
    return entry;
  };
  for (const ArrivedEvent& arrived : events) {
    if (!arrived.event) continue;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, tq_core::events::TimerStarted>) {
            TimeEntry& entry = entry_of(e.time_entry_id, arrived);
            entry.started = arrived.at;
            entry.project = e.project_id;
            entry.task = e.task_id;
          } else if constexpr (std::is_same_v<E, tq_core::events::TimerPaused>) {
            TimeEntry& entry = entry_of(e.time_entry_id, arrived);
            entry.tracked = e.elapsed;
            entry.state = "paused";
          } else if constexpr (std::is_same_v<E, tq_core::events::TimerResumed>) {
            entry_of(e.time_entry_id, arrived).state = "running";
          } else if constexpr (std::is_same_v<E, tq_core::events::TimerStopped>) {
            TimeEntry& entry = entry_of(e.time_entry_id, arrived);
            entry.tracked = e.total_elapsed;
            entry.ended = arrived.at;
            if (e.project_id) entry.project = e.project_id;
            if (e.task_id) entry.task = e.task_id;
            entry.state = "stopped";
          }
        },
        *arrived.event);
  }
  std::vector<const TimeEntry*> order;
  for (const auto& [id, entry] : entries) order.push_back(&entry);
  std::ranges::stable_sort(order, [](const TimeEntry* a, const TimeEntry* b) {
    return a->started.value_or(a->first_seen.value_or(Timestamp())) >
           b->started.value_or(b->first_seen.value_or(Timestamp()));
  });

  out += "<h2>Time entries</h2>\n";
  if (order.empty()) {
    out += "<p class=\"none\">None yet: choose a project and press Start.</p>\n";
    return;
  }
  out +=
      "<table><tr><th>Started</th><th>Ended</th><th>Project</th><th>Task</th><th>Tracked</th>"
      "<th>State</th></tr>\n";
  for (const TimeEntry* entry : order) {
    out += "<tr class=\"entry\"><td>" + clock_text(entry->started) + "</td><td>" +
           clock_text(entry->ended) + "</td><td>" +
           escaped(Names::lookup(names.projects, entry->project)) + "</td><td>" +
           escaped(Names::lookup(names.tasks, entry->task)) + "</td><td>" +
           (entry->tracked ? duration_text(*entry->tracked) : "—") + "</td><td>" + entry->state +
           "</td></tr>\n";
  }
  out += "</table>\n";
}

void activity_section(std::string& out, const std::vector<Reading>& readings) {
  std::vector<Reading> windows;  // the foreground readings, oldest first
  std::vector<Reading> levels;
  for (const Reading& r : readings) {
    if (std::holds_alternative<tq_core::ActiveWindow>(*r.payload)) windows.push_back(r);
    if (std::holds_alternative<tq_core::ActivityLevel>(*r.payload)) levels.push_back(r);
  }
  std::ranges::stable_sort(windows, [](const Reading& a, const Reading& b) { return a.at < b.at; });
  std::ranges::stable_sort(levels, newest_first);

  out += "<h2>Activity windows</h2>\n";
  if (levels.empty()) {
    out += "<p class=\"none\">None yet: one arrives every half minute while tracking runs.</p>\n";
    return;
  }
  out += "<table><tr><th>At</th><th>Level</th><th>Foreground app</th><th>Window title</th></tr>\n";
  for (std::size_t i = 0; i < levels.size() && i < kMostActivityRows; ++i) {
    const auto& level = std::get<tq_core::ActivityLevel>(*levels[i].payload);
    // The foreground window last seen at or before the end of this window.
    const auto after = std::ranges::upper_bound(windows, levels[i].at, {}, &Reading::at);
    const tq_core::ActiveWindow* window =
        after == windows.begin() ? nullptr
                                 : &std::get<tq_core::ActiveWindow>(*std::prev(after)->payload);
    const auto engagement =
        tq_core::json::Describe<tq_core::Engagement>::names[static_cast<std::size_t>(
            level.engagement)];
    out += "<tr class=\"activity\"><td>" + clock_text(levels[i].at) + "</td><td>" +
           std::to_string(level.score_percent) + " % (" + std::string(engagement) + ")</td><td>" +
           (window ? escaped(window->application) : "—") + "</td><td>" +
           (window && window->window_title ? escaped(*window->window_title) : "—") + "</td></tr>\n";
  }
  out += "</table>\n";
  if (levels.size() > kMostActivityRows)
    out += "<p>… and " + std::to_string(levels.size() - kMostActivityRows) + " earlier.</p>\n";
}

bool is_base64(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

void screenshot_section(std::string& out, std::vector<Reading> readings) {
  std::erase_if(readings, [](const Reading& r) {
    return !std::holds_alternative<tq_core::Screenshot>(*r.payload);
  });
  std::ranges::stable_sort(readings, newest_first);

  out += "<h2>Screenshots</h2>\n";
  if (readings.empty()) {
    out += "<p class=\"none\">None yet: one is taken for every ten minutes of tracked time.</p>\n";
    return;
  }
  out += "<div class=\"shots\">\n";
  for (std::size_t i = 0; i < readings.size() && i < kMostScreenshots; ++i) {
    const auto& shot = std::get<tq_core::Screenshot>(*readings[i].payload);
    const std::string caption = clock_text(readings[i].at) + ", " + std::to_string(shot.width) +
                                "×" + std::to_string(shot.height) +
                                (shot.blurred ? ", blurred" : "");
    out += "<figure class=\"screenshot\">";
    if (is_base64(shot.image_base64))
      out += "<img alt=\"Screenshot at " + caption + "\" src=\"data:image/jpeg;base64," +
             shot.image_base64 + "\">";
    else
      out += "<p>(not an image)</p>";
    out += "<figcaption>" + caption + "</figcaption></figure>\n";
  }
  out += "</div>\n";
  if (readings.size() > kMostScreenshots)
    out += "<p>… and " + std::to_string(readings.size() - kMostScreenshots) + " earlier.</p>\n";
}

}  // namespace

std::vector<ArrivedEvent> read_upload(std::string_view body) {
  std::vector<ArrivedEvent> out;
  auto parsed = tq_core::json::parse(body);
  const Value* events = parsed ? parsed->find("events") : nullptr;
  if (!events || !events->as_array()) return out;
  for (const Value& item : *events->as_array()) {
    ArrivedEvent arrived;
    if (const Value* type = item.find("event_type"); type && type->as_string())
      arrived.event_type = *type->as_string();
    else
      arrived.event_type = "(no type)";
    if (const Value* at = item.find("event_timestamp"); at && at->as_string()) {
      if (auto time = Timestamp::parse_rfc3339(*at->as_string())) arrived.at = *time;
    }
    if (const Value* payload = item.find("payload")) {
      if (auto event = tq_core::json::from_value<tq_core::DomainEvent>(*payload))
        arrived.event = std::move(*event);
    }
    out.push_back(std::move(arrived));
  }
  return out;
}

std::string upload_line(Timestamp received, const std::vector<ArrivedEvent>& events) {
  std::vector<std::pair<std::string, std::size_t>> kinds;  // in the order they first came
  for (const ArrivedEvent& arrived : events) {
    std::string label = kind_label(arrived);
    const auto known = std::ranges::find(kinds, label, &std::pair<std::string, std::size_t>::first);
    if (known != kinds.end())
      ++known->second;
    else
      kinds.emplace_back(std::move(label), 1);
  }
  std::string out = clock_text(received) + " accepted " + std::to_string(events.size()) +
                    (events.size() == 1 ? " event" : " events");
  for (std::size_t i = 0; i < kinds.size(); ++i)
    out += (i == 0 ? ": " : ", ") + std::to_string(kinds[i].second) + " " + kinds[i].first;
  return out;
}

std::string arrivals_page(const std::vector<ArrivedEvent>& events, std::size_t uploads,
                          const Value& projects) {
  std::vector<Reading> readings;
  for (const ArrivedEvent& arrived : events) {
    if (!arrived.event) continue;
    if (const auto* recorded = std::get_if<tq_core::events::ObservationRecorded>(&*arrived.event))
      readings.push_back({recorded->observation.occurred_at, &recorded->observation.payload});
  }

  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(kReloadSeconds) +
      "\">"
      "<title>Demo company server: what arrived</title>\n<style>"
      "body{font:15px/1.4 sans-serif;margin:24px;color:#1d2430;background:#fff}"
      "h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
      "table{border-collapse:collapse}th,td{text-align:left;padding:4px 12px 4px 0;"
      "border-bottom:1px solid #dde2ea;vertical-align:top}th{color:#5a6475;font-weight:600}"
      ".none{color:#5a6475}.shots{display:flex;flex-wrap:wrap;gap:12px}"
      "figure{margin:0}img{width:240px;border:1px solid #c8ceda;display:block}"
      "figcaption{font-size:13px;color:#5a6475}"
      "</style></head><body>\n<h1>What arrived at the demo company server</h1>\n<p>" +
      std::to_string(uploads) + (uploads == 1 ? " upload" : " uploads") + " accepted, " +
      std::to_string(events.size()) + (events.size() == 1 ? " event" : " events") +
      ", newest first. This page reloads itself every " + std::to_string(kReloadSeconds) +
      " seconds.</p>\n";
  entries_section(out, events, Names(projects));
  activity_section(out, readings);
  screenshot_section(out, readings);
  out += "</body></html>\n";
  return out;
}

}  // namespace tq_fake_odoo
