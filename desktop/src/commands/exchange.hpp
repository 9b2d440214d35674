#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "ipc_client/ipc_client.hpp"

namespace tolvenar_desktop::commands {

// What an Error reply means to a command: a failure with the agent's message (every command but
// ping), or just another reply of an unexpected kind (ping, which takes only Pong).
enum class ErrorReply { Fails, Unexpected };

// Sends `request` to the agent and yields its reply of kind `Kind`, or the command's failure text:
// the client's text, the agent's message, or `unexpected` followed by the reply's debug
// rendering (which never shows the API key).
template <typename Kind>
asio::awaitable<std::expected<Kind, std::string>> ask(tq_ipc::IpcRequest request,
                                                      std::string_view unexpected,
                                                      ErrorReply error_reply = ErrorReply::Fails) {
  auto reply = co_await ipc_client::request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* kind = std::get_if<Kind>(&reply->variant())) co_return std::move(*kind);
  if (const auto* error = std::get_if<tq_ipc::IpcResponse::Error>(&reply->variant());
      error && error_reply == ErrorReply::Fails)
    co_return std::unexpected(error->message);
  co_return std::unexpected(std::string(unexpected).append(reply->fmt_debug()));
}

}  // namespace tolvenar_desktop::commands
