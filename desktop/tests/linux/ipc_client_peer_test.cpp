// The agent client on Linux: a listener of another user at the agent's socket learns nothing.
#include <cstring>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc_client/ipc_client.hpp"
#include "support/scripted_agent.hpp"
#include "tq_core/testing/async.hpp"

namespace tolvenar_desktop {
namespace {

using tq_ipc::IpcRequest;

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
