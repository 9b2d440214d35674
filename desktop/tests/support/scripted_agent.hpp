#pragma once

// A stand-in for the agent where the desktop looks for it: the platform's listener at the agent's
// endpoint (support/agent_listener.hpp: the socket in a private runtime folder on Linux, the pipe
// on Windows) and a thread that serves each connection, in order, with the script given for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "support/agent_listener.hpp"
#include "tq_core/json/record.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/messages.hpp"

namespace tolvenar_desktop::testing {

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

// The listener is a base so that its own choices read as the agent's (on Windows,
// ScriptedAgent::Instances).
class ScriptedAgent : public AgentListener {
 public:
  using Script = std::function<void(Socket&)>;

  // One script per connection the test expects, in the order of the connections; the options
  // are the listener's.
  template <typename... ListenerOptions>
  explicit ScriptedAgent(std::vector<Script> scripts, ListenerOptions... options)
      : AgentListener(options...),
        thread_([this, scripts = std::move(scripts)] { serve_in_order(scripts); }) {}
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;
  ~ScriptedAgent() {
    stopping_ = true;
    wake();
    thread_.join();
  }

  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve_in_order(const std::vector<Script>& scripts) {
    for (const auto& script : scripts) {
      auto connection = accept();
      if (!connection || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      serve(*connection, script);
    }
  }

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace tolvenar_desktop::testing
