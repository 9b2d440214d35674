// The agent client at the agent's socket on Linux: the exchange bound against the socket's own
// queue, a full queue of connections, and a listener of another user that learns nothing.
#include <cstring>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc_client/ipc_client.hpp"
#include "support/scripted_agent.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/testing/async.hpp"

namespace tolvenar_desktop {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::read_request;
using testing::ScriptedAgent;
using testing::send;
using testing::Socket;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// The bound covers the whole exchange. Here it expires while the caller's strand is busy, and
// the reply's first bytes arrive before the strand is free: the expiry and the read's completion
// then wait in the same queue, the expiry first. The read resumes the exchange after the bound
// has passed, and the read of the body that follows must not wait for a body that never comes.
TEST(IpcClient, TheExchangeBoundAlsoEndsAnExchangeResumedAfterIt) {
  tq_core::async::Runtime runtime({.workers = 2, .blocking_threads = 1});
  const auto strand = runtime.executor();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> closed_by_client;
  ScriptedAgent agent({[&](Socket& s) {
    read_request(s);
    asio::post(strand, [released] { released.wait(); });
    std::this_thread::sleep_for(300ms);   // the bound (100 ms) expires meanwhile
    send(s, frame("", 10).substr(0, 4));  // a length, and no body
    // Until the client has taken the four bytes: its read's completion is then in the queue.
    for (int queued = 1; queued > 0;) {
      ::ioctl(s.native_handle(), SIOCOUTQ, &queued);
      if (queued > 0) std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    // The client closes the connection on its own (read ends) rather than waiting for the body.
    pollfd p{s.native_handle(), POLLIN, 0};
    char byte;
    closed_by_client.set_value(::poll(&p, 1, 20'000) == 1 &&
                               ::read(s.native_handle(), &byte, 1) == 0);
  }});
  const ipc_client::Limits limits{5s, 100ms};
  auto outcome =
      asio::co_spawn(strand, ipc_client::request_once(IpcRequest::Ping{}, limits), asio::use_future)
          .get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "IPC transport error: timed out after 100 ms waiting for the agent's reply");
  EXPECT_TRUE(closed_by_client.get_future().get());
}

// An agent whose queue of connections is full makes nothing connected (the kernel answers
// EAGAIN): the client tries again until the queue has room, within the connect bound.
TEST(IpcClient, AFullQueueOfConnectionsIsWaitedOutWithinTheConnectBound) {
  testing::RuntimeDir dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, dir.socket_path().c_str(), sizeof(address.sun_path) - 1);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  // A listener whose queue holds one connection, and that connection made.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, at, sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, at, sizeof(address)), 0);

  // Nobody takes a connection within the bound.
  auto outcome = tq_core::testing::run(
      ipc_client::request_once(IpcRequest::Ping{}, ipc_client::Limits{200ms, 5s}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "IPC transport error: timed out after 200 ms connecting to the agent");

  // The agent takes its connections after a while: the request goes through.
  std::thread agent([&] {
    std::this_thread::sleep_for(200ms);
    ::close(::accept(listener, nullptr, nullptr));  // the filler's
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return;  // the client gave up: the outcome says so
    asio::io_context io;
    Socket s(io, asio::local::stream_protocol(), ::accept(listener, nullptr, nullptr));
    read_request(s);
    send(s, frame(R"({"id":1,"version":1,"response":{"type":"Pong"}})"));
  });
  outcome = tq_core::testing::run(
      ipc_client::request_once(IpcRequest::Ping{}, ipc_client::Limits{5s, 5s}));
  agent.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, IpcResponse(IpcResponse::Pong{}));
  ::close(filler);
  ::close(listener);
}

TEST(IpcClient, AListenerOfAnotherUserIsRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::RuntimeDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound by us in our folder, listening as nobody: the kernel records the listener's user.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.socket_path().c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(fd, 4) != 0) ::_exit(4);
    ::close(report[0]);
    char ready = 'r';
    (void)!::write(report[1], &ready, 1);
    // Two attempts; for each, report how many bytes the client sent before it closed.
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[256];
      long total = 0;
      for (long n; (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
      const char got = total == 0 ? '0' : '1';
      (void)!::write(report[1], &got, 1);
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);

  auto outcome = tq_core::testing::run(ipc_client::request(IpcRequest::Login{"ann", "secret"}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "could not reach the Tolvenar agent \u2014 is it running? (the process at the socket "
            "runs as user 65534, not as this user)");
  // The child reports each connection when the client has closed it.
  std::string received;
  char byte;
  while (received.size() < 2 && ::read(report[0], &byte, 1) == 1) received += byte;
  EXPECT_EQ(received, "00");
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
}

}  // namespace
}  // namespace tolvenar_desktop
