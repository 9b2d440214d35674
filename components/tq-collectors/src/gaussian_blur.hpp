#pragma once

#include <cstdint>

namespace tq_collectors::screenshot_stages {

// Blurs 8-bit interleaved pixels in place with the separable Gaussian of standard deviation 6
// (37 taps, offsets -18 to 18), horizontally then vertically, in single-precision floating point,
// rounding each result to the nearest value in 0 to 255. Pixels beyond an edge repeat the edge.
void gaussian_blur(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                   std::uint32_t bands);

}  // namespace tq_collectors::screenshot_stages
