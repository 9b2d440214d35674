#pragma once

// The agent's endpoint for the scripted agent (support/scripted_agent.hpp) on Linux: a private
// folder made the runtime folder (XDG_RUNTIME_DIR) of this test process, the agent's socket name
// listening in it.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "tq_ipc/endpoint.hpp"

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

class AgentListener {
 protected:
  AgentListener() : acceptor_(io_, endpoint()) {}

  // The next connection; none when accepting fails.
  std::optional<Socket> accept() {
    Socket socket(io_);
    asio::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return std::nullopt;
    return socket;
  }

  void serve(Socket& socket, const std::function<void(Socket&)>& script) { script(socket); }

  // Wakes an accept that waits for a connection the test never made.
  void wake() {
    asio::error_code ec;
    waker_.connect(endpoint(), ec);
  }

 private:
  asio::local::stream_protocol::endpoint endpoint() const {
    return asio::local::stream_protocol::endpoint(dir_.socket_path().string());
  }

  RuntimeDir dir_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  Socket waker_{io_};
};

}  // namespace tolvenar_desktop::testing
