#pragma once

// Runs the built tolvenar-agentd as a real process for black-box tests and benchmarks: a private
// home (HOME and the XDG folders under one temporary folder), the program started with it, its
// socket spoken to with tq-ipc's codec, and its exit code, standard error, log and files read
// back. The Secret Service is the one of the surrounding session (scripts/with-test-services);
// the agent's own entries in it are shared by every agent of that session.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tq_ipc/messages.hpp"

namespace tq_agent_harness {

inline constexpr std::chrono::milliseconds kDefaultLimit{15'000};

// The path of the built program.
std::filesystem::path agent_program();

// One private home for an agent: a fresh temporary folder holding HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700). Removed when released.
class AgentHome {
 public:
  AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;
  ~AgentHome();

  const std::filesystem::path& root() const { return root_; }
  // The agent's folders, as it resolves them from this home.
  std::filesystem::path data_dir() const;
  std::filesystem::path config_dir() const;
  std::filesystem::path log_dir() const;
  std::filesystem::path cache_dir() const;
  std::filesystem::path socket_path() const;
  std::filesystem::path database_path() const { return data_dir() / "tolvenar.db"; }

  // Variables set for the agent on top of this home's (for instance TOLVENAR_ODOO_BASE_URL); an
  // empty optional removes a variable the test process has.
  void set_env(std::string name, std::optional<std::string> value);
  // The environment the agent starts with: the test's own, with the home's variables in place.
  std::vector<std::string> environment() const;

  // Starts the program through another one (its path and arguments; the agent's path follows
  // them), for instance to give the agent a mount namespace of its own. The launcher must end by
  // executing the agent in its own process, so that the pid stays the agent's.
  void launch_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  const std::vector<std::string>& launcher() const { return launcher_; }

  // Every line of the agent's daily log files, oldest file first.
  std::vector<std::string> log_lines() const;
  // The log lines that hold `text`.
  std::vector<std::string> log_lines_with(std::string_view text) const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> overrides_;
  std::vector<std::string> launcher_;
};

// The whole content of a file; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// One client connection to an agent's socket. Every call is bounded in time.
class IpcClient {
 public:
  // Connects once; none when nothing accepts at the path.
  static std::optional<IpcClient> connect(const std::filesystem::path& socket_path);
  IpcClient(IpcClient&&) noexcept;
  IpcClient& operator=(IpcClient&&) noexcept;
  ~IpcClient();

  // Sends one request and reads its reply; none when the connection fails, the reply does not
  // come within `limit` or does not carry the request's id.
  std::optional<tq_ipc::IpcResponse> request(const tq_ipc::IpcRequest& request,
                                             std::chrono::milliseconds limit = kDefaultLimit);
  // The same with a whole envelope (another protocol version, say); the reply envelope.
  std::optional<tq_ipc::ResponseEnvelope> exchange(const tq_ipc::RequestEnvelope& envelope,
                                                   std::chrono::milliseconds limit = kDefaultLimit);

 private:
  struct State;
  explicit IpcClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::uint64_t next_id_ = 1;
};

// A connection on plain system calls, for clients that do what no real client would (stop
// inside a frame, never read, come by the hundred). Every wait is bounded.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& socket_path);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool connected() const { return connected_; }
  // Sends all of `bytes`; false when the connection takes no more.
  bool send(std::string_view bytes);
  // Up to `want` bytes; fewer when the agent closed the connection or `limit` passed first.
  std::string receive(std::size_t want, std::chrono::milliseconds limit = kRawLimit);
  // One reply frame's body; empty when it did not come whole.
  std::string reply();
  // Whether the agent ends the connection within `limit` (with nothing sent before the end).
  bool closed_within(std::chrono::milliseconds limit);

 private:
  static constexpr std::chrono::milliseconds kRawLimit{5'000};
  int fd_;
  bool connected_ = false;
};

// The agent program started in a home. Released while still running, it is killed (SIGKILL).
class AgentProcess {
 public:
  explicit AgentProcess(const AgentHome& home);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // Where the agent is reached: the home's socket unless told otherwise (an agent whose socket
  // folder is not the home's runtime folder).
  const std::filesystem::path& socket_path() const { return socket_path_; }
  void use_socket(std::filesystem::path path) { socket_path_ = std::move(path); }

  // Polls until the agent answers Ping with Pong (true), it exits, or `limit` passes (false).
  bool wait_until_serving(std::chrono::milliseconds limit = kDefaultLimit);
  // One request on a connection of its own.
  std::optional<tq_ipc::IpcResponse> request(const tq_ipc::IpcRequest& request,
                                             std::chrono::milliseconds limit = kDefaultLimit);

  void send_signal(int signal);
  // The exit code once the process has ended within `limit` (128 + the signal's number when a
  // signal ended it); none when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDefaultLimit);
  // SIGTERM, then the exit code.
  std::optional<int> stop(std::chrono::milliseconds limit = kDefaultLimit);
  // SIGKILL, then the exit code.
  std::optional<int> kill();
  bool running();

  // What the agent wrote to its standard error so far.
  std::string stderr_text() const;

 private:
  std::filesystem::path socket_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Runs the agent in `home` to its end (for starts that are expected to fail): exit code and
// standard error.
struct FinishedRun {
  std::optional<int> exit_code;
  std::string stderr_text;
};
FinishedRun run_to_exit(const AgentHome& home, std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace tq_agent_harness
