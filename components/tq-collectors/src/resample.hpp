#pragma once

#include <cstdint>
#include <memory>

#include "tq_core/pages.hpp"

namespace tq_collectors::screenshot_stages {

// Lanczos with a = 3 (windowed sinc), or the triangle (linear interpolation).
enum class Filter : std::uint8_t { Lanczos3, Triangle };

// 8-bit pixels, row by row without gaps, in memory of their own that goes back to the system with
// them.
struct Image {
  tq_core::pages::Array<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
};

// Resamples 8-bit RGBA pixels (width x height, row by row) to to_width x to_height and returns the
// red, green and blue channels: separably, down the columns first, then along the rows, in
// single-precision floating point. Output pixel x covers input [x * in/out, (x + 1) * in/out); when
// reducing, the filter is stretched by in/out, so every input pixel contributes. Each output
// pixel's weights are normalised to sum 1; pixels beyond an edge repeat the edge. Results are
// rounded to the nearest value in 0 to 255. All four sizes must be at least 1.
Image resample(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               std::uint32_t to_width, std::uint32_t to_height, Filter filter);

}  // namespace tq_collectors::screenshot_stages
