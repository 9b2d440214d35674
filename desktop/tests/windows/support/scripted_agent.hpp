#pragma once

// A stand-in for the agent where the desktop looks for it on Windows: the agent's pipe, served by
// a thread that answers each connection, in order, with the script given for it (the same
// interface as tests/linux/support/scripted_agent.hpp). The pipe's name is the machine's, not the
// test's: the tests that use it take ctest's lock (tolvenar-agentd), so nothing else serves the
// name meanwhile.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <windows.h>

#include "tq_core/json/record.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tolvenar_desktop::testing {

using Socket = tq_ipc::named_pipe::Stream;

// Where the Linux tests choose a private runtime folder. The pipe needs none: its name is the
// machine's (see above).
class RuntimeDir {
 public:
  RuntimeDir() {}
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
};

inline std::wstring agent_pipe_path() {
  return tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME).value();
}

// Writes `bytes` whole; a peer that has gone is not an error here.
inline void send(Socket& socket, std::string_view bytes) {
  asio::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
}

// A 4-byte big-endian length, then `body`.
inline std::string frame(std::string_view body, std::optional<std::uint32_t> announced = {}) {
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(body.size()));
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

// Reads one request frame whole; none when the client sent no whole frame.
inline std::optional<tq_ipc::RequestEnvelope> read_request(Socket& socket) {
  unsigned char prefix[4];
  asio::error_code ec;
  asio::read(socket, asio::buffer(prefix), ec);
  if (ec) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | prefix[3];
  std::string body(n, '\0');
  asio::read(socket, asio::buffer(body), ec);
  if (ec) return std::nullopt;
  auto envelope = tq_core::json::from_text<tq_ipc::RequestEnvelope>(body);
  if (!envelope) return std::nullopt;
  return *envelope;
}

class ScriptedAgent {
 public:
  using Script = std::function<void(Socket&)>;
  // Spare: like the agent, the next instance is made before a connection is served, so a client
  // always finds one. OneAtATime: while a script runs no instance is free (ERROR_PIPE_BUSY), and
  // the next is made only when it has ended.
  enum class Instances { Spare, OneAtATime };

  // One script per connection the test expects, in the order of the connections.
  explicit ScriptedAgent(std::vector<Script> scripts, Instances instances = Instances::Spare)
      : instances_(instances), next_(make_instance(true)) {
    thread_ = std::thread([this, scripts = std::move(scripts)] { serve(scripts); });
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;
  ~ScriptedAgent() {
    stopping_ = true;
    // Wakes a wait for a connection the test never made.
    HANDLE wake = CreateFileW(agent_pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    thread_.join();
    if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  }

  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  std::optional<Socket> make_instance(bool first) {
    auto made = tq_ipc::named_pipe::create_instance(io_.get_executor(), agent_pipe_path(), first);
    if (!made) return std::nullopt;
    return std::move(*made);
  }

  void serve(const std::vector<Script>& scripts) {
    for (const auto& script : scripts) {
      if (!next_) return;
      Socket instance = std::move(*next_);
      next_.reset();
      auto connected =
          asio::co_spawn(io_, tq_ipc::named_pipe::wait_for_client(instance), asio::use_future);
      io_.restart();
      io_.run();
      // A client that came and went before the wait is served like any other (its reads end).
      if (const auto ec = connected.get(); (ec && ec.value() != ERROR_NO_DATA) || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      if (instances_ == Instances::Spare) next_ = make_instance(false);
      script(instance);
      // The next instance first: a client waiting for a free one then finds it, where a moment
      // without any instance would tell it that nothing serves the pipe.
      if (instances_ == Instances::OneAtATime) next_ = make_instance(false);
      instance.close();
    }
  }

  Instances instances_;
  asio::io_context io_;
  std::optional<Socket> next_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace tolvenar_desktop::testing
