#pragma once

// The agent's endpoint for the scripted agent (support/scripted_agent.hpp) on Windows: the
// agent's pipe. The pipe's name is the machine's, not the test's: the tests that use it take
// ctest's lock (tolvenar-agentd), so nothing else serves the name meanwhile.

#include <functional>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <windows.h>

#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/named_pipe.hpp"
#include "tq_platform/unique_handle.hpp"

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

class AgentListener {
 public:
  // Spare: like the agent, the next instance is made before a connection is served, so a client
  // always finds one. OneAtATime: while a script runs no instance is free (ERROR_PIPE_BUSY), and
  // the next is made only when it has ended.
  enum class Instances { Spare, OneAtATime };

 protected:
  explicit AgentListener(Instances instances = Instances::Spare)
      : instances_(instances), next_(make_instance(true)) {}

  // The next connection; none when no instance could be made or waiting for a client failed.
  std::optional<Socket> accept() {
    if (!next_) return std::nullopt;
    Socket instance = std::move(*next_);
    next_.reset();
    auto connected =
        asio::co_spawn(io_, tq_ipc::named_pipe::wait_for_client(instance), asio::use_future);
    io_.restart();
    io_.run();
    // A client that came and went before the wait is served like any other (its reads end).
    if (const auto ec = connected.get(); ec && ec.value() != ERROR_NO_DATA) return std::nullopt;
    return instance;
  }

  void serve(Socket& instance, const std::function<void(Socket&)>& script) {
    if (instances_ == Instances::Spare) next_ = make_instance(false);
    script(instance);
    // The next instance first: a client waiting for a free one then finds it, where a moment
    // without any instance would tell it that nothing serves the pipe.
    if (instances_ == Instances::OneAtATime) next_ = make_instance(false);
    instance.close();
  }

  // Wakes a wait for a connection the test never made.
  void wake() {
    waker_.reset(CreateFileW(agent_pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  }

 private:
  std::optional<Socket> make_instance(bool first) {
    auto made = tq_ipc::named_pipe::create_instance(io_.get_executor(), agent_pipe_path(), first);
    if (!made) return std::nullopt;
    return std::move(*made);
  }

  Instances instances_;
  asio::io_context io_;
  std::optional<Socket> next_;
  tq_platform::UniqueHandle waker_;
};

}  // namespace tolvenar_desktop::testing
