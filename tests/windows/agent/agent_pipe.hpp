#pragma once

// The agent's pipe as its clients reach it, for the Windows tests: one request on a connection of
// its own, bounded in time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tq_agent_windows {

// The reply to `request` from the agent at the pipe of `endpoint_name`; none when nothing answers
// within `limit`.
inline std::optional<tq_ipc::IpcResponse> ask(
    const tq_ipc::IpcRequest& request,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10'000),
    std::string_view endpoint_name = tq_ipc::AGENT_ENDPOINT_NAME) {
  static std::uint64_t next_id = 1;
  const tq_ipc::RequestEnvelope envelope{next_id++, tq_ipc::PROTOCOL_VERSION, request};
  asio::io_context io;
  asio::thread_pool blocking(1);
  std::optional<tq_ipc::IpcResponse> reply;
  auto exchange = [&]() -> asio::awaitable<void> {
    auto path = tq_ipc::named_pipe::pipe_path(endpoint_name);
    if (!path) co_return;
    auto pipe =
        co_await tq_ipc::named_pipe::connect(io.get_executor(), blocking.get_executor(), *path);
    if (!pipe) co_return;
    if (!co_await tq_ipc::codec::write_frame(*pipe, envelope)) co_return;
    auto answer = co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(*pipe);
    if (answer && answer->id == envelope.id) reply = std::move(answer->response);
  };
  asio::co_spawn(io, exchange(), asio::detached);
  io.run_for(limit);
  blocking.stop();
  blocking.join();
  return reply;
}

// Whether the agent answers Ping with Pong within `limit`, asking again while it does not.
inline bool wait_until_serving(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto reply = ask(tq_ipc::IpcRequest::Ping{}, std::chrono::milliseconds(2'000));
    if (reply && reply->get_if<tq_ipc::IpcResponse::Pong>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tq_agent_windows
