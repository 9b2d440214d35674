#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/json/value.hpp"
#include "tq_ipc/responses.hpp"
#include "tq_sync/http_client.hpp"
#include "tq_sync/server_records.hpp"
#include "tq_sync/transport.hpp"

namespace tq_sync {

// What the transport needs to know of the server and of this device; fixed for the life of the
// process (changed settings take effect at the next start).
struct OdooSettings {
  std::string base_url;  // http:// or https://; trailing "/" are ignored
  std::string api_key;   // sent only in the token request
  std::string device_name;
  std::string platform;
  std::string app_version;
  tq_core::DeviceId device_id;
};

// The agent's one handle on the company's Odoo server: the sync transport that posts each
// outbox entry as one server event, the holder of the access token and of the project the user
// chose, and the other calls of the server's API. Shared by the sync runs, the request
// dispatcher and the background tasks; every operation may run at the same time as the others.
//
// Every failure is DependencyUnavailable with the dependency "odoo sync transport": the HTTP
// client's text, or "HTTP {status}: {message}" for a reply outside 200 to 299 (the message of the
// server's error object, else its body, cut to 64 KiB). Nothing here retries or logs.
//
// The transport notices when the server answers again after a connection failure (an exchange
// that could not connect or broke off, then one with a 2xx reply, whichever call made it) and
// then calls the recovery listener, so that the outbox does not wait for the next scheduled sync.
class OdooHttpTransport final : public SyncTransport {
 public:
  static constexpr tq_core::StaticText kDependency = "odoo sync transport";
  // How much of an error body goes into a message.
  static constexpr std::size_t kMaxErrorText = 64 * 1024;

  // Does no I/O.
  OdooHttpTransport(OdooSettings settings, std::shared_ptr<HttpClient> client);

  // The base URL without its trailing "/" followed by `path` (which begins with "/").
  std::string url(std::string_view path) const;

  std::optional<tq_ipc::ActiveProject> active_project() const;
  void set_active_project(std::optional<tq_ipc::ActiveProject> project);

  // Succeeds exactly when a token can be had (fetched, or cached and still valid).
  asio::awaitable<tq_core::Result<void>> health_check() override;
  // Posts the payload's envelope as {"events":[E]}. Only unsealed payloads can be read.
  // A failed delivery says whether the connection failed (Connection, Unreachable) or the entry.
  asio::awaitable<DeliveryResult> deliver(SyncPayload payload) override;

  // The bearer token: the cached one until 30 s before it expires, else a new one from the
  // server. A token the server refuses (401) is dropped at once.
  asio::awaitable<tq_core::Result<std::string>> access_token();

  // The server's event form of one envelope; every event but a timer start or stop carries the
  // project chosen at this moment.
  tq_core::Result<tq_core::json::Value> to_server_event(
      const tq_core::EventEnvelope& envelope) const;

  // The calls of the server's API besides the upload. All but the registration carry the token
  // and send nothing when no token can be had.
  asio::awaitable<tq_core::Result<void>> register_device();
  asio::awaitable<tq_core::Result<std::vector<tq_ipc::ProjectSummary>>> list_projects();
  // `zone`: an IANA time-zone name sent as the query "tz"; none sends no query.
  asio::awaitable<tq_core::Result<TodayResponse>> today_totals(std::optional<std::string> zone);
  asio::awaitable<tq_core::Result<DevicePolicy>> device_policy();
  asio::awaitable<tq_core::Result<PortalLinkResponse>> portal_link();

  // Abandons requests in flight and refuses new ones: for the agent's stop.
  void shutdown();

  // Called (on the thread of the call that saw it) each time a 2xx reply arrives after a
  // connection failure. Replaces an earlier listener; may be set while calls are running.
  void on_recovery(std::function<void()> listener);

  static tq_core::DomainError http_error(std::string client_text);
  // The failure of an exchange, with what it means for the calls behind it.
  static DeliveryFailure exchange_failure(HttpError error);
  // `body` as received; the server's error object's message when it is one, else the body as
  // text (invalid UTF-8 replaced).
  static tq_core::DomainError api_error(std::uint16_t status, std::string_view body);

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };
  using Outcome = std::expected<std::string, DeliveryFailure>;

  // One exchange through the client, noting whether the server could be reached.
  asio::awaitable<std::expected<HttpResponse, DeliveryFailure>> exchange(HttpRequest request);
  // access_token, keeping how a failure bears on the calls behind it.
  asio::awaitable<Outcome> token();
  // One request carrying the token; the reply's body when its status is 2xx.
  asio::awaitable<Outcome> authorised_call(HttpMethod method, std::string target);
  void forget_token(const std::string& token);

  OdooSettings settings_;
  std::shared_ptr<HttpClient> client_;
  mutable std::mutex token_lock_;  // held only to look at or replace the cache, never across I/O
  std::optional<CachedToken> token_cache_;
  mutable std::shared_mutex project_lock_;
  std::optional<tq_ipc::ActiveProject> active_project_;
  std::atomic<bool> connection_failed_{false};
  std::mutex recovery_lock_;  // held only to copy or replace the listener
  std::function<void()> on_recovery_;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace tq_sync
