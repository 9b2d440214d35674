#pragma once

// The completion token for an Asio operation awaited for everything it completes with (an error
// code is a value to look at, never an exception), named once: a unity build puts several
// sources into one file, where each source's own copy of the name would clash.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tq_core::async {

inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tq_core::async
