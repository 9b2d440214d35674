#include "tq_sync/odoo_transport.hpp"

#include <limits>

#include "tq_core/json/writer.hpp"
#include "tq_core/text.hpp"
#include "tq_sync/server_event.hpp"

namespace tq_sync {

namespace {

using tq_core::DomainError;
using tq_core::Result;

// The longest prefix of valid UTF-8 text that fits in `limit` bytes.
std::string cut_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A header value may not hold line breaks or other control characters: a token that does could
// add headers of its own to the request.
bool valid_header_value(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::chrono::steady_clock::time_point expiry_after(std::uint64_t expires_in) {
  const auto now = std::chrono::steady_clock::now();
  if (expires_in < 30) return now;
  // A lifetime beyond what the clock can add is as good as for ever.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const std::uint64_t lifetime = expires_in - 30;
  if (lifetime >= static_cast<std::uint64_t>(room.count()))
    return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(lifetime));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

OdooHttpTransport::OdooHttpTransport(OdooSettings settings, std::shared_ptr<HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

std::string OdooHttpTransport::url(std::string_view path) const {
  std::string_view base = settings_.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::optional<tq_ipc::ActiveProject> OdooHttpTransport::active_project() const {
  std::shared_lock guard(project_lock_);
  return active_project_;
}

void OdooHttpTransport::set_active_project(std::optional<tq_ipc::ActiveProject> project) {
  std::unique_lock guard(project_lock_);
  active_project_ = project;
}

DomainError OdooHttpTransport::http_error(std::string client_text) {
  return DomainError::dependency_unavailable(kDependency, std::move(client_text));
}

DeliveryFailure OdooHttpTransport::exchange_failure(HttpError error) {
  FailureScope scope = FailureScope::Entry;
  if (error.kind == HttpError::Kind::Unreachable) scope = FailureScope::Unreachable;
  if (error.kind == HttpError::Kind::ConnectionLost) scope = FailureScope::Connection;
  return DeliveryFailure(http_error(std::move(error.text)), scope);
}

DomainError OdooHttpTransport::api_error(std::uint16_t status, std::string_view body) {
  std::string message;
  if (auto parsed = tq_core::json::from_text<ApiErrorBody>(body))
    message = std::move(parsed->error.message);
  else
    message = tq_core::text::to_valid_utf8(body);
  return DomainError::dependency_unavailable(
      kDependency,
      "HTTP " + std::to_string(status) + ": " + cut_text(std::move(message), kMaxErrorText));
}

void OdooHttpTransport::on_recovery(std::function<void()> listener) {
  std::lock_guard guard(recovery_lock_);
  on_recovery_ = std::move(listener);
}

asio::awaitable<std::expected<HttpResponse, DeliveryFailure>> OdooHttpTransport::exchange(
    HttpRequest request) {
  auto reply = co_await client_->send(std::move(request));
  if (!reply) {
    if (reply.error().connection_failed()) connection_failed_.store(true);
    co_return std::unexpected(exchange_failure(std::move(reply.error())));
  }
  if (is_success(reply->status) && connection_failed_.exchange(false)) {
    std::function<void()> listener;
    {
      std::lock_guard guard(recovery_lock_);
      listener = on_recovery_;
    }
    if (listener) listener();
  }
  co_return std::move(*reply);
}

void OdooHttpTransport::forget_token(const std::string& token) {
  std::lock_guard guard(token_lock_);
  if (token_cache_ && token_cache_->token == token) token_cache_.reset();
}

asio::awaitable<Result<std::string>> OdooHttpTransport::access_token() {
  auto fetched = co_await token();
  if (!fetched) co_return std::unexpected(std::move(fetched.error().error));
  co_return std::move(*fetched);
}

asio::awaitable<OdooHttpTransport::Outcome> OdooHttpTransport::token() {
  {
    std::lock_guard guard(token_lock_);
    if (token_cache_ && std::chrono::steady_clock::now() < token_cache_->expires_at)
      co_return token_cache_->token;
  }

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url("/api/v1/auth/token");
  std::string body = R"({"api_key":)";
  tq_core::json::append_string(body, settings_.api_key);
  body += '}';
  request.json_body = std::move(body);
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) co_return std::unexpected(api_error(reply->status, reply->body));

  auto token = tq_core::json::from_text<TokenResponse>(reply->body);
  if (!token)
    co_return std::unexpected(
        http_error("error decoding response body: " + token.error().message()));
  if (!valid_header_value(token->access_token))
    co_return std::unexpected(
        http_error("the access token from the server holds characters a header cannot carry"));

  const auto expires_at = expiry_after(token->expires_in);
  {
    std::lock_guard guard(token_lock_);
    token_cache_ = CachedToken{token->access_token, expires_at};
  }
  co_return std::move(token->access_token);
}

asio::awaitable<Result<void>> OdooHttpTransport::health_check() {
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return Result<void>{};
}

Result<tq_core::json::Value> OdooHttpTransport::to_server_event(
    const tq_core::EventEnvelope& envelope) const {
  const auto kind = envelope.kind();
  const bool own_project =
      kind == tq_core::EventKind::TimerStarted || kind == tq_core::EventKind::TimerStopped;
  return tq_sync::to_server_event(envelope, own_project ? std::nullopt : active_project());
}

asio::awaitable<DeliveryResult> OdooHttpTransport::deliver(SyncPayload payload) {
  if (payload.content_type != kContentTypeZstd)
    co_return std::unexpected(DomainError::serialization(
        "OdooHttpTransport cannot decode content_type " + payload.content_type +
        " -- only unencrypted zstd payloads are supported"));
  auto json = zstd_decompress(payload.body);
  if (!json)
    co_return std::unexpected(
        DomainError::serialization("failed to decompress sync payload: " + json.error()));
  const std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
  auto envelope = tq_core::EventEnvelope::from_json_bytes(text);
  if (!envelope)
    co_return std::unexpected(DomainError::serialization(
        "failed to parse sync payload as an event envelope: " + envelope.error().message()));
  auto event = to_server_event(*envelope);
  if (!event) co_return std::unexpected(std::move(event.error()));

  auto token = co_await this->token();
  if (!token) co_return std::unexpected(std::move(token.error()));

  tq_core::json::Array events;
  events.push_back(std::move(*event));
  tq_core::json::Object body;
  body.emplace_back("events", std::move(events));
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url("/api/v1/events");
  request.bearer_token = *token;
  request.json_body = tq_core::json::to_text(tq_core::json::Value(std::move(body)),
                                             tq_core::json::KeyOrder::Sorted);
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    if (reply->status == 401) forget_token(*token);
    co_return std::unexpected(api_error(reply->status, reply->body));
  }
  auto accepted = tq_core::json::from_text<EventsResponse>(reply->body);
  if (!accepted)
    co_return std::unexpected(
        http_error("error decoding response body: " + accepted.error().message()));
  // A server time that cannot be read is no reason to send the event again.
  const auto server_time = tq_core::Timestamp::parse_rfc3339(accepted->server_time)
                               .value_or(tq_core::Timestamp::unix_epoch());
  co_return DeliveryReceipt{accepted->accepted, server_time};
}

void OdooHttpTransport::shutdown() {
  client_->shutdown();
}

}  // namespace tq_sync
