#include "sha1.hpp"

#include <climits>

// clang-format off
#include <windows.h>
#include <bcrypt.h>  // uses the types of windows.h
// clang-format on

namespace tq_core::detail {

std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> data) {
  if (data.size() > ULONG_MAX) return std::nullopt;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
    return std::nullopt;
  std::array<std::uint8_t, 20> out{};
  const NTSTATUS status =
      BCryptHash(algorithm, nullptr, 0, const_cast<PUCHAR>(data.data()),
                 static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(out.size()));
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return out;
}

}  // namespace tq_core::detail
