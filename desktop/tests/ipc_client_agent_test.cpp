// The agent client against the agent built by this project, started in throwaway folders.
#include <cstdlib>

#include <gtest/gtest.h>

#include "ipc_client/ipc_client.hpp"
#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/testing/async.hpp"

namespace tolvenar_desktop {
namespace {

using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

ipc_client::Outcome ask(IpcRequest request) {
  return tq_core::testing::run(ipc_client::request(std::move(request)));
}

TEST(IpcClientWithAgent, NumbersRequestsFromOneAndSpendsNoIdOnAFailedConnection) {
  tq_agent_harness::AgentHome home;
  ::setenv("XDG_RUNTIME_DIR", home.socket_path().parent_path().c_str(), 1);
  tq_agent_harness::AgentProcess agent(home);
  ASSERT_TRUE(agent.wait_until_serving());

  // 1 in a process of its own (as ctest runs each test); the steps below count from here.
  const std::uint64_t first = ipc_client::REQUEST_ID_COUNTER.load();
  for (std::uint64_t id = first; id < first + 3; ++id) {
    auto outcome = ask(IpcRequest::Ping{});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, IpcResponse(IpcResponse::Pong{}));
    EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), id + 1);
  }
  auto health = ask(IpcRequest::GetHealth{});
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_NE(health->get_if<IpcResponse::Health>(), nullptr);

  ASSERT_EQ(agent.stop(), 0);
  auto refused = ask(IpcRequest::Ping{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().starts_with("could not reach the Tolvenar agent \u2014 is it running? ("))
      << refused.error();
  EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), first + 4);

  tq_agent_harness::AgentProcess again(home);
  ASSERT_TRUE(again.wait_until_serving());
  auto outcome = ask(IpcRequest::WhoAmI{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, IpcResponse(IpcResponse::CurrentUser{}));
  EXPECT_EQ(ipc_client::REQUEST_ID_COUNTER.load(), first + 5);
}

}  // namespace
}  // namespace tolvenar_desktop
