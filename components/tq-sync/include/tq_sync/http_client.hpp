#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tq_sync {

// Every exchange is bounded, so that a server that accepts a connection and never answers can
// hold neither a sync run nor a request of the desktop, and a server that sends without end
// cannot fill the agent's memory.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, connecting included.
  std::chrono::milliseconds request_timeout{60'000};
  // The most of a reply body that is read for a status from 200 to 299 (the records the agent
  // reads) and for any other status (an error text); past it the exchange fails.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::size_t max_error_body_bytes = 64 * 1024;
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

// A failed exchange: the client's own text (the URL in it without user information) and how far
// the exchange got, which tells a caller whether trying the next request now is worth it.
struct HttpError {
  enum class Kind : std::uint8_t {
    // No connection could be made (name not resolved, refused, time-out while connecting or in
    // the TLS handshake): nothing of the request reached the server.
    Unreachable,
    // The connection failed once the request was on its way (reset, closed without a reply, the
    // exchange's time limit): the server may or may not have taken the request.
    ConnectionLost,
    // Anything else: a request that cannot be built, a certificate that does not verify, a reply
    // body past its limit, the client shut down.
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;

  bool connection_failed() const { return kind != Kind::Other; }
};

// The HTTP/1.1 client of the server transport, on libcurl's multi interface driven by the Asio
// event loop: no thread ever waits on a socket, so a server that hangs costs the agent timers
// and sockets, never a thread that storage or the credential store needs. Only http and https
// are spoken; TLS is always verified; proxies come from the environment (http_proxy,
// https_proxy, no_proxy, ...) and nowhere else; redirects are not followed (a 3xx is an answer
// like any other). Connections are kept alive in one cache per client: calls made one after
// another reuse one connection, and calls made at the same time each get their own.
//
// Safe to share between tasks. Destroying the client abandons the exchanges still in flight.
class HttpClient {
 public:
  // `executor` drives the transfers (the client works on a strand of it; nothing there blocks).
  explicit HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. A reply of any status within its body limit is a response.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // Makes exchanges in flight give up at once and refuses new ones. For the agent's stop.
  // Idempotent.
  void shutdown();
  bool is_shut_down() const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// `url` without the user information of its authority ("user:password@"), for texts that may be
// logged or shown.
std::string without_user_info(std::string_view url);

}  // namespace tq_sync
