#include "sodium.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "tq_security/secret_bytes.hpp"

namespace tq_security {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

namespace detail {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("operating system random number generator is unavailable\n", stderr);
    std::abort();
  }
}

}  // namespace detail
}  // namespace tq_security
