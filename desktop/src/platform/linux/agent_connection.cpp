#include "platform/agent_connection.hpp"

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
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop::platform {

using Socket = asio::local::stream_protocol::socket;

struct AgentConnection::Stream {
  Socket socket;
};

namespace {

using asio::experimental::awaitable_operators::operator||;
using Failure = AgentConnection::Failure;

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Connects and makes sure the peer runs as this user before anything is written: another user's
// listener on the path learns nothing of the request.
asio::awaitable<std::expected<void, Failure>> connect(Socket& socket,
                                                      const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit) {
  if (auto ec = tq_ipc::open_client_socket(socket); ec)
    co_return std::unexpected(Failure{false, tq_core::system_error_text(ec)});
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path.string());
  } catch (const std::system_error& e) {
    co_return std::unexpected(Failure{false, tq_core::system_error_text(e.code())});
  }
  // A local connection is made or refused at once, unless the agent's queue of connections is
  // full; only then is there something to wait for.
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.connect(endpoint, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::in_progress) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto connecting = socket.async_connect(endpoint, kAwait);
    auto expiring = timer.async_wait(kAwait);
    auto first = co_await (std::move(connecting) || std::move(expiring));
    if (first.index() == 1) co_return std::unexpected(Failure{true, {}});
    ec = std::get<0>(std::get<0>(first));
  }
  if (ec) co_return std::unexpected(Failure{false, tq_core::system_error_text(ec)});

  const auto peer = tq_ipc::peer_credentials(socket.native_handle());
  if (!peer)
    co_return std::unexpected(
        Failure{false, "the system cannot tell who runs the process at the socket"});
  if (peer->uid != tq_ipc::current_user_id())
    co_return std::unexpected(Failure{
        false,
        fmt::format("the process at the socket runs as user {}, not as this user", peer->uid)});
  co_return std::expected<void, Failure>();
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_endpoint() {
  auto path = tq_ipc::agent_socket_path();
  if (!path) return std::unexpected(path.error().to_string());
  return *path;
}

asio::awaitable<std::expected<AgentConnection, Failure>> AgentConnection::open(
    const std::filesystem::path& endpoint, std::chrono::milliseconds limit) {
  auto stream = std::make_unique<Stream>(Stream{Socket(co_await asio::this_coro::executor)});
  auto connected = co_await connect(stream->socket, endpoint, limit);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return AgentConnection(std::move(stream));
}

AgentConnection::AgentConnection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
AgentConnection::AgentConnection(AgentConnection&&) noexcept = default;
AgentConnection& AgentConnection::operator=(AgentConnection&&) noexcept = default;
AgentConnection::~AgentConnection() = default;

asio::awaitable<tq_ipc::IpcResult<std::string>> AgentConnection::exchange(std::string body) {
  auto written = co_await tq_ipc::codec::write_frame_bytes(stream_->socket, body);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await tq_ipc::codec::read_frame_bytes(stream_->socket);
}

void AgentConnection::cancel() {
  std::error_code ignored;
  stream_->socket.cancel(ignored);
}

}  // namespace tolvenar_desktop::platform
