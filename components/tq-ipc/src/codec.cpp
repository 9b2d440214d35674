#include "tq_ipc/codec.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "tq_core/io_error.hpp"

namespace tq_ipc {

IpcError IpcError::transport(std::error_code code) {
  return IpcError(Kind::Transport, code, tq_core::system_error_text(code), 0);
}

IpcError IpcError::unexpected_eof() {
  return IpcError(Kind::Transport, asio::error::eof, "unexpected end of file", 0);
}

IpcError IpcError::early_eof() {
  return IpcError(Kind::Transport, asio::error::eof, "early eof", 0);
}

IpcError IpcError::write_zero() {
  return IpcError(Kind::Transport, std::make_error_code(std::errc::io_error), "write zero", 0);
}

IpcError IpcError::deserialize(std::string json_error) {
  return IpcError(Kind::Deserialize, {}, std::move(json_error), 0);
}

IpcError IpcError::too_large(std::uint64_t length) {
  return IpcError(Kind::TooLarge, {}, {}, length);
}

std::string IpcError::to_string() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("IPC transport error: {}", detail_);
    case Kind::Deserialize:
      return fmt::format("IPC message deserialization failed: {}", detail_);
    case Kind::TooLarge:
      return fmt::format("IPC message of {} bytes exceeds the {}-byte limit", length_,
                         MAX_FRAME_BYTES);
  }
  return {};
}

namespace codec::detail {

// Windows reports the end of a named pipe's peer as ERROR_BROKEN_PIPE (asio's broken_pipe there),
// ERROR_NO_DATA (232) or ERROR_PIPE_NOT_CONNECTED (233); no POSIX error has those numbers.
bool is_end_of_stream(const std::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe)
    return true;
  return ec.category() == std::system_category() && (ec.value() == 232 || ec.value() == 233);
}

}  // namespace codec::detail
}  // namespace tq_ipc
