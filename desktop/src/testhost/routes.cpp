#include "testhost/routes.hpp"

#include <array>
#include <cstddef>
#include <future>
#include <utility>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "tq_core/json/record.hpp"
#include "tq_core/random.hpp"

namespace tolvenar_desktop::testhost {
namespace {

namespace json = tq_core::json;

void reply_json(httplib::Response& res, const json::Value& value) {
  res.set_content(json::to_text(value), "application/json");
}

// Compares every byte whatever the first difference, so the answer's timing tells nothing about
// how much of a guess was right.
bool same_token(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return difference == 0;
}

// Answers 403 and false unless the request carries the run's token.
bool admitted(const httplib::Request& req, httplib::Response& res, const std::string& token) {
  if (!token.empty() && same_token(req.get_header_value(std::string(TOKEN_HEADER)), token))
    return true;
  res.status = 403;
  res.set_content("this run's token is missing or wrong", "text/plain");
  return false;
}

// Answered with the envelope and HTTP 200 either way.
void handle_invoke(Shell& shell, const std::string& own_origin, const httplib::Request& req,
                   httplib::Response& res) {
  auto invocation = read_invocation(req.body);
  if (!invocation) {
    res.status = 400;
    res.set_content("expected {\"cmd\": <name>, \"args\": {...}}", "text/plain");
    return;
  }
  // A page of any other origin is not the embedded page.
  const auto origin = !req.has_header("Origin") || req.get_header_value("Origin") == own_origin
                          ? permissions::Origin::Local
                          : permissions::Origin::Remote;
  std::promise<commands::Result> answer;
  auto answered = answer.get_future();
  shell.invoke(invocation->command, std::move(invocation->args), context::MAIN_WINDOW.label, origin,
               [&answer](commands::Result result) { answer.set_value(std::move(result)); });
  reply_json(res, answer_envelope(answered.get()));
}

void handle_asset(const httplib::Request& req, httplib::Response& res) {
  auto served = assets::serve(assets::embedded(), req.path, context::CONTENT_SECURITY_POLICY);
  if (!served) {
    res.status = 404;
    res.set_content(served.error(), "text/plain");
    return;
  }
  if (served->csp) res.set_header("Content-Security-Policy", *served->csp);
  res.set_content(std::move(served->bytes), served->content_type);
}

}  // namespace

std::string make_run_token() {
  std::array<std::byte, 32> bytes{};
  if (!tq_core::fill_os_random(bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const std::byte byte : bytes) {
    const auto value = std::to_integer<unsigned>(byte);
    token += kDigits[value >> 4];
    token += kDigits[value & 0xF];
  }
  return token;
}

std::string listening_line(int port, std::string_view token) {
  return "listening http://127.0.0.1:" + std::to_string(port) + "/#" + std::string(TOKEN_FRAGMENT) +
         std::string(token);
}

void add_routes(httplib::Server& server, Shell& shell, RecordingApp& app, std::string own_origin,
                std::string token) {
  server.Post("/__invoke", [&shell, own_origin = std::move(own_origin), token](
                               const httplib::Request& req, httplib::Response& res) {
    if (admitted(req, res, token)) handle_invoke(shell, own_origin, req, res);
  });
  server.Get("/__recorded", [&app, token](const httplib::Request& req, httplib::Response& res) {
    if (admitted(req, res, token)) reply_json(res, app.recorded());
  });
  server.Get(".*", handle_asset);
}

}  // namespace tolvenar_desktop::testhost
