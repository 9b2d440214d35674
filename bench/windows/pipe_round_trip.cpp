// Ping round trips over the agent's kind of named pipe: a server coroutine that answers each
// request frame with a Pong frame, and a client that encodes and decodes the envelopes as the
// desktop does, one request at a time on one connection.
// Usage: pipe_round_trip [round trips]   (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "tq_ipc/codec.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> serve(tq_ipc::named_pipe::Stream& pipe) {
  if (co_await tq_ipc::named_pipe::wait_for_client(pipe)) co_return;
  for (;;) {
    auto request = co_await tq_ipc::codec::read_frame<tq_ipc::RequestEnvelope>(pipe);
    if (!request) co_return;
    const tq_ipc::ResponseEnvelope reply{request->id, 1, tq_ipc::IpcResponse::Pong{}};
    if (!co_await tq_ipc::codec::write_frame(pipe, reply)) co_return;
  }
}

asio::awaitable<std::vector<double>> measure(std::wstring path, int count,
                                             asio::any_io_executor blocking) {
  std::vector<double> micros;
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await tq_ipc::named_pipe::connect(executor, blocking, path);
  if (!stream) co_return micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const tq_ipc::RequestEnvelope request{static_cast<std::uint64_t>(i + 1), 1,
                                          tq_ipc::IpcRequest::Ping{}};
    if (!co_await tq_ipc::codec::write_frame(*stream, request)) break;
    auto reply = co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(*stream);
    if (!reply) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::wstring path = L"\\\\.\\pipe\\tq-bench-pipe-round-trip";
  asio::io_context server_io;
  auto pipe = tq_ipc::named_pipe::create_instance(server_io.get_executor(), path, true);
  if (!pipe) {
    std::fprintf(stderr, "pipe: %s\n", pipe.error().message().c_str());
    return 1;
  }
  asio::co_spawn(server_io, serve(*pipe), asio::detached);
  std::thread server([&] { server_io.run(); });

  asio::io_context client_io;
  asio::thread_pool blocking(1);
  const auto started = Clock::now();
  auto done =
      asio::co_spawn(client_io, measure(path, count, blocking.get_executor()), asio::use_future);
  client_io.run();
  std::vector<double> micros = done.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  pipe->close();
  server_io.stop();
  server.join();
  if (micros.size() != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "only %zu of %d round trips\n", micros.size(), count);
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "named pipe, Ping, 1 connection: %d round trips, median %.0f us, p99 %.0f us, %.0f/s\n",
      count, micros[micros.size() / 2], micros[micros.size() * 99 / 100], count / seconds);
  return 0;
}
