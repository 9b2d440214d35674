// The fake company server as a process, for system tests and drivers that run the agent as a
// program:
//
//   tq-fake-odoo [--tls] [--api-key KEY] [--token-lifetime SECONDS] [--record FILE]
//                [--slow MILLISECONDS] [--flood ENDPOINT:BYTES[:STATUS]] [--hang] [--demo]
//
// --slow makes every endpoint wait before it answers; --flood makes one endpoint (register,
// token, events, config, projects, today or portal-link) answer with a body of BYTES bytes, with
// STATUS when given; --hang starts it accepting connections that are never answered; --demo makes
// it the demo's server (scripts/run --demo): no deduction today, a page at the portal link that
// lists what arrived, and one line on standard error for each accepted upload.
//
// It prints "listening <base url>" (and "ca <file>" with --tls) on standard output and runs until
// its standard input closes. Each line it reads meanwhile is a command: "hang" (accept, never
// answer), "away" (stop listening), "back" (serve again on the same port). It writes each request
// it answered as one JSON line to FILE (method, path, target, headers, body, connection) when
// asked.

#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "tq_core/json/writer.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace {

using tq_fake_odoo::Endpoint;

constexpr std::array<std::pair<std::string_view, Endpoint>, 7> kNames = {{
    {"register", Endpoint::Register},
    {"token", Endpoint::Token},
    {"events", Endpoint::Events},
    {"config", Endpoint::Config},
    {"projects", Endpoint::Projects},
    {"today", Endpoint::Today},
    {"portal-link", Endpoint::PortalLink},
}};

std::string request_line(const tq_fake_odoo::RecordedRequest& r) {
  std::string out;
  tq_core::json::Writer w(out);
  w.begin_object();
  w.key("method");
  w.string(r.method);
  w.key("path");
  w.string(r.path);
  w.key("target");
  w.string(r.target);
  w.key("headers");
  w.begin_array();
  for (const auto& [name, value] : r.headers) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
  w.key("body");
  w.string(r.body);
  w.key("connection");
  w.string(r.connection);
  w.end_object();
  return out;
}

// "events:1073741824" or "events:1073741824:500".
struct Flood {
  Endpoint endpoint;
  std::uint64_t bytes;
  std::optional<int> status;
};
std::optional<Flood> parse_flood(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, colon);
  const std::string rest(text.substr(colon + 1));
  for (const auto& [known, endpoint] : kNames) {
    if (known != name) continue;
    Flood flood{endpoint, std::strtoull(rest.c_str(), nullptr, 10), std::nullopt};
    if (const auto second = rest.find(':'); second != std::string::npos)
      flood.status = std::atoi(rest.c_str() + second + 1);
    return flood;
  }
  return std::nullopt;
}

int usage() {
  std::cerr << "usage: tq-fake-odoo [--tls] [--api-key KEY] [--token-lifetime SECONDS] "
               "[--record FILE] [--slow MILLISECONDS] [--flood ENDPOINT:BYTES[:STATUS]] "
               "[--hang] [--demo]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tq_fake_odoo::FakeOdooOptions options;
  std::uint64_t lifetime = 3600;
  std::string record;
  long slow_ms = 0;
  std::vector<Flood> floods;
  bool hang = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--api-key" && has_value) {
      options.api_key = argv[++i];
    } else if (arg == "--token-lifetime" && has_value) {
      lifetime = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--record" && has_value) {
      record = argv[++i];
    } else if (arg == "--slow" && has_value) {
      slow_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--flood" && has_value) {
      const auto flood = parse_flood(argv[++i]);
      if (!flood) return usage();
      floods.push_back(*flood);
    } else if (arg == "--hang") {
      hang = true;
    } else if (arg == "--demo") {
      options.demo = true;
      options.on_upload = [](const std::string& line) {
        std::cerr << "demo server: " << line << std::endl;
      };
    } else {
      return usage();
    }
  }

  try {
    tq_fake_odoo::FakeOdooServer server(options);
    server.set_token_lifetime(lifetime);
    for (const auto& [name, endpoint] : kNames) {
      tq_fake_odoo::Behaviour behaviour{.delay = std::chrono::milliseconds(slow_ms)};
      for (const auto& flood : floods) {
        if (flood.endpoint != endpoint) continue;
        behaviour.flood_bytes = flood.bytes;
        behaviour.status = flood.status;
        behaviour.content_type = "text/plain";
      }
      if (behaviour.delay.count() > 0 || behaviour.flood_bytes) server.set(endpoint, behaviour);
    }
    if (hang) server.hang();
    std::cout << "listening " << server.base_url() << "\n";
    if (options.tls) std::cout << "ca " << server.ca_file().string() << "\n";
    std::cout.flush();

    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "hang")
        server.hang();
      else if (command == "away")
        server.go_away();
      else if (command == "back")
        server.come_back();
      else if (!command.empty())
        std::cerr << "tq-fake-odoo: unknown command \"" << command << "\"\n";
    }
    server.stop();
    if (!record.empty()) {
      std::ofstream out(record, std::ios::trunc);
      for (const auto& r : server.requests()) out << request_line(r) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "tq-fake-odoo: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
