#include "tq_agent_harness/agent_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tq_ipc/codec.hpp"

extern char** environ;

namespace tq_agent_harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kProject = "tolvenar/orlune";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

fs::path make_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir " + path.string());
  return path;
}

}  // namespace

fs::path agent_program() {
  return TQ_AGENTD_PATH;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- AgentHome

AgentHome::AgentHome() {
  std::string pattern = (fs::temp_directory_path() / "tq-system.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  for (const char* sub : {"home", "data", "config", "cache", "runtime"})
    make_private_dir(root_ / sub);
}

AgentHome::~AgentHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path AgentHome::data_dir() const {
  return root_ / "data" / kProject;
}
fs::path AgentHome::config_dir() const {
  return root_ / "config" / kProject;
}
fs::path AgentHome::log_dir() const {
  return data_dir() / "logs";
}
fs::path AgentHome::cache_dir() const {
  return root_ / "cache" / kProject;
}
fs::path AgentHome::socket_path() const {
  return root_ / "runtime" / "tolvenar-orlune-agentd.sock";
}

void AgentHome::set_env(std::string name, std::optional<std::string> value) {
  overrides_.insert_or_assign(std::move(name), std::move(value));
}

std::vector<std::string> AgentHome::environment() const {
  std::map<std::string, std::optional<std::string>> vars = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
  };
  for (const auto& [name, value] : overrides_) vars.insert_or_assign(name, value);

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!vars.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : vars) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<std::string> AgentHome::log_lines() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_dir(), ec)) {
    if (entry.path().filename().string().starts_with("tolvenar-agent."))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> AgentHome::log_lines_with(std::string_view text) const {
  std::vector<std::string> found;
  for (auto& line : log_lines()) {
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// ---- IpcClient

struct IpcClient::State {
  asio::io_context io;
  asio::local::stream_protocol::socket socket{io};
};

IpcClient::IpcClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;
IpcClient::~IpcClient() = default;

std::optional<IpcClient> IpcClient::connect(const fs::path& socket_path) {
  auto state = std::make_unique<State>();
  std::error_code ec;
  state->socket.connect(asio::local::stream_protocol::endpoint(socket_path.string()), ec);
  if (ec) return std::nullopt;
  return IpcClient(std::move(state));
}

std::optional<tq_ipc::ResponseEnvelope> IpcClient::exchange(const tq_ipc::RequestEnvelope& envelope,
                                                            std::chrono::milliseconds limit) {
  if (!state_ || !state_->socket.is_open()) return std::nullopt;
  std::optional<tq_ipc::ResponseEnvelope> reply;
  auto& socket = state_->socket;
  auto exchange_once = [&]() -> asio::awaitable<void> {
    auto written = co_await tq_ipc::codec::write_frame(socket, envelope);
    if (!written) co_return;
    auto read = co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(socket);
    if (read) reply = std::move(*read);
  };
  state_->io.restart();
  asio::co_spawn(state_->io, std::move(exchange_once), asio::detached);
  state_->io.run_for(limit);
  if (!state_->io.stopped()) {
    // Out of time: the connection is given up, and the pending operations end with it.
    std::error_code ignored;
    socket.close(ignored);
    state_->io.restart();
    state_->io.run();
    return std::nullopt;
  }
  return reply;
}

std::optional<tq_ipc::IpcResponse> IpcClient::request(const tq_ipc::IpcRequest& request,
                                                      std::chrono::milliseconds limit) {
  const tq_ipc::RequestEnvelope envelope{next_id_++, tq_ipc::PROTOCOL_VERSION, request};
  auto reply = exchange(envelope, limit);
  if (!reply || reply->id != envelope.id) return std::nullopt;
  return std::move(reply->response);
}

// ---- RawConnection

RawConnection::RawConnection(const fs::path& socket_path)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

RawConnection::~RawConnection() {
  ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::receive(std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  char buffer[4096];
  const auto deadline = Clock::now() + limit;
  while (got.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RawConnection::reply() {
  const std::string prefix = receive(4);
  if (prefix.size() < 4) return {};
  std::size_t n = 0;
  for (const char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  std::string body = receive(n);
  return body.size() == n ? body : std::string();
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
}

// ---- AgentProcess

AgentProcess::AgentProcess(const AgentHome& home) : socket_path_(home.socket_path()) {
  static std::atomic<int> count{0};
  stderr_path_ = home.root() / ("agent-stderr-" + std::to_string(++count) + ".txt");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> args = home.launcher();
  args.push_back(agent_program().string());
  std::vector<std::string> env = home.environment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string& program = args.front();

  const int spawned =
      ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn " + program);
  }
}

AgentProcess::~AgentProcess() {
  if (running()) kill();
}

bool AgentProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_)
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else
    exit_code_ = -1;
  return false;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return exit_code_;
}

void AgentProcess::send_signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::optional<int> AgentProcess::stop(std::chrono::milliseconds limit) {
  send_signal(SIGTERM);
  return wait_exit(limit);
}

std::optional<int> AgentProcess::kill() {
  send_signal(SIGKILL);
  return wait_exit(15s);
}

bool AgentProcess::wait_until_serving(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && running()) {
    if (auto client = IpcClient::connect(socket_path_)) {
      const tq_ipc::IpcRequest ping = tq_ipc::IpcRequest::Ping{};
      auto reply = client->request(ping, 2s);
      if (reply && reply->get_if<tq_ipc::IpcResponse::Pong>()) return true;
    }
    // Short, so that the start-up benchmark measures the agent rather than this wait.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::optional<tq_ipc::IpcResponse> AgentProcess::request(const tq_ipc::IpcRequest& request,
                                                         std::chrono::milliseconds limit) {
  auto client = IpcClient::connect(socket_path_);
  if (!client) return std::nullopt;
  return client->request(request, limit);
}

std::string AgentProcess::stderr_text() const {
  return read_file(stderr_path_).value_or("");
}

FinishedRun run_to_exit(const AgentHome& home, std::chrono::milliseconds limit) {
  AgentProcess agent(home);
  FinishedRun run;
  run.exit_code = agent.wait_exit(limit);
  run.stderr_text = agent.stderr_text();
  return run;
}

}  // namespace tq_agent_harness
