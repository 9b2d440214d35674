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
  }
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

// The row pass sums output pixels 2p and 2p + 1 together in one vector of two pixels of four
// channels: tap k loads input pixels base + k (low half, for 2p) and base + k + 1 (high half, for
// 2p + 1) at once, each half with its own weight. base is where both windows fit; a weight is 0
// where a pixel lies outside its window. One load a tap, and the weights laid out once per call.
struct PairPlan {
  std::size_t taps = 0;
  std::vector<std::int64_t> base;  // per pair, in input pixels
  std::vector<float> weights;      // per pair and tap, eight lanes
  std::int64_t before = 0;         // how far the loads reach before the first input pixel
  std::int64_t after = 0;          // and past the last
};

PairPlan plan_pairs(const Axis& axis, std::uint32_t in, std::uint32_t out) {
  const std::size_t pairs = (out + 1) / 2;
  PairPlan plan;
  plan.base.resize(pairs);
  // An odd last pixel is paired with itself; the copy is not written.
  const auto second = [&](std::size_t p) { return std::min<std::size_t>(2 * p + 1, out - 1); };
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::int64_t a = axis.first[2 * p], b = axis.first[second(p)];
    plan.base[p] = std::min(a, b - 1);
    plan.taps = std::max<std::size_t>(
        plan.taps, axis.taps + static_cast<std::size_t>(std::max(a, b - 1) - plan.base[p]));
  }
  plan.weights.assign(pairs * plan.taps * kLanes, 0.0f);
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t x[2] = {2 * p, second(p)};
    for (std::size_t half = 0; half < 2; ++half) {
      // Tap k of the pair reads pixel base + k + half.
      const auto skip = static_cast<std::size_t>(axis.first[x[half]] - plan.base[p]) - half;
      for (std::size_t j = 0; j < axis.taps; ++j)
        std::fill_n(&plan.weights[((p * plan.taps) + skip + j) * kLanes + half * 4], 4,
                    axis.weights[x[half] * axis.taps + j]);
    }
  }
  for (const std::int64_t base : plan.base) {
    plan.before = std::max(plan.before, -base);
    plan.after = std::max(plan.after, base + std::int64_t(plan.taps) + 1 - in);
  }
  return plan;
}

// Red, green and blue of the pair's first pixel and, if `both`, of its second, rounded and held
// to 0 to 255 in the vector: Lanczos overshoots at every edge, and a branch per channel would
// be mispredicted on busy images.
using Ints = std::int32_t __attribute__((vector_size(32)));
[[gnu::always_inline]] inline void store_pair(std::uint8_t* out, Lanes s, bool both) {
  const Lanes zero{}, top = zero + 255.0f;
  s += 0.5f;
  s = s < zero ? zero : s;
  s = s > top ? top : s;
  const Ints v = __builtin_convertvector(s, Ints);
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(v[c]);
  if (both)
    for (int c = 0; c < 3; ++c) out[3 + c] = static_cast<std::uint8_t>(v[4 + c]);
}

[[gnu::always_inline]] inline void add_tap(Lanes& sum, const float* w, const float* src) {
  Lanes wk;
  std::memcpy(&wk, w, sizeof wk);
  add_scaled(sum, wk, src);
}

// One output row from a row of floats, four a pixel, whose first input pixel is at `row`
// (readable from -plan.before to width + plan.after pixels). Four pairs at a time keep four sums
// in flight.
TQ_VECTOR_CLONES
void resample_row(std::uint8_t* out, const float* row, const PairPlan& plan, std::uint32_t width) {
  const std::size_t taps = plan.taps, stride = taps * kLanes;
  const float* const w = plan.weights.data();
  std::size_t p = 0;
  for (; 2 * (p + 4) <= width; p += 4) {
    const float* src[4];
    for (std::size_t j = 0; j < 4; ++j) src[j] = row + plan.base[p + j] * 4;
    const float* wp = w + p * stride;
    Lanes s0{}, s1{}, s2{}, s3{};
    for (std::size_t k = 0; k < taps; ++k) {
      add_tap(s0, wp + k * kLanes, src[0] + 4 * k);
      add_tap(s1, wp + stride + k * kLanes, src[1] + 4 * k);
      add_tap(s2, wp + 2 * stride + k * kLanes, src[2] + 4 * k);
      add_tap(s3, wp + 3 * stride + k * kLanes, src[3] + 4 * k);
    }
    store_pair(out + 6 * p, s0, true);
    store_pair(out + 6 * p + 6, s1, true);
    store_pair(out + 6 * p + 12, s2, true);
    store_pair(out + 6 * p + 18, s3, true);
  }
  for (; 2 * p < width; ++p) {
    const float* src = row + plan.base[p] * 4;
    Lanes s{};
    for (std::size_t k = 0; k < taps; ++k) add_tap(s, w + p * stride + k * kLanes, src + 4 * k);
    store_pair(out + 6 * p, s, 2 * p + 1 < width);
  }
}

}  // namespace

Image resample(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint32_t to_width, std::uint32_t to_height, Filter filter) {
  const Axis across = make_axis(width, to_width, filter);
  const Axis down = make_axis(height, to_height, filter);
  const std::size_t in_row = std::size_t{width} * 4;

  const PairPlan pairs = plan_pairs(across, width, to_width);

  // Input rows as floats, each converted once: the windows move down with the output rows, so
  // the rows one output row needs are always among the last `taps` converted.
  const std::size_t ring_rows = std::min<std::size_t>(down.taps, height);
  const auto ring = std::make_unique_for_overwrite<float[]>(ring_rows * in_row);
  const auto padded = std::make_unique_for_overwrite<float[]>(
      static_cast<std::size_t>(pairs.before + width + pairs.after) * 4);
  float* const sums = padded.get() + pairs.before * 4;
  std::vector<const float*> taps(down.taps);
  Image out{tq_core::pages::array<std::uint8_t>(std::size_t{to_width} * to_height * 3),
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
    for (std::int64_t j = 0; j < pairs.before; ++j) std::copy_n(sums, 4, padded.get() + j * 4);
    for (std::int64_t j = 0; j < pairs.after; ++j)
      std::copy_n(sums + in_row - 4, 4, sums + in_row + j * 4);
    resample_row(out.pixels.get() + std::size_t{y} * to_width * 3, sums, pairs, to_width);
  }
  return out;
}

}  // namespace tq_collectors::screenshot_stages
