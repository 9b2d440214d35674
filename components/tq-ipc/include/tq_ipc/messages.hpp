#pragma once

// The protocol's messages: requests (tq_ipc/requests.hpp) and replies (tq_ipc/responses.hpp).
// Both programs read and write them through tq-core's JSON layer:
//   tq_core::json::from_text<tq_ipc::RequestEnvelope>(body), tq_core::json::to_text(envelope)
// or, on a socket, through tq_ipc::codec (tq_ipc/codec.hpp).

#include "tq_ipc/requests.hpp"
#include "tq_ipc/responses.hpp"
