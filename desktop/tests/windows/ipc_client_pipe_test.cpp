// The agent client on the pipe when every instance of it is taken: it waits for a free one, on
// a pool of its own, up to the connect bound.
#include <future>

#include <gtest/gtest.h>
#include <windows.h>

#include "ipc_client/ipc_client.hpp"
#include "support/scripted_agent.hpp"
#include "tq_core/testing/async.hpp"

namespace tolvenar_desktop {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAgent;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// A client of the pipe that takes its one instance and keeps it until the end of its life.
struct Holder {
  Holder() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      handle = CreateFileW(testing::agent_pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { release(); }
  void release() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Serves the holder until it leaves.
void hold(testing::Socket& s) {
  char byte;
  asio::error_code ec;
  asio::read(s, asio::buffer(&byte, 1), ec);
}

void answer_pong(testing::Socket& s) {
  testing::read_request(s);
  testing::send(s, testing::frame(R"({"id":1,"version":1,"response":{"type":"Pong"}})"));
}

TEST(IpcClientPipe, ARequestWaitsForAFreeInstanceAndIsThenServed) {
  ScriptedAgent agent({hold, answer_pong}, ScriptedAgent::Instances::OneAtATime);
  Holder holder;
  ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
  const ipc_client::Limits patient{60s, 60s};
  auto pending = std::async(std::launch::async, [&] {
    return tq_core::testing::run(ipc_client::request(IpcRequest::Ping{}, patient));
  });
  // Busy is no failure: while the holder keeps the only instance, the request goes on waiting.
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  holder.release();
  const auto outcome = pending.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, IpcResponse(IpcResponse::Pong{}));
  EXPECT_EQ(agent.accepted().size(), 2u);
}

TEST(IpcClientPipe, APipeThatStaysBusyCostsTheConnectBound) {
  ScriptedAgent agent({hold}, ScriptedAgent::Instances::OneAtATime);
  Holder holder;
  ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
  const std::uint64_t before = ipc_client::REQUEST_ID_COUNTER.load();
  const auto outcome = tq_core::testing::run(
      ipc_client::request(IpcRequest::Ping{}, ipc_client::Limits{300ms, 30s}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "IPC transport error: timed out after 300 ms connecting to the agent");
  EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), before);
}

}  // namespace
}  // namespace tolvenar_desktop
