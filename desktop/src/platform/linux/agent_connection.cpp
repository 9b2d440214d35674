#include "platform/agent_connection.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/linux/agent_stream.hpp"
#include "tq_core/async/as_tuple.hpp"
#include "tq_core/io_error.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop::platform {

using Socket = asio::local::stream_protocol::socket;

namespace {

using Failure = AgentConnection::Failure;

using tq_core::async::kAwait;

// Between attempts to connect while the agent's queue of connections is full: the agent takes
// connections as fast as they come, so room appears within a few milliseconds.
constexpr std::chrono::milliseconds kFullQueuePause{5};

// The process at the other end must run as this user: another user's listener on the path
// learns nothing of the request.
std::expected<void, Failure> check_peer(Socket& socket) {
  const auto peer = tq_ipc::peer_credentials(socket.native_handle());
  if (!peer)
    return std::unexpected(
        Failure{false, "the system cannot tell who runs the process at the socket"});
  if (peer->uid != tq_ipc::current_user_id())
    return std::unexpected(Failure{
        false,
        fmt::format("the process at the socket runs as user {}, not as this user", peer->uid)});
  return {};
}

// A local connection is made or refused at once, unless the agent's queue of connections is
// full: nothing is connected then, and the attempt is repeated until the queue has room or the
// bound has passed.
asio::awaitable<std::expected<void, Failure>> connect(Socket& socket,
                                                      const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit) {
  if (auto ec = tq_ipc::open_client_socket(socket); ec)
    co_return std::unexpected(Failure{false, tq_core::system_error_text(ec)});
  // Told to Asio as well: the frame codec then tries each read and write at once before it waits.
  if (asio::error_code ec; socket.non_blocking(true, ec), ec)
    co_return std::unexpected(Failure{false, tq_core::system_error_text(ec)});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const std::error_code ec = tq_ipc::connect_client_socket(socket, path);
    if (!ec) break;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::unexpected(Failure{false, tq_core::system_error_text(ec)});
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::unexpected(Failure{true, {}});
    pause.expires_after(
        std::min<std::chrono::steady_clock::duration>(kFullQueuePause, deadline - now));
    auto paused = co_await pause.async_wait(kAwait);
    (void)paused;
  }
  co_return check_peer(socket);
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_endpoint() {
  auto path = tq_ipc::agent_socket_path();
  if (!path) return std::unexpected(path.error().to_string());
  return *path;
}

asio::awaitable<std::expected<AgentConnection, Failure>> AgentConnection::open(
    const std::filesystem::path& endpoint, std::chrono::milliseconds limit) {
  // Named first: g++ 12 destroys an aggregate made inside a co_await expression twice.
  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Stream>(Stream{Socket(executor)});
  auto connected = co_await connect(stream->transport, endpoint, limit);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return AgentConnection(std::move(stream));
}

}  // namespace tolvenar_desktop::platform
