#pragma once

// The desktop's only road to the agent: one request per connection to the agent's endpoint (its
// socket, or its named pipe on Windows: platform/agent_connection.hpp), one reply, one retry.
// Failures leave as text only: the connection texts below, or an IpcError's display text. An
// IpcResponse::Error reply is a success here; callers decide what it means.
//
// Run the operations on a strand (every executor of tq_core::async::Runtime is one): the time
// bounds race the exchange with a timer, and that cancellation must not be emitted while the
// coroutine runs on another thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_ipc/messages.hpp"

namespace tolvenar_desktop::ipc_client {

using Outcome = std::expected<tq_ipc::IpcResponse, std::string>;

// The next request id. One per process, first value 1, taken by one atomic fetch-and-add once a
// connection has been made (a request that cannot connect takes none), never reset.
extern std::atomic<std::uint64_t> REQUEST_ID_COUNTER;

// How long one attempt may take: to connect, and for the whole exchange once connected. A hung
// agent costs a command this long, never for ever.
struct Limits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds exchange{30'000};
};

// One attempt, then on any failure a pause of 50 ms and one more attempt on a new connection
// with a new id, whose outcome is returned as it is.
asio::awaitable<Outcome> request(tq_ipc::IpcRequest request, Limits limits = {});

// One attempt: resolve the endpoint, connect (the peer must run as this user), write one request
// envelope, read one reply envelope, close.
asio::awaitable<Outcome> request_once(const tq_ipc::IpcRequest& request, Limits limits = {});

// The agent's endpoint, found afresh for every request by the function the agent binds with.
std::expected<std::filesystem::path, std::string> agent_endpoint_name();

}  // namespace tolvenar_desktop::ipc_client
