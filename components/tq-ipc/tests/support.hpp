#pragma once

// Both ends of the platform's local byte stream on one io_context (SocketPair, from the
// platform's stream_pair.hpp), and frames to feed it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "stream_pair.hpp"

namespace tq_ipc::testing {

inline std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

}  // namespace tq_ipc::testing
