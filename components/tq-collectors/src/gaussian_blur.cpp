#include "gaussian_blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

// libvips' floating-point convolution has no vector code and costs more than the rest of the
// screenshot path together; this one works on eight floats at a time. On x86-64 a second copy for
// AVX2 is chosen at load time where the processor has it. Not under ThreadSanitizer: the choice is
// made by a resolver that the dynamic linker runs before the sanitizer's runtime exists, and the
// instrumented resolver crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TQ_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TQ_VECTOR_CLONES
#endif

namespace tq_collectors::screenshot_stages {
namespace {

constexpr int kRadius = 18;
constexpr int kTaps = 2 * kRadius + 1;

// exp(-x^2 / (2 * 6^2)), normalised to sum 1 in double precision first.
const std::array<float, kTaps>& weights() {
  static const std::array<float, kTaps> w = [] {
    std::array<double, kTaps> exact{};
    double sum = 0;
    for (int i = 0; i < kTaps; ++i) {
      const double x = i - kRadius;
      sum += exact[i] = std::exp(-(x * x) / 72.0);
    }
    std::array<float, kTaps> out{};
    for (int i = 0; i < kTaps; ++i) out[i] = static_cast<float>(exact[i] / sum);
    return out;
  }();
  return w;
}

// Eight floats; on a target without 256-bit registers the compiler splits each operation in two.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);

// Adds w times the eight floats at src to sum (unaligned load). Not a function returning a
// vector: that would give the default copy a different calling convention.
[[gnu::always_inline]] inline void add_scaled(Lanes& sum, const Lanes& w, const float* src) {
  Lanes v;
  std::memcpy(&v, src, sizeof v);
  sum += w * v;
}

// out[i] = sum over k of w[k] * taps[k][i]: both passes reduce to this, the horizontal one with
// taps that are shifted views of one padded row, the vertical one with taps that are rows. Four
// vectors of sums stay in registers across all the taps; summing tap by tap over the whole row
// instead would load and store every sum once per tap.
TQ_VECTOR_CLONES
void weighted_sum(float* out, const float* const* taps, const float* w, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    Lanes s0{}, s1{}, s2{}, s3{};
    for (int k = 0; k < kTaps; ++k) {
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
    for (int k = 0; k < kTaps; ++k) sum += w[k] * taps[k][i];
    out[i] = sum;
  }
}

TQ_VECTOR_CLONES
void to_floats(float* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

TQ_VECTOR_CLONES
void to_bytes(std::uint8_t* __restrict out, const float* __restrict in, std::size_t n) {
  // Every sum is a convex combination of values in 0 to 255, so only rounding error can push it
  // past 255; none is negative.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(std::min(in[i] + 0.5f, 255.0f));
}

}  // namespace

void gaussian_blur(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                   std::uint32_t bands) {
  if (width == 0 || height == 0 || bands == 0) return;
  const auto& w = weights();
  const std::size_t row = std::size_t{width} * bands;
  const std::size_t edge = std::size_t{kRadius} * bands;
  // Every element is written before it is read.
  const auto horizontal = std::make_unique_for_overwrite<float[]>(row * height);
  const auto padded = std::make_unique_for_overwrite<float[]>(row + 2 * edge);
  std::array<const float*, kTaps> taps{};
  for (int k = 0; k < kTaps; ++k) taps[k] = padded.get() + std::size_t(k) * bands;

  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + y * row;
    to_floats(padded.get() + edge, in, row);
    for (std::size_t x = 0; x < kRadius; ++x)
      for (std::uint32_t b = 0; b < bands; ++b) {
        padded[x * bands + b] = in[b];
        padded[edge + row + x * bands + b] = in[row - bands + b];
      }
    weighted_sum(horizontal.get() + y * row, taps.data(), w.data(), row);
  }

  const auto sums = std::make_unique_for_overwrite<float[]>(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (int k = 0; k < kTaps; ++k) {
      const auto from = std::clamp<std::ptrdiff_t>(std::ptrdiff_t{y} + k - kRadius, 0, height - 1);
      taps[k] = horizontal.get() + static_cast<std::size_t>(from) * row;
    }
    weighted_sum(sums.get(), taps.data(), w.data(), row);
    to_bytes(pixels + y * row, sums.get(), row);
  }
}

}  // namespace tq_collectors::screenshot_stages
