#pragma once

// Ping round trips to the agent on one connection kept open, the floor the Windows drivers
// measure against: what the pipe and the agent cost without a connection's set-up.

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tq_bench_windows {

// The microseconds of each of `count` round trips; fewer when the connection or a trip fails.
inline std::vector<double> kept_connection_round_trips(int count) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  asio::io_context io;
  auto trips = [&]() -> asio::awaitable<void> {
    auto pipe = co_await tq_ipc::named_pipe::connect(
        io.get_executor(), io.get_executor(),
        *tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME));
    if (!pipe) co_return;
    for (int i = 0; i < count; ++i) {
      const tq_ipc::RequestEnvelope ping{static_cast<std::uint64_t>(i), tq_ipc::PROTOCOL_VERSION,
                                         tq_ipc::IpcRequest::Ping{}};
      const auto start = Clock::now();
      if (!co_await tq_ipc::codec::write_frame(*pipe, ping)) co_return;
      if (!co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(*pipe)) co_return;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  asio::co_spawn(io, trips(), asio::detached);
  io.run();
  return micros;
}

}  // namespace tq_bench_windows
