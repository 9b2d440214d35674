#include "gaussian_blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "tq_core/pages.hpp"
#include "vector_kernels.hpp"

// A general-purpose floating-point convolution without vector code cost more than the rest of the
// screenshot path together; this one runs on the shared vector kernels.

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

}  // namespace

void gaussian_blur(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                   std::uint32_t bands) {
  if (width == 0 || height == 0 || bands == 0) return;
  const auto& w = weights();
  const std::size_t row = std::size_t{width} * bands;
  const std::size_t edge = std::size_t{kRadius} * bands;
  // Every element is written before it is read.
  const auto horizontal = tq_core::pages::array<float>(row * height);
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
    weighted_sum(horizontal.get() + y * row, taps.data(), w.data(), kTaps, row);
  }

  const auto sums = std::make_unique_for_overwrite<float[]>(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (int k = 0; k < kTaps; ++k) {
      const auto from = std::clamp<std::ptrdiff_t>(std::ptrdiff_t{y} + k - kRadius, 0, height - 1);
      taps[k] = horizontal.get() + static_cast<std::size_t>(from) * row;
    }
    weighted_sum(sums.get(), taps.data(), w.data(), kTaps, row);
    to_bytes(pixels + y * row, sums.get(), row);
  }
}

}  // namespace tq_collectors::screenshot_stages
