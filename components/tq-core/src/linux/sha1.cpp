#include "sha1.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace tq_core::detail {

std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != 20)
    return std::nullopt;
  std::array<std::uint8_t, 20> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace tq_core::detail
