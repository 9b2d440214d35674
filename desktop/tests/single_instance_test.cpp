// The running instance's side of the single instance: a hand-over is confirmed and reported on
// the runtime alone, and what the peer does after it asked (trickling its arguments, hanging up
// before the confirmation) neither holds the instance nor loses the hand-over.
#include "platform/single_instance.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/scripted_agent.hpp"
#include "tq_core/async/runtime.hpp"

namespace tolvenar_desktop::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAppId = "com.tolvenar.orlune.desktop";

// Counts the hand-overs the first instance reports, and waits for them.
class Reports {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Whether `n` have arrived; gives up after a while that no working instance needs.
  bool reach(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct FirstInstance {
  explicit FirstInstance(std::chrono::milliseconds read_limit = SingleInstance::kHandoverReadLimit)
      : instance(SingleInstance::claim(dir.path(), kAppId, {}, "/").value()) {
    EXPECT_EQ(instance.role(), SingleInstance::Role::First);
    instance.serve_handovers(runtime.executor(), reports.callback(), read_limit);
  }
  std::filesystem::path socket_path() const {
    return dir.path() / (std::string(kAppId) + ".sock");
  }

  testing::RuntimeDir dir;
  tq_core::async::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  Reports reports;
  SingleInstance instance;
};

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsOverAndTheFirstReportsEach) {
  FirstInstance first;
  const std::vector<std::string> args = {"--ignored", "argument"};
  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::claim(first.dir.path(), kAppId, args, "/tmp");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->role(), SingleInstance::Role::HandedOver);
    EXPECT_TRUE(first.reports.reach(i));
  }
}

TEST(SingleInstance, WhatAPeerDoesAfterAskingNeitherHoldsTheInstanceNorLosesTheHandOver) {
  FirstInstance first(300ms);

  // It hangs up before the confirmation can be sent: its launch asked all the same.
  const int quitter = connect_to(first.socket_path());
  ASSERT_EQ(::send(quitter, "arg\0/\0", 6, MSG_NOSIGNAL), 6);
  ::close(quitter);
  EXPECT_TRUE(first.reports.reach(1));

  // It sends a byte every 50 ms and never finishes: one limit for the whole read cuts it off,
  // and it is confirmed and counted.
  const int trickler = connect_to(first.socket_path());
  bool confirmed = false;
  for (int i = 0; i < 400 && !confirmed; ++i) {
    pollfd p{trickler, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 50) == 1)
      confirmed = ::recv(trickler, &byte, 1, 0) == 1 && byte == '1';
    else
      ::send(trickler, "x", 1, MSG_NOSIGNAL);
  }
  ::close(trickler);
  EXPECT_TRUE(confirmed);
  EXPECT_TRUE(first.reports.reach(2));
}

}  // namespace
}  // namespace tolvenar_desktop::platform
