#pragma once

namespace tq_security::detail {

// Initialises libsodium once per process. Without it there is no secure random source, and no
// key or nonce may be made: the process ends with a message instead of going on without one.
void ensure_sodium();

}  // namespace tq_security::detail
