#pragma once

#include <asio/awaitable.hpp>

#include "tq_ipc/messages.hpp"

namespace tq_agentd {

// What the IPC server needs of the request dispatcher: one reply for each request.
//
// `handle` never fails: every failure of the work behind a request comes back as an
// IpcResponse::Error reply (an exception that escapes it ends the client's connection without a
// reply). It may be called from several connections at the same time; the calls of one
// connection come one after another, each after the previous reply was written.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<tq_ipc::IpcResponse> handle(tq_ipc::IpcRequest request) = 0;
};

}  // namespace tq_agentd
