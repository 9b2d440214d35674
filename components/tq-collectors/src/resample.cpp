#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "vector_kernels.hpp"

namespace tq_collectors::screenshot_stages {
namespace {

double lanczos3(double t) {
  t = std::abs(t);
  if (t == 0) return 1;
  if (t >= 3) return 0;
  const double pt = std::numbers::pi * t;
  return 3 * std::sin(pt) * std::sin(pt / 3) / (pt * pt);
}

double triangle(double t) {
  return std::max(0.0, 1 - std::abs(t));
}

// The weights of one direction, computed once for all rows or columns: output pixel x reads
// `taps` input pixels from first[x] on, which may start before the first input pixel or run past
// the last, with the weights at weights[x * taps]. Trailing weights of a shorter window are 0.
struct Axis {
  std::size_t taps = 0;
  std::vector<std::int64_t> first;
  std::vector<float> weights;
  std::int64_t before = 0;  // how far the windows reach before the first input pixel
  std::int64_t after = 0;   // and past the last
};

Axis make_axis(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double support = filter == Filter::Lanczos3 ? 3 : 1;
  const auto f = filter == Filter::Lanczos3 ? lanczos3 : triangle;
  const std::int64_t wide = std::max(in, out);
  // The distance from input pixel i's centre to output pixel x's, in units of the filter, which a
  // reduction stretches by in/out: ((2i + 1) out - (2x + 1) in) / (2 max(in, out)). The numerator
  // is a whole number, so mirrored pixels get exactly mirrored weights.
  const auto weight = [&](std::int64_t i, std::int64_t x) {
    return f(static_cast<double>((2 * i + 1) * out - (2 * x + 1) * in) /
             static_cast<double>(2 * wide));
  };
  const double reach = support * static_cast<double>(wide) / out;  // in input pixels
  const auto candidates = [&](std::int64_t x) {
    const double centre = (static_cast<double>(x) + 0.5) * in / out;
    return std::pair{static_cast<std::int64_t>(std::floor(centre - reach)) - 1,
                     static_cast<std::int64_t>(std::ceil(centre + reach)) + 1};
  };

  Axis axis;
  axis.first.resize(out);
  std::vector<std::int64_t> last(out);
  for (std::int64_t x = 0; x < out; ++x) {
    auto [from, to] = candidates(x);
    while (from < to && weight(from, x) == 0) ++from;
    while (to > from && weight(to, x) == 0) --to;
    axis.first[x] = from;
    last[x] = to;
    axis.taps = std::max<std::size_t>(axis.taps, static_cast<std::size_t>(to - from + 1));
    axis.before = std::max(axis.before, -from);
  }
  for (const std::int64_t from : axis.first)
    axis.after = std::max(axis.after, from + std::int64_t(axis.taps) - in);
  axis.weights.assign(out * axis.taps, 0.0f);
  std::vector<double> exact(axis.taps);
  for (std::int64_t x = 0; x < out; ++x) {
    double sum = 0;
    const std::int64_t n = last[x] - axis.first[x] + 1;
    for (std::int64_t k = 0; k < n; ++k) sum += exact[k] = weight(axis.first[x] + k, x);
    for (std::int64_t k = 0; k < n; ++k)
      axis.weights[x * axis.taps + k] = static_cast<float>(exact[k] / sum);
  }
  return axis;
}

// Two output pixels in one vector, four channels each: the low half sums pixels from a, the high
// half from b, each with its own weight (w holds both, four times each).
// The halves are joined in registers: writing them to memory and reading the whole back would
// stall every load.
using Quad = float __attribute__((vector_size(16)));
[[gnu::always_inline]] inline void add_pair(Lanes& sum, const float* w, const float* a,
                                            const float* b) {
  Quad low, high;
  std::memcpy(&low, a, sizeof low);
  std::memcpy(&high, b, sizeof high);
  Lanes wv;
  std::memcpy(&wv, w, sizeof wv);
  sum += wv * __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// Red, green and blue of the pair's first pixel and, if `both`, of its second.
[[gnu::always_inline]] inline void store_pair(std::uint8_t* out, const Lanes& s, bool both) {
  for (int c = 0; c < 3; ++c) out[c] = to_byte(s[c]);
  if (both)
    for (int c = 0; c < 3; ++c) out[3 + c] = to_byte(s[4 + c]);
}

// One output row from one padded row of floats (four a pixel). first holds each output pixel's
// first input pixel within the padded row, and one more entry when the width is odd;
// pair_weights the weights of output pixels 2p and 2p + 1 interleaved for add_pair. Four pairs at
// a time keep four sums in flight.
TQ_VECTOR_CLONES
void resample_row(std::uint8_t* out, const float* row, const std::int64_t* first,
                  const float* pair_weights, std::size_t taps, std::uint32_t width) {
  const std::size_t pair_stride = taps * kLanes;
  std::size_t p = 0;
  for (; 2 * (p + 4) <= width; p += 4) {
    const float* src[8];
    for (std::size_t j = 0; j < 8; ++j) src[j] = row + first[2 * p + j] * 4;
    const float* w = pair_weights + p * pair_stride;
    Lanes s0{}, s1{}, s2{}, s3{};
    for (std::size_t k = 0; k < taps; ++k) {
      const std::size_t at = 4 * k, wk = kLanes * k;
      add_pair(s0, w + wk, src[0] + at, src[1] + at);
      add_pair(s1, w + pair_stride + wk, src[2] + at, src[3] + at);
      add_pair(s2, w + 2 * pair_stride + wk, src[4] + at, src[5] + at);
      add_pair(s3, w + 3 * pair_stride + wk, src[6] + at, src[7] + at);
    }
    store_pair(out + 6 * p, s0, true);
    store_pair(out + 6 * p + 6, s1, true);
    store_pair(out + 6 * p + 12, s2, true);
    store_pair(out + 6 * p + 18, s3, true);
  }
  for (; 2 * p < width; ++p) {
    const float* a = row + first[2 * p] * 4;
    const float* b = row + first[2 * p + 1] * 4;
    const float* w = pair_weights + p * pair_stride;
    Lanes s{};
    for (std::size_t k = 0; k < taps; ++k) add_pair(s, w + kLanes * k, a + 4 * k, b + 4 * k);
    store_pair(out + 6 * p, s, 2 * p + 1 < width);
  }
}

}  // namespace

Image resample(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint32_t to_width, std::uint32_t to_height, Filter filter) {
  const Axis across = make_axis(width, to_width, filter);
  const Axis down = make_axis(height, to_height, filter);
  const std::size_t in_row = std::size_t{width} * 4;

  // The horizontal weights laid out for resample_row; an odd last pixel is paired with itself.
  const std::size_t pairs = (to_width + 1) / 2;
  std::vector<std::int64_t> first(2 * pairs);
  std::vector<float> pair_weights(pairs * across.taps * kLanes);
  for (std::size_t x = 0; x < 2 * pairs; ++x) {
    const std::size_t from = std::min<std::size_t>(x, to_width - 1);
    first[x] = across.first[from] + across.before;
    for (std::size_t k = 0; k < across.taps; ++k)
      for (std::size_t c = 0; c < 4; ++c)
        pair_weights[(x / 2 * across.taps + k) * kLanes + x % 2 * 4 + c] =
            across.weights[from * across.taps + k];
  }

  // Input rows as floats, each converted once: the windows move down with the output rows, so
  // the rows one output row needs are always among the last `taps` converted.
  const std::size_t ring_rows = std::min<std::size_t>(down.taps, height);
  const auto ring = std::make_unique_for_overwrite<float[]>(ring_rows * in_row);
  const auto padded = std::make_unique_for_overwrite<float[]>(
      static_cast<std::size_t>(across.before + width + across.after) * 4);
  float* const sums = padded.get() + across.before * 4;
  std::vector<const float*> taps(down.taps);
  Image out{std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{to_width} * to_height * 3),
            to_width, to_height, 3};

  std::int64_t converted = 0;
  for (std::uint32_t y = 0; y < to_height; ++y) {
    for (std::size_t k = 0; k < down.taps; ++k) {
      const auto r = std::clamp<std::int64_t>(down.first[y] + std::int64_t(k), 0, height - 1);
      for (; converted <= r; ++converted)
        to_floats(ring.get() + static_cast<std::size_t>(converted) % ring_rows * in_row,
                  rgba + static_cast<std::size_t>(converted) * in_row, in_row);
      taps[k] = ring.get() + static_cast<std::size_t>(r) % ring_rows * in_row;
    }
    weighted_sum(sums, taps.data(), down.weights.data() + y * down.taps, down.taps, in_row);
    for (std::int64_t j = 0; j < across.before; ++j) std::copy_n(sums, 4, padded.get() + j * 4);
    for (std::int64_t j = 0; j < across.after; ++j)
      std::copy_n(sums + in_row - 4, 4, sums + in_row + j * 4);
    resample_row(out.pixels.get() + std::size_t{y} * to_width * 3, padded.get(), first.data(),
                 pair_weights.data(), across.taps, to_width);
  }
  return out;
}

}  // namespace tq_collectors::screenshot_stages
