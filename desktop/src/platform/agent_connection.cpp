#include "platform/agent_connection.hpp"

#include <system_error>
#include <utility>

// This system's AgentConnection::Stream (platform/linux/ or platform/windows/).
#include "agent_stream.hpp"

namespace tolvenar_desktop::platform {

AgentConnection::AgentConnection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
AgentConnection::AgentConnection(AgentConnection&&) noexcept = default;
AgentConnection& AgentConnection::operator=(AgentConnection&&) noexcept = default;
AgentConnection::~AgentConnection() = default;

asio::awaitable<tq_ipc::IpcResult<std::string>> AgentConnection::exchange(std::string body) {
  auto written = co_await tq_ipc::codec::write_frame_bytes(stream_->transport, body);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await tq_ipc::codec::read_frame_bytes(stream_->transport);
}

void AgentConnection::close() {
  std::error_code ignored;
  stream_->transport.close(ignored);
}

}  // namespace tolvenar_desktop::platform
