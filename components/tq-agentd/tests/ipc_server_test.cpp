// The IPC server over a real Unix socket, spoken to with raw frames by clients that use plain
// system calls (so that a misbehaving server fails a test instead of hanging it).
#include "tq_agentd/ipc_server.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tq_core/async/notify.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd::ipc_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

std::string ping(std::uint64_t id, int version = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"version":)" + std::to_string(version) +
         R"(,"request":{"type":"Ping"}})";
}

std::string pong(std::uint64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"version":1,"response":{"type":"Pong"}})";
}

// Answers Ping with Pong and every other request with an Error naming it. GetHealth waits until
// a second GetHealth is being handled too (at most 10 s), so that two of them are answered Ack
// only when the server handles connections side by side.
class FakeHandler final : public RequestHandler {
 public:
  asio::awaitable<IpcResponse> handle(IpcRequest request) override {
    ++calls;
    if (request.get_if<IpcRequest::Ping>()) co_return IpcResponse::Pong{};
    if (request.get_if<IpcRequest::GetHealth>()) {
      if (++inside_ == 2) {
        partner_.notify_one();
        co_return IpcResponse::Ack{};
      }
      using asio::experimental::awaitable_operators::operator||;
      asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
      auto partnered = partner_.notified();
      auto alone = guard.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto first = co_await (std::move(partnered) || std::move(alone));
      if (first.index() == 0) co_return IpcResponse::Ack{};
      co_return IpcResponse::Error{"handled alone"};
    }
    co_return IpcResponse::Error{std::string(request.name())};
  }

  std::atomic<int> calls{0};

 private:
  std::atomic<int> inside_{0};
  tq_core::async::Notify partner_;
};

// A client on plain system calls. Every wait ends after 10 s.
class Client {
 public:
  enum Later { kLater };
  explicit Client(const fs::path& path) : Client(kLater) { connect(path); }
  explicit Client(Later) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Client(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool connect(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    return connected_;
  }

  // Whether the server closes the connection before sending anything (no allocation: usable in
  // a forked child).
  bool closed_without_reply(int limit_ms = 10'000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;  // the end, or a reset for the unread request
  }
  // Whether the connection is still open with nothing to read.
  bool open_and_quiet() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Sends without waiting until the socket takes no more; the bytes sent.
  std::size_t send_until_full(std::string_view bytes) {
    std::size_t sent = 0;
    for (;;) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return sent;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads and drops whatever comes until the server closes the connection (true), or nothing
  // comes for 10 s (false).
  bool drain_until_closed() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      char buffer[65536];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply body; "<closed>" when the server ended the connection, "<silent>" when
  // nothing came for 10 s.
  std::string reply() {
    std::string prefix;
    if (auto end = read_exact(prefix, 4)) return *end;
    const std::size_t n = (std::size_t{static_cast<unsigned char>(prefix[0])} << 24) |
                          (std::size_t{static_cast<unsigned char>(prefix[1])} << 16) |
                          (std::size_t{static_cast<unsigned char>(prefix[2])} << 8) |
                          std::size_t{static_cast<unsigned char>(prefix[3])};
    std::string body;
    if (auto end = read_exact(body, n)) return *end;
    return body;
  }

  std::string request(std::string_view body) {
    send(frame(body));
    return reply();
  }

 private:
  std::optional<std::string> read_exact(std::string& out, std::size_t n) {
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return "<silent>";
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), n - out.size()), 0);
      if (got <= 0) return "<closed>";
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  int fd_;
  bool connected_ = false;
};

class IpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-ipcsrv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "agent.sock";
  }

  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  void start(ConnectionLimits limits = {}) {
    auto listener = bind_at(path_);
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    served_ =
        asio::co_spawn(runtime_.executor(),
                       serve(std::move(*listener), handler_, shutdown_, limits), asio::use_future);
  }

  void stop() {
    shutdown_.cancel();
    if (served_.valid()) served_.get();
  }

  // A child process that binds the endpoint (and, with `until_exit`, keeps only the lock, as the
  // agent's last step does) and then waits to be killed; its pid once it holds, else -1.
  pid_t hold_in_another_process(bool until_exit) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      auto held = bind_at(path_);
      if (held && until_exit) held->take_instance_lock().hold_until_exit();
      const char outcome = held ? 'y' : 'n';
      if (::write(ready[1], &outcome, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    char outcome = 0;
    const bool told = child > 0 && ::read(ready[0], &outcome, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return told && outcome == 'y' ? child : -1;
  }

  tq_core::log::ScopedCapture log_;
  fs::path dir_;
  fs::path path_;
  std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
  tq_core::async::Runtime runtime_{{.workers = 2, .blocking_threads = 1}};
  tq_core::async::CancellationToken shutdown_;
  std::future<void> served_;
};

TEST_F(IpcServer, AnswersEachFrameOfAConnectionInOrder) {
  start();
  Client client(path_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(R"({"id":7,"version":1,"request":{"type":"Ping"}})"),
            R"({"id":7,"version":1,"response":{"type":"Pong"}})");

  client.send(frame(ping(8)) + frame(R"({"id":9,"version":1,"request":{"type":"WhoAmI"}})"));
  EXPECT_EQ(client.reply(), pong(8));
  EXPECT_EQ(client.reply(),
            R"({"id":9,"version":1,"response":{"type":"Error","message":"WhoAmI"}})");
}

TEST_F(IpcServer, AnswersAnotherProtocolVersionWithoutHandlingAndStaysOpen) {
  start();
  Client client(path_);
  EXPECT_EQ(client.request(ping(18446744073709551615u, 2)),
            R"({"id":18446744073709551615,"version":1,"response":{"type":"Error",)"
            R"("message":"protocol version mismatch: client speaks v2, daemon speaks v1"}})");
  EXPECT_EQ(handler_->calls, 0);
  EXPECT_EQ(client.request(ping(3)), pong(3));
}

TEST_F(IpcServer, EndsAConnectionSilentlyOnAFrameItCannotReadWhileOthersGoOn) {
  start();
  Client bystander(path_);
  EXPECT_EQ(bystander.request(ping(1)), pong(1));
  const std::string cases[] = {
      std::string("\x01\x00\x00\x01", 4) + "{}",
      frame(R"({"id":2,"version":1,"request":{"type":"Dance"}})"),
      frame(R"({"id":2,"id":3,"version":1,"request":{"type":"Ping"}})"),
      frame(R"({"id":2,"version":1,"request":{"type":"Ping","type":"Ping"}})"),
      frame(R"({"id":2,"version":65536,"request":{"type":"Ping"}})"),
      frame(""),
  };
  for (const auto& bytes : cases) {
    Client client(path_);
    client.send(bytes);
    EXPECT_EQ(client.reply(), "<closed>") << bytes;
  }
  EXPECT_EQ(bystander.request(ping(4)), pong(4));
  EXPECT_EQ(handler_->calls, 2);
  for (const auto& record : log_->records()) EXPECT_NE(record.target, kLogTarget) << record.message;
}

TEST_F(IpcServer, HandlesConnectionsSideBySide) {
  start();
  Client first(path_);
  Client second(path_);
  const std::string health = R"({"id":5,"version":1,"request":{"type":"GetHealth"}})";
  first.send(frame(health));
  second.send(frame(health));
  EXPECT_EQ(first.reply(), R"({"id":5,"version":1,"response":{"type":"Ack"}})");
  EXPECT_EQ(second.reply(), R"({"id":5,"version":1,"response":{"type":"Ack"}})");
}

TEST_F(IpcServer, StopsAcceptingOnShutdownWhileOpenConnectionsGoOn) {
  start();
  Client open(path_);
  EXPECT_EQ(open.request(ping(1)), pong(1));
  stop();
  EXPECT_EQ(log_->count("IPC server shutting down"), 1u);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(Client(path_).connected());
  EXPECT_EQ(open.request(ping(2)), pong(2));
}

TEST_F(IpcServer, DisconnectsAPeerOfAnotherUserBeforeReading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Let the other user reach the socket at all; the peer check must be what stops it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(path_, fs::perms::all);
  const std::string bytes = frame(ping(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Client stranger(Client::kLater);
    if (!stranger.connect(path_)) ::_exit(2);
    stranger.send(bytes);
    ::_exit(stranger.closed_without_reply() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: setuid failed";
  EXPECT_EQ(handler_->calls, 0);
  EXPECT_EQ(Client(path_).request(ping(2)), pong(2));
}

TEST_F(IpcServer, OneInstancePerSocketUntilTheHolderIsGone) {
  {
    auto first = bind_at(path_);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto second = bind_at(path_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), IpcServerError::already_running());
    EXPECT_EQ(second.error().to_string(), "another tolvenar-agentd instance is already running");
    EXPECT_EQ(tq_core::diag::to_debug_string(second.error()), "AlreadyRunning");
  }
  EXPECT_FALSE(fs::exists(path_));

  // A holder that is killed leaves its socket file behind; the next one replaces it.
  const pid_t child = hold_in_another_process(false);
  ASSERT_GT(child, 0);
  EXPECT_EQ(bind_at(path_).error(), IpcServerError::already_running());
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(fs::is_socket(path_));
  start();
  EXPECT_EQ(Client(path_).request(ping(1)), pong(1));
}

TEST_F(IpcServer, TheInstanceLockTakenOutOutlivesTheAcceptLoop) {
  auto listener = bind_at(path_);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  std::optional<InstanceLock> lock = listener->take_instance_lock();
  served_ = asio::co_spawn(runtime_.executor(), serve(std::move(*listener), handler_, shutdown_),
                           asio::use_future);
  EXPECT_EQ(Client(path_).request(ping(1)), pong(1));
  stop();
  // No more connections, but still the one instance: a second agent is refused meanwhile.
  EXPECT_FALSE(Client(path_).connected());
  EXPECT_EQ(bind_at(path_).error(), IpcServerError::already_running());
  lock.reset();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(bind_at(path_).has_value());

  // Held until the process ends: the socket file goes at once, the lock with the process.
  const pid_t child = hold_in_another_process(true);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(bind_at(path_).error(), IpcServerError::already_running());
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(bind_at(path_).has_value());
}

TEST_F(IpcServer, ReportsOtherEndpointFailuresAsIo) {
  auto missing = bind_at(dir_ / "absent" / "agent.sock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IpcServerError::Kind::Io);
  const std::string lock = (dir_ / "absent" / "tolvenar-orlune-agentd.lock").string();
  EXPECT_EQ(missing.error().to_string(), "failed to start the IPC server: could not open " + lock +
                                             ": No such file or directory");
  EXPECT_EQ(tq_core::diag::to_debug_string(missing.error()),
            "Io(IoError { code: 2, message: \"could not open " + lock +
                ": No such file or directory\" })");

  auto too_long = bind_at(dir_ / std::string(120, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().io_error(), std::errc::filename_too_long);

  fs::create_directory(path_);
  auto occupied = bind_at(path_);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error().io_error(), std::errc::file_exists);
  EXPECT_TRUE(fs::is_directory(path_));
}

// Limits short enough for a test, far enough apart that scheduling cannot blur them.
ConnectionLimits brisk_limits() {
  return {.idle = 5s, .frame = 2s};
}

TEST_F(IpcServer, ClosesAClientThatIdlesStallsOrTricklesButServesOneThatIsSlow) {
  start(brisk_limits());
  Client idle(path_);
  Client stalled(path_);
  Client trickling(path_);
  Client slow(path_);
  Client deaf(path_);  // never reads its replies
  stalled.send(frame(ping(1)).substr(0, 2));
  deaf.send_until_full(frame(ping(2)));  // one reply fits; the rest is the point below
  std::string pings;
  for (int i = 0; i < 20'000; ++i) pings += frame(ping(3));
  deaf.send_until_full(pings);

  // A byte every 100 ms never stalls, yet the frame would take 5 s, past the frame time.
  const std::string trickled = frame(ping(4));
  auto trickle = std::async(std::launch::async, [&] {
    for (const char byte : trickled) {
      if (!trickling.open_and_quiet()) return;
      trickling.send(std::string_view(&byte, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  // A frame that pauses for a second in the middle still arrives within the frame time.
  const std::string halted = frame(ping(6));
  slow.send(halted.substr(0, 20));
  std::this_thread::sleep_for(1s);
  slow.send(halted.substr(20));
  EXPECT_EQ(slow.reply(), pong(6));

  EXPECT_TRUE(stalled.closed_without_reply());
  EXPECT_TRUE(trickling.closed_without_reply()) << "a trickle keeps its connection no longer";
  trickle.get();
  EXPECT_TRUE(idle.open_and_quiet()) << "idle for far less than its limit";
  EXPECT_TRUE(deaf.drain_until_closed()) << "its replies stopped moving";
  EXPECT_TRUE(idle.closed_without_reply());
  EXPECT_EQ(Client(path_).request(ping(5)), pong(5));
}

TEST_F(IpcServer, RequestsInFlightShareOneMemoryBudget) {
  ConnectionLimits limits = brisk_limits();
  limits.frame = 30s;
  limits.request_memory = std::make_shared<RequestBudget>(1024 * 1024);
  start(limits);
  // Each announces 1 MiB and sends all of it but the last byte: the first takes what its body
  // needs beyond its first 16 KiB, the second finds too little left.
  std::string body = ping(9);
  body.resize(1024 * 1024, ' ');
  const std::string almost = frame(body).substr(0, 4 + body.size() - 1);
  Client first(path_);
  Client second(path_);
  first.send(almost);
  auto held_settles_at = [&](std::size_t bytes) {
    for (int i = 0; i < 500 && limits.request_memory->held() != bytes; ++i)
      std::this_thread::sleep_for(10ms);
    return limits.request_memory->held() == bytes;
  };
  EXPECT_TRUE(held_settles_at(1024 * 1024 - 16 * 1024)) << limits.request_memory->held();
  second.send_until_full(almost);
  EXPECT_TRUE(second.closed_without_reply());
  EXPECT_TRUE(first.open_and_quiet());
  // Small requests need nothing of the budget.
  EXPECT_EQ(Client(path_).request(ping(1)), pong(1));
  const auto warned =
      log_->with_message("IPC requests in flight reached their memory budget; closing the "
                         "connections that ask for more");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warned[0].field("limit"), "1048576");

  // The first frame's last byte: its request is read and answered, and the budget is free again.
  first.send(" ");
  EXPECT_EQ(first.reply(), pong(9));
  EXPECT_EQ(first.request(ping(2)), pong(2));
  EXPECT_EQ(limits.request_memory->held(), 0u);
}

TEST_F(IpcServer, RefusesConnectionsBeyondTheLimitAtOnce) {
  start({.max_connections = 2});
  auto first = std::make_unique<Client>(path_);
  Client second(path_);
  EXPECT_EQ(first->request(ping(1)), pong(1));
  EXPECT_EQ(second.request(ping(2)), pong(2));
  for (int i = 0; i < 3; ++i) {
    Client refused(path_);
    EXPECT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_without_reply());
  }
  const auto refusals = log_->with_message("IPC connection limit reached; refusing connections");
  ASSERT_EQ(refusals.size(), 1u) << "once when the limit is reached, not per connection";
  EXPECT_EQ(refusals[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(refusals[0].field("limit"), "2");

  // A connection that ends frees its place.
  first.reset();
  std::string answer;
  for (int i = 0; i < 100 && answer != pong(3); ++i) {
    Client next(path_);
    answer = next.request(ping(3));
  }
  EXPECT_EQ(answer, pong(3));
  EXPECT_EQ(second.request(ping(4)), pong(4));
}

// Lowers the open-file limit to the file descriptors in use, so that the next accept fails with
// "Too many open files"; restores it when destroyed.
class NoSpareDescriptors {
 public:
  NoSpareDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoSpareDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(IpcServer, RetriesAFailedAcceptAfterAPause) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens pipes of its own to check memory it reports on; with no
  // descriptor to spare those checks misfire, so the starved accept loop cannot be shown here.
  GTEST_SKIP() << "needs spare file descriptors under the sanitizers";
#endif
  start();
  EXPECT_EQ(Client(path_).request(ping(0)), pong(0));  // the accept loop runs
  Client waiting(Client::kLater);
  {
    NoSpareDescriptors tight;
    ASSERT_TRUE(waiting.connect(path_));  // queued, but not accepted while no descriptor is spare
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(waiting.request(ping(1)), pong(1));
  const auto failures = log_->with_message("IPC accept failed");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(failures[0].target, kLogTarget);
  EXPECT_EQ(failures[0].field("error"), "Too many open files");
  // Pauses of 100, 200 and 400 ms fit in the window; a loop without pauses logs thousands.
  EXPECT_LE(failures.size(), 5u);
}

TEST(AcceptBackoff, DoublesFromATenthOfASecondToASecondAndStartsOverAfterASuccess) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(backoff.next().count());
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 100);
}

}  // namespace
}  // namespace tq_agentd::ipc_server
