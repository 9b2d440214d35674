#pragma once

// A stand-in for the agent where the desktop looks for it: a private folder made the runtime
// folder (XDG_RUNTIME_DIR) of this test process, the agent's socket name listening in it, and a
// thread that serves each connection, in order, with the script given for it.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tq_ipc/codec.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/messages.hpp"

namespace tolvenar_desktop::testing {

using Socket = asio::local::stream_protocol::socket;

// A temporary folder (0700) made XDG_RUNTIME_DIR while it lives.
class RuntimeDir {
 public:
  RuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  ~RuntimeDir() {
    if (previous_)
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path socket_path() const { return path_ / tq_ipc::AGENT_ENDPOINT_NAME; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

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

  // One script per connection the test expects, in the order of the connections.
  explicit ScriptedAgent(std::vector<Script> scripts)
      : acceptor_(io_, asio::local::stream_protocol::endpoint(dir_.socket_path().string())),
        thread_([this, scripts = std::move(scripts)] { serve(scripts); }) {}
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;
  ~ScriptedAgent() {
    stopping_ = true;
    // Wakes an accept that waits for a connection the test never made.
    asio::io_context io;
    Socket wake(io);
    asio::error_code ec;
    wake.connect(asio::local::stream_protocol::endpoint(dir_.socket_path().string()), ec);
    thread_.join();
  }

  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve(const std::vector<Script>& scripts) {
    for (const auto& script : scripts) {
      Socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      script(socket);
    }
  }

  RuntimeDir dir_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace tolvenar_desktop::testing
