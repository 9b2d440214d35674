#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tq_sync {

// Every exchange is bounded, so that a server that accepts a connection and never answers can
// hold neither a sync run nor a request of the desktop.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, connecting included.
  std::chrono::milliseconds request_timeout{60'000};
};

struct HttpClientOptions {
  HttpLimits limits;
  // A PEM file of trust anchors that replaces the system's certificate store. Empty in the agent;
  // tests name the throwaway authority of their fake server here. Verification of the peer and
  // of its host name cannot be switched off.
  std::string ca_file;
};

enum class HttpMethod : std::uint8_t { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as "Authorization: Bearer <token>"; the caller has checked that it is a valid header
  // value. Never logged.
  std::optional<std::string> bearer_token;
  // Sent with "Content-Type: application/json". A POST without one sends an empty body.
  std::optional<std::string> json_body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // the raw bytes as received
};

// The HTTP/1.1 client of the server transport, on libcurl. Only http and https are spoken;
// TLS is always verified; proxies come from the environment (http_proxy, https_proxy, no_proxy,
// ...) and nowhere else; redirects are not followed (a 3xx is an answer like any other).
// Connections are kept alive: each exchange borrows an idle handle (with the connections it
// holds open) and gives it back, so calls made one after another reuse one connection, and calls
// made at the same time each get their own.
//
// Safe to share between tasks. Exchanges run on the blocking executor given at construction.
class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor blocking, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. A reply of any status is a response; the error is the client's own text for a
  // failed exchange (connection, TLS, time limit, a request that cannot be built, shut down).
  asio::awaitable<std::expected<HttpResponse, std::string>> send(HttpRequest request);

  // Makes exchanges in flight give up (within about a second: transfers look at the flag on
  // libcurl's progress calls) and refuses new ones. For the agent's stop. Idempotent.
  void shutdown();
  bool is_shut_down() const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tq_sync
