#include "ipc_client/ipc_client.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tq_core/io_error.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop::ipc_client {

std::atomic<std::uint64_t> REQUEST_ID_COUNTER{1};

namespace {

using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;
using Failure = std::unexpected<std::string>;

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kRetryPause{50};
// Between attempts to connect while the agent's queue of connections is full: the agent takes
// connections as fast as they come, so room appears within a few milliseconds.
constexpr std::chrono::milliseconds kFullQueuePause{5};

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

// ---- The socket: connecting and the peer check --------------------------------------------

// The process at the other end must run as this user: another user's listener on the path
// learns nothing of the request.
std::expected<void, std::string> check_peer(Socket& socket) {
  const auto peer = tq_ipc::peer_credentials(socket.native_handle());
  if (!peer) return unreachable("the system cannot tell who runs the process at the socket");
  if (peer->uid != tq_ipc::current_user_id())
    return unreachable(
        fmt::format("the process at the socket runs as user {}, not as this user", peer->uid));
  return {};
}

// A local connection is made or refused at once, unless the agent's queue of connections is
// full: nothing is connected then, and the attempt is repeated until the queue has room or the
// bound has passed.
asio::awaitable<std::expected<void, std::string>> connect(Socket& socket,
                                                          const std::filesystem::path& path,
                                                          std::chrono::milliseconds limit) {
  if (auto ec = tq_ipc::open_client_socket(socket); ec)
    co_return unreachable(tq_core::system_error_text(ec));
  // Told to Asio as well: the frame codec then tries each read and write at once before it waits.
  if (asio::error_code ec; socket.non_blocking(true, ec), ec)
    co_return unreachable(tq_core::system_error_text(ec));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const std::error_code ec = tq_ipc::connect_client_socket(socket, path);
    if (!ec) break;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return unreachable(tq_core::system_error_text(ec));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return timed_out("connecting to the agent", limit);
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(kFullQueuePause,
                                                                      deadline - now));
    auto paused = co_await pause.async_wait(kAwait);
    (void)paused;
  }
  co_return check_peer(socket);
}

// ---- The exchange -------------------------------------------------------------------------

asio::awaitable<tq_ipc::IpcResult<std::string>> exchange(Socket& socket, std::string body) {
  auto written = co_await tq_ipc::codec::write_frame_bytes(socket, body);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto reply = co_await tq_ipc::codec::read_frame_bytes(socket);
  co_return reply;
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_endpoint_name() {
  auto path = tq_ipc::agent_socket_path();
  if (!path) return std::unexpected(path.error().to_string());
  return *path;
}

asio::awaitable<Outcome> request_once(const tq_ipc::IpcRequest& request, Limits limits) {
  auto path = agent_endpoint_name();
  if (!path)
    co_return Failure(
        fmt::format("failed to resolve the agent's connection address: {}", path.error()));

  Socket socket(co_await asio::this_coro::executor);
  auto connected = co_await connect(socket, *path, limits.connect);
  if (!connected) co_return Failure(std::move(connected.error()));

  const tq_ipc::RequestEnvelope envelope{REQUEST_ID_COUNTER.fetch_add(1), tq_ipc::PROTOCOL_VERSION,
                                         request};
  std::string body;
  body.reserve(128);
  envelope.write_json(body);

  // The bound ends the exchange when it expires. A handler on the caller's strand rather than a
  // race of two coroutines: the race would resume the caller only once the cancelled timer had
  // been handed back through the queue, after the reply was already in. The handler closes the
  // socket rather than only cancelling what waits on it: a completion already queued when the
  // bound expires resumes the exchange, and every step after it must fail at once as well.
  struct Bound {
    Socket* socket;
    bool expired = false;
  };
  auto bound = std::make_shared<Bound>(&socket);
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.exchange);
  timer.async_wait([bound](std::error_code ec) {
    if (ec || bound->socket == nullptr) return;
    bound->expired = true;
    std::error_code ignored;
    bound->socket->close(ignored);
  });
  auto reply = co_await exchange(socket, std::move(body));
  bound->socket = nullptr;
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
