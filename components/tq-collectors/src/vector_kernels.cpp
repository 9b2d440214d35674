#include "vector_kernels.hpp"

#include <algorithm>

namespace tq_collectors::screenshot_stages {

// Four vectors of sums stay in registers across all the taps; summing tap by tap over the whole
// row instead would load and store every sum once per tap.
TQ_VECTOR_CLONES
void weighted_sum(float* out, const float* const* taps, const float* w, std::size_t count,
                  std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    Lanes s0{}, s1{}, s2{}, s3{};
    for (std::size_t k = 0; k < count; ++k) {
      const float* src = taps[k] + i;
      const Lanes wk = Lanes{} + w[k];
      add_scaled(s0, wk, src);
      add_scaled(s1, wk, src + kLanes);
      add_scaled(s2, wk, src + 2 * kLanes);
      add_scaled(s3, wk, src + 3 * kLanes);
    }
    std::memcpy(out + i, &s0, sizeof s0);
    std::memcpy(out + i + kLanes, &s1, sizeof s1);
    std::memcpy(out + i + 2 * kLanes, &s2, sizeof s2);
    std::memcpy(out + i + 3 * kLanes, &s3, sizeof s3);
  }
  for (; i < n; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) sum += w[k] * taps[k][i];
    out[i] = sum;
  }
}

TQ_VECTOR_CLONES
void to_floats(float* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

TQ_VECTOR_CLONES
void to_bytes(std::uint8_t* __restrict out, const float* __restrict in, std::size_t n) {
  // Lanczos' negative lobes overshoot on both sides of an edge; a convex combination (triangle,
  // Gaussian) leaves the range only by rounding error.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp(in[i] + 0.5f, 0.0f, 255.0f));
}

}  // namespace tq_collectors::screenshot_stages
