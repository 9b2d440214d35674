// The calls of the server's API besides the upload and the token.

#include "tq_core/json/source.hpp"
#include "tq_core/json/writer.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace tq_sync {

namespace {

using tq_core::Result;

template <typename R>
Result<R> read_reply(const std::string& body) {
  auto record = tq_core::json::from_text<R>(body);
  if (!record)
    return std::unexpected(
        OdooHttpTransport::http_error("error decoding response body: " + record.error().message()));
  return std::move(*record);
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

asio::awaitable<OdooHttpTransport::Outcome> OdooHttpTransport::authorised_call(HttpMethod method,
                                                                               std::string target) {
  auto token = co_await this->token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  HttpRequest request;
  request.method = method;
  request.url = url(target);
  request.bearer_token = *token;
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    if (reply->status == 401) forget_token(*token);
    co_return std::unexpected(api_error(reply->status, reply->body));
  }
  co_return std::move(reply->body);
}

asio::awaitable<Result<void>> OdooHttpTransport::register_device() {
  tq_core::json::Object body;
  body.emplace_back("app_version", settings_.app_version);
  body.emplace_back("device_uuid", settings_.device_id.to_string());
  body.emplace_back("name", settings_.device_name);
  body.emplace_back("platform", settings_.platform);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url("/api/v1/devices/register");
  request.json_body = tq_core::json::to_text(tq_core::json::Value(std::move(body)),
                                             tq_core::json::KeyOrder::Sorted);
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error().error));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(api_error(reply->status, reply->body));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<tq_ipc::ProjectSummary>>> OdooHttpTransport::list_projects() {
  std::string target = "/api/v1/projects";
  auto body = co_await authorised_call(HttpMethod::Get, std::move(target));
  if (!body) co_return std::unexpected(std::move(body.error().error));
  auto reply = read_reply<ProjectsResponse>(*body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->projects);
}

asio::awaitable<Result<TodayResponse>> OdooHttpTransport::today_totals(
    std::optional<std::string> zone) {
  std::string target = "/api/v1/time/today";
  if (zone) target += "?tz=" + form_urlencode(*zone);
  auto body = co_await authorised_call(HttpMethod::Get, std::move(target));
  if (!body) co_return std::unexpected(std::move(body.error().error));
  co_return read_reply<TodayResponse>(*body);
}

asio::awaitable<Result<DevicePolicy>> OdooHttpTransport::device_policy() {
  std::string target = "/api/v1/config";
  auto body = co_await authorised_call(HttpMethod::Get, std::move(target));
  if (!body) co_return std::unexpected(std::move(body.error().error));
  co_return read_reply<DevicePolicy>(*body);
}

asio::awaitable<Result<PortalLinkResponse>> OdooHttpTransport::portal_link() {
  std::string target = "/api/v1/portal/link";
  auto body = co_await authorised_call(HttpMethod::Post, std::move(target));
  if (!body) co_return std::unexpected(std::move(body.error().error));
  co_return read_reply<PortalLinkResponse>(*body);
}

}  // namespace tq_sync
