// The built agent's endpoint: the folder it puts its socket in, and what local clients can hold
// of it (memory, descriptors, connections, time).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_system/agent_secrets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_agent_harness::RawConnection;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

constexpr std::string_view kSocketName = "tolvenar-orlune-agentd.sock";

bool pings(AgentProcess& agent) {
  auto reply = agent.request(IpcRequest::Ping{}, 5'000ms);
  return reply && reply->get_if<IpcResponse::Pong>() != nullptr;
}

// A value from /proc/<pid>/status ("VmRSS" in kB) or /proc/<pid>/limits (the soft and hard
// columns of "Max open files").
std::optional<long> resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The peak resident memory of a process so far ("VmHWM", kB).
[[maybe_unused]] std::optional<long> peak_resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::string frame_prefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return line;
  }
  return {};
}

class AgentConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { tq_system::clear_agent_secrets(); }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  AgentHome home_;
};

TEST_F(AgentConnectionsTest, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  AgentProcess agent(home_);  // inherits the low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();

  const std::string hard = std::to_string(saved.rlim_max);
  std::istringstream columns(open_file_limits(agent.pid()).substr(std::strlen("Max open files")));
  std::string soft_column, hard_column;
  columns >> soft_column >> hard_column;
  EXPECT_EQ(soft_column, hard);
  EXPECT_EQ(hard_column, hard);
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentConnectionsTest, AnnouncedFramesCostMemoryOnlyAsTheirBytesArrive) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  const long before = resident_kb(agent.pid()).value_or(0);

  // Each announces the largest body there may be and sends none of it.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 32; ++i) {
    flood.push_back(std::make_unique<RawConnection>(home_.socket_path()));
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->send(std::string("\x01\x00\x00\x00", 4));
  }
  EXPECT_TRUE(pings(agent));
  long most = before;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    most = std::max(most, resident_kb(agent.pid()).value_or(0));
  }
  // 32 × 16 MiB would be 512 MiB; a few kilobytes each is what the bytes sent ask for.
  EXPECT_LT(most - before, 64 * 1024) << "resident before " << before << " kB, at most " << most;
  flood.clear();
  EXPECT_TRUE(pings(agent));
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentConnectionsTest, FramesInFlightShareOneMemoryBudgetWhilePingsAreAnswered) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  [[maybe_unused]] const long before = resident_kb(agent.pid()).value_or(0);

  // Ten clients each send all of a 16 MiB frame but its last byte: 160 MiB if each were held.
  const std::string almost = frame_prefix(16 << 20) + std::string((16 << 20) - 1, ' ');
  std::vector<std::unique_ptr<RawConnection>> flood;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    flood.push_back(std::make_unique<RawConnection>(home_.socket_path()));
    ASSERT_TRUE(flood.back()->connected());
    if (!flood.back()->send(almost)) ++refused;
    EXPECT_TRUE(pings(agent)) << "after client " << i;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The budget is 64 MiB; a growing body is copied once, so a little more shows for a moment.
  // (Built with AddressSanitizer, the agent keeps freed blocks in its allocator's quarantine, and
  // resident memory says nothing of what it holds.)
  const long peak = peak_resident_kb(agent.pid()).value_or(0);
  EXPECT_LT(peak - before, 100 * 1024) << "resident before " << before << " kB, peak " << peak;
#endif
  EXPECT_GE(refused, 5);
  flood.clear();
  EXPECT_TRUE(pings(agent));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(home_
                .log_lines_with("IPC requests in flight reached their memory budget; closing the "
                                "connections that ask for more")
                .size(),
            1u);
}

TEST_F(AgentConnectionsTest, TricklingClientsLoseTheirPlacesToARealOne) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();

  // Every place is taken by a client that sends a frame of 1,000 bytes a byte every 2 s: never
  // silent for long, never done.
  const std::string slow_frame = frame_prefix(1000) + std::string(1000, ' ');
  std::size_t sent = 0;
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 256; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(home_.socket_path()));
    ASSERT_TRUE(trickling.back()->connected()) << i;
    trickling.back()->send(slow_frame.substr(sent, 1));
  }
  ++sent;
  EXPECT_FALSE(pings(agent)) << "every place is taken";
  const auto began = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - began < 30s) {
    for (auto& c : trickling) c->send(slow_frame.substr(sent, 1));
    ++sent;
    for (int i = 0; i < 4 && !served; ++i) {
      served = pings(agent);
      if (!served) std::this_thread::sleep_for(500ms);
    }
  }
  EXPECT_TRUE(served) << "a real client was turned away for 30 s";
  trickling.clear();
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentConnectionsTest, RefusesConnectionsBeyondTheLimitAtOnceAndServesAgainOnceTheyGo) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<RawConnection>(home_.socket_path()));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    RawConnection extra(home_.socket_path());
    if (extra.connected() && extra.closed_within(5'000ms)) ++refused;
  }
  EXPECT_EQ(refused, 20);
  EXPECT_FALSE(pings(agent)) << "the real client is turned away as fast";
  for (int i = 0; i < 250; ++i) EXPECT_FALSE(held[i]->closed_within(0ms)) << i;

  held.resize(200);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = pings(agent);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(home_.log_lines_with("IPC connection limit reached; refusing connections").size(), 1u);
}

TEST_F(AgentConnectionsTest, ClosesAConnectionStalledInsideAFrame) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  RawConnection idle(home_.socket_path());
  RawConnection stalled(home_.socket_path());
  stalled.send(std::string("\x00\x00", 2));  // half a length, then nothing

  // Its frame not whole 10 s after its first byte, it goes; the idle one, allowed 60 s, is still
  // there when it does.
  EXPECT_TRUE(stalled.closed_within(40'000ms));
  EXPECT_FALSE(idle.closed_within(0ms));
  EXPECT_TRUE(pings(agent));
  EXPECT_EQ(agent.stop(), 0);
}

// The socket's folder. The shared temporary folder is the machine's; the agent gets a mount
// namespace of its own in which /tmp/tolvenar-orlune-<uid> is a fresh file system owned by
// whoever the case says, and is reached through /proc/<pid>/root.
class AgentSocketFolderTest : public AgentConnectionsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of the agent's own";
    AgentConnectionsTest::SetUp();
    temp_name_ = "tolvenar-orlune-" + std::to_string(::getuid());
    // The mount point must exist in the real /tmp; an agent would have made it anyway.
    const fs::path mount_point = fs::path("/tmp") / temp_name_;
    const bool made = ::mkdir(mount_point.c_str(), 0700) == 0;
    ASSERT_TRUE(made || errno == EEXIST) << std::strerror(errno);
  }

  // The agent sees its own /tmp/tolvenar-orlune-<uid>, owned by `owner`.
  void private_temp_folder_of(uid_t owner) {
    home_.launch_through({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs -o mode=0700,uid=" + std::to_string(owner) +
                              " tq-test /tmp/" + temp_name_ + " && exec \"$0\" \"$@\""});
  }
  fs::path in_agent_temp_folder(const AgentProcess& agent) const {
    return fs::path("/proc") / std::to_string(agent.pid()) / "root/tmp" / temp_name_ / kSocketName;
  }
  fs::path runtime_dir() const { return home_.root() / "runtime"; }

  std::string temp_name_;
};

TEST_F(AgentSocketFolderTest, PassesOverARuntimeFolderOthersCouldWriteTo) {
  struct Case {
    std::string name;
    fs::perms mode;
    uid_t owner;
    std::string reason;
  };
  const Case cases[] = {
      {"writable by everyone", fs::perms::all, 0, "other users can write to it (mode 0777)"},
      {"another user's", fs::perms::owner_all, 65534, "it is owned by user 65534"},
  };
  for (const auto& c : cases) {
    fs::permissions(runtime_dir(), c.mode);
    ASSERT_EQ(::chown(runtime_dir().c_str(), c.owner, c.owner), 0);
    fs::remove_all(home_.log_dir());
    private_temp_folder_of(::getuid());

    AgentProcess agent(home_);
    agent.use_socket(in_agent_temp_folder(agent));
    ASSERT_TRUE(agent.wait_until_serving()) << c.name << ": " << agent.stderr_text();
    EXPECT_TRUE(fs::is_empty(runtime_dir())) << c.name << ": nothing of the agent's is there";
    EXPECT_EQ(agent.stop(), 0);
    const auto passed = home_.log_lines_with("socket folder is not private; passing over it");
    ASSERT_EQ(passed.size(), 1u) << c.name;
    EXPECT_NE(passed[0].find(c.reason), std::string::npos) << passed[0];
  }
  ASSERT_EQ(::chown(runtime_dir().c_str(), 0, 0), 0);
}

TEST_F(AgentSocketFolderTest, StartsInTheCacheWhenAnotherUserHoldsTheTemporaryFolder) {
  home_.set_env("XDG_RUNTIME_DIR", std::nullopt);
  private_temp_folder_of(65534);
  const fs::path socket = home_.cache_dir() / "runtime" / kSocketName;

  AgentProcess agent(home_);
  agent.use_socket(socket);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(home_.log_lines_with("it is owned by user 65534").size(), 1u);
}

}  // namespace
