#pragma once

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include "stream_pair_base.hpp"

namespace tq_ipc::testing {

// Both ends of a local stream socket.
struct SocketPair : StreamPair<asio::local::stream_protocol::socket> {
  SocketPair() { asio::local::connect_pair(near, far); }
};

}  // namespace tq_ipc::testing
