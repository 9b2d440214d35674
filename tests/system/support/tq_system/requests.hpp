#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_ipc/requests.hpp"
#include "tq_ipc/responses.hpp"

// Requests to a running agent from a test, which fails where the agent gives no answer.
namespace tq_system {

// The agent's reply; no reply reads as an Error.
inline tq_ipc::IpcResponse ask(tq_agent_harness::AgentProcess& agent,
                               const tq_ipc::IpcRequest& request) {
  auto reply = agent.request(request);
  EXPECT_TRUE(reply) << "no reply to " << request.name();
  return reply.value_or(tq_ipc::IpcResponse::Error{"no reply"});
}

// The agent's health report, or none where it answers something else.
inline std::optional<tq_ipc::HealthReport> health(tq_agent_harness::AgentProcess& agent) {
  const auto reply = ask(agent, tq_ipc::IpcRequest::GetHealth{});
  const auto* report = reply.get_if<tq_ipc::IpcResponse::Health>();
  EXPECT_NE(report, nullptr) << "GetHealth answered " << reply.name();
  if (report == nullptr) return std::nullopt;
  return *report;
}

}  // namespace tq_system
