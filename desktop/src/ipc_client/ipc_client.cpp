#include "ipc_client/ipc_client.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/agent_connection.hpp"
#include "tq_core/async/as_tuple.hpp"
#include "tq_ipc/codec.hpp"

namespace tolvenar_desktop::ipc_client {

std::atomic<std::uint64_t> REQUEST_ID_COUNTER{1};

namespace {

using Failure = std::unexpected<std::string>;

using tq_core::async::kAwait;
constexpr std::chrono::milliseconds kRetryPause{50};

Failure unreachable(std::string_view detail) {
  return Failure(
      fmt::format("could not reach the Tolvenar agent \u2014 is it running? ({})", detail));
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The time bounds are Transport failures like any other failure of the stream.
Failure timed_out(std::string_view while_doing, std::chrono::milliseconds limit) {
  return Failure(
      fmt::format("IPC transport error: timed out after {} {}", limit_text(limit), while_doing));
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_endpoint_name() {
  return platform::agent_endpoint();
}

asio::awaitable<Outcome> request_once(const tq_ipc::IpcRequest& request, Limits limits) {
  auto path = agent_endpoint_name();
  if (!path)
    co_return Failure(
        fmt::format("failed to resolve the agent's connection address: {}", path.error()));

  auto connection = co_await platform::AgentConnection::open(*path, limits.connect);
  if (!connection) {
    if (connection.error().timed_out)
      co_return timed_out("connecting to the agent", limits.connect);
    co_return unreachable(connection.error().reason);
  }

  const tq_ipc::RequestEnvelope envelope{REQUEST_ID_COUNTER.fetch_add(1), tq_ipc::PROTOCOL_VERSION,
                                         request};
  std::string body;
  body.reserve(128);
  envelope.write_json(body);

  // The bound ends the exchange when it expires. A handler on the caller's strand rather than a
  // race of two coroutines: the race would resume the caller only once the cancelled timer had
  // been handed back through the queue, after the reply was already in. The handler closes the
  // connection rather than only cancelling what waits on it: a completion already queued when the
  // bound expires resumes the exchange, and every step after it must fail at once as well.
  struct Bound {
    platform::AgentConnection* connection;
    bool expired = false;
  };
  auto bound = std::make_shared<Bound>(&*connection);
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.exchange);
  timer.async_wait([bound](std::error_code ec) {
    if (ec || bound->connection == nullptr) return;
    bound->expired = true;
    bound->connection->close();
  });
  auto reply = co_await connection->exchange(std::move(body));
  bound->connection = nullptr;
  timer.cancel();
  if (bound->expired) co_return timed_out("waiting for the agent's reply", limits.exchange);
  if (!reply) co_return Failure(reply.error().to_string());

  auto decoded = tq_ipc::ResponseEnvelope::read_json(*reply);
  if (!decoded)
    co_return Failure(tq_ipc::IpcError::deserialize(decoded.error().message()).to_string());
  // The reply's id and version were read, and are compared with nothing.
  co_return std::move(decoded->response);
}

asio::awaitable<Outcome> request(tq_ipc::IpcRequest request, Limits limits) {
  auto first = co_await request_once(request, limits);
  if (first) co_return first;
  asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
  auto paused = co_await pause.async_wait(kAwait);
  (void)paused;
  auto second = co_await request_once(request, limits);
  co_return second;
}

}  // namespace tolvenar_desktop::ipc_client
