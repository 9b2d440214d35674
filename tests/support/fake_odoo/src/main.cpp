// The fake company server as a process, for system tests that run the agent as a program:
//
//   tq-fake-odoo [--tls] [--api-key KEY] [--token-lifetime SECONDS] [--record FILE]
//
// It prints "listening <base url>" (and "ca <file>" with --tls) on standard output, writes each
// request it answered as one JSON line to FILE (method, path, target, headers, body,
// connection) when asked, and runs until its standard input closes.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tq_core/json/writer.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace {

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

int usage() {
  std::cerr << "usage: tq-fake-odoo [--tls] [--api-key KEY] [--token-lifetime SECONDS] "
               "[--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tq_fake_odoo::FakeOdooOptions options;
  std::uint64_t lifetime = 3600;
  std::string record;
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
    } else {
      return usage();
    }
  }

  try {
    tq_fake_odoo::FakeOdooServer server(options);
    server.set_token_lifetime(lifetime);
    std::cout << "listening " << server.base_url() << "\n";
    if (options.tls) std::cout << "ca " << server.ca_file().string() << "\n";
    std::cout.flush();

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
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
