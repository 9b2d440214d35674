#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The loops of the screenshot's image step (scaling and blur) work on eight floats at a time with
// the compiler's vector types. On x86-64 a second copy of each for AVX2 and FMA is chosen at load
// time where the processor has them. Not under ThreadSanitizer: the choice is made by a resolver
// that the dynamic linker runs before the sanitizer's runtime exists, and the instrumented
// resolver crashes. Only ELF programs have such resolvers (not Windows).
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define TQ_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TQ_VECTOR_CLONES
#endif

namespace tq_collectors::screenshot_stages {

// Eight floats; on a target without 256-bit registers the compiler splits each operation in two.
using Lanes = float __attribute__((vector_size(32)));
inline constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);

// Adds w times the eight floats at src to sum (unaligned load). Not a function returning a
// vector: that would give the default copy a different calling convention.
[[gnu::always_inline]] inline void add_scaled(Lanes& sum, const Lanes& w, const float* src) {
  Lanes v;
  std::memcpy(&v, src, sizeof v);
  sum += w * v;
}

// out[i] = sum over k < count of w[k] * taps[k][i], for i < n. A separable filter's pass across
// rows is this with rows as taps; a pass along a row whose weights are the same for every pixel
// is this with taps that are shifted views of one padded row.
void weighted_sum(float* out, const float* const* taps, const float* w, std::size_t count,
                  std::size_t n);

void to_floats(float* __restrict out, const std::uint8_t* __restrict in, std::size_t n);

// Each value rounded to the nearest integer and held to 0 to 255.
void to_bytes(std::uint8_t* __restrict out, const float* __restrict in, std::size_t n);

}  // namespace tq_collectors::screenshot_stages
