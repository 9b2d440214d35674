#include "tq_collectors/screenshot_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "gaussian_blur.hpp"
#include "screenshot_stages.hpp"

namespace tq_collectors {
namespace {

tq_platform::CapturedFrame solid(std::uint32_t w, std::uint32_t h,
                                 std::array<std::uint8_t, 4> rgba = {40, 120, 200, 255}) {
  tq_platform::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4)
    std::copy(rgba.begin(), rgba.end(), f.pixels.begin() + static_cast<std::ptrdiff_t>(i));
  return f;
}

struct JpegHeader {
  bool baseline = false;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> sampling;  // one H:V byte per component
};

// Reads the frame header straight from the bytes, so the layout is checked independently of any
// decoder's conversions.
std::optional<JpegHeader> read_frame_header(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (marker >= 0xC0 && marker <= 0xC2) {
      JpegHeader h;
      h.baseline = marker == 0xC0;
      h.height = std::uint32_t{jpeg[i + 5]} << 8 | jpeg[i + 6];
      h.width = std::uint32_t{jpeg[i + 7]} << 8 | jpeg[i + 8];
      for (std::size_t c = 0; c < jpeg[i + 9]; ++c) h.sampling.push_back(jpeg[i + 11 + c * 3]);
      return h;
    }
    i += 2 + length;
  }
  return std::nullopt;
}

struct Decoded {
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  std::vector<std::uint8_t> rgb;
};

// Decodes with libjpeg-turbo, the decoder most receivers of these files use.
std::optional<Decoded> decode(const std::vector<std::uint8_t>& jpeg) {
  const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), &tjDestroy);
  Decoded d;
  if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &d.width, &d.height,
                          &d.subsampling, &d.colorspace) != 0)
    return std::nullopt;
  d.rgb.resize(std::size_t(d.width) * d.height * 3);
  if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height,
                    TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;
  return d;
}

TEST(EncodeScreenshot, ScalesToTheFidelitysLimitAndEncodesAtFullChromaResolution) {
  struct Case {
    std::uint32_t w, h;
    ScreenshotFidelity fidelity;
    std::uint32_t out_w, out_h;
  };
  const auto full = ScreenshotFidelity::Full;
  const auto blurred = ScreenshotFidelity::Blurred;
  for (const auto& c : {Case{3840, 2160, full, 1600, 900}, Case{3840, 2160, blurred, 960, 540},
                        Case{1280, 720, full, 1280, 720}, Case{1280, 720, blurred, 960, 540},
                        Case{1000, 5000, full, 320, 1600}, Case{2561, 1441, full, 1600, 900},
                        Case{4000, 1, full, 1600, 1}, Case{1, 1, blurred, 1, 1}}) {
    const auto shot = encode_screenshot(solid(c.w, c.h), c.fidelity);
    ASSERT_TRUE(shot.has_value()) << c.w << "x" << c.h << ": " << shot.error().to_string();
    EXPECT_EQ(shot->width, c.out_w);
    EXPECT_EQ(shot->height, c.out_h);

    const auto header = read_frame_header(shot->jpeg);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->baseline);
    EXPECT_EQ(header->width, c.out_w);
    EXPECT_EQ(header->height, c.out_h);
    EXPECT_EQ(header->sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11})) << "4:4:4";

    const auto decoded = decode(shot->jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, static_cast<int>(c.out_w));
    EXPECT_EQ(decoded->height, static_cast<int>(c.out_h));
    EXPECT_EQ(decoded->colorspace, TJCS_YCbCr) << "three components";
    EXPECT_EQ(decoded->subsampling, TJSAMP_444);
    // A flat colour survives scaling, blurring and encoding within JPEG's rounding.
    const std::uint8_t* centre =
        &decoded->rgb[((c.out_h / 2) * std::size_t{c.out_w} + c.out_w / 2) * 3];
    EXPECT_NEAR(centre[0], 40, 4);
    EXPECT_NEAR(centre[1], 120, 4);
    EXPECT_NEAR(centre[2], 200, 4);
  }
}

TEST(EncodeScreenshot, RefusesAFrameShorterThanItsSize) {
  struct Case {
    std::uint32_t w, h;
    std::ptrdiff_t extra_bytes;
    bool accepted;
  };
  for (const auto& c : {Case{64, 48, -1, false}, Case{64, 48, 1, true}, Case{64, 48, 0, true},
                        Case{UINT32_MAX, UINT32_MAX, 0, false}}) {
    tq_platform::CapturedFrame f =
        c.w == UINT32_MAX ? tq_platform::CapturedFrame{} : solid(c.w, c.h);
    f.width = c.w;
    f.height = c.h;
    f.pixels.resize(
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(f.pixels.size()) + c.extra_bytes));
    const auto shot = encode_screenshot(f, ScreenshotFidelity::Full);
    EXPECT_EQ(shot.has_value(), c.accepted) << c.w << " " << c.extra_bytes;
    if (!c.accepted) {
      EXPECT_EQ(shot.error(), tq_core::DomainError::serialization(
                                  "captured frame dimensions did not match its pixel buffer"));
    }
  }
}

TEST(EncodeScreenshot, AnImageTheEncoderCannotTakeIsASerializationError) {
  const auto shot = encode_screenshot(tq_platform::CapturedFrame{}, ScreenshotFidelity::Full);
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().kind(), tq_core::DomainError::Kind::Serialization);
  EXPECT_TRUE(shot.error().text().starts_with("failed to JPEG-encode screenshot: "))
      << shot.error().text();

  // Scaling keeps every side far below the format's limit, so a side over 65535 can only reach
  // the encoder directly; its own words follow the prefix.
  const std::vector<std::uint8_t> strip(65536 * 3, 128);
  namespace st = screenshot_stages;
  for (const auto& view :
       {st::ImageView{strip.data(), 65536, 1, 3}, st::ImageView{strip.data(), 1, 65536, 3}}) {
    const auto jpeg = st::encode_jpeg(view, 78);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_EQ(jpeg.error().kind(), tq_core::DomainError::Kind::Serialization);
    const std::string_view prefix = "failed to JPEG-encode screenshot: ";
    EXPECT_TRUE(jpeg.error().text().starts_with(prefix)) << jpeg.error().text();
    EXPECT_GT(jpeg.error().text().size(), prefix.size() + 5) << jpeg.error().text();
  }
}

namespace st = screenshot_stages;

// Gradients, hard edges and pseudo-random detail in each band: what makes a filter's negative
// lobes overshoot and its edges show.
tq_platform::CapturedFrame busy(std::uint32_t w, std::uint32_t h) {
  tq_platform::CapturedFrame f = solid(w, h);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &f.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = (x / 9 + y / 7) % 2 == 0 ? 250 : 5;
      p[2] = static_cast<std::uint8_t>(noise >> 24);
    }
  return f;
}

std::vector<std::uint8_t> rgb_of(const tq_platform::CapturedFrame& f) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < f.pixels.size(); i += 4)
    rgb.insert(rgb.end(), f.pixels.begin() + static_cast<std::ptrdiff_t>(i),
               f.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  return rgb;
}

// The reference for the separable filters: for each output position along one direction, the
// input positions it reads and their weights.
struct Tap {
  std::int64_t at;
  double weight;
};
using Taps = std::vector<std::vector<Tap>>;

// Red, green and blue of `pixels` (`channels` a pixel) filtered along the rows with `across`,
// then down the columns with `down`, in double precision; positions beyond an edge read the edge
// pixel. Each result rounded to the nearest integer in 0 to 255.
std::vector<std::uint8_t> reference(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                                    std::uint32_t channels, const Taps& across, const Taps& down) {
  const auto clamp = [](std::int64_t i, std::uint32_t n) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, n - 1));
  };
  const std::size_t ow = across.size(), oh = down.size();
  std::vector<double> rows(h * ow * 3, 0.0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < ow; ++x)
      for (const Tap& t : across[x])
        for (std::size_t c = 0; c < 3; ++c)
          rows[(y * ow + x) * 3 + c] += t.weight * pixels[(y * w + clamp(t.at, w)) * channels + c];
  std::vector<std::uint8_t> out(oh * ow * 3);
  for (std::size_t y = 0; y < oh; ++y)
    for (std::size_t x = 0; x < ow; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0;
        for (const Tap& t : down[y]) sum += t.weight * rows[(clamp(t.at, h) * ow + x) * 3 + c];
        out[(y * ow + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(sum), 0.0, 255.0));
      }
  return out;
}

Taps normalised(Taps taps) {
  for (auto& list : taps) {
    double sum = 0;
    for (const Tap& t : list) sum += t.weight;
    for (Tap& t : list) t.weight /= sum;
  }
  return taps;
}

Taps gaussian_taps(std::uint32_t n) {
  Taps taps(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = -18; k <= 18; ++k)
      taps[i].push_back({i + k, std::exp(-double(k * k) / (2 * 6.0 * 6.0))});
  return normalised(taps);
}

// Output pixel x is centred on input position (x + 0.5) * in / out; a reduction stretches the
// filter by in / out.
Taps resampling_taps(std::uint32_t in, std::uint32_t out, st::Filter filter) {
  const auto sinc = [](double x) {
    return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  };
  const double a = filter == st::Filter::Lanczos3 ? 3 : 1;
  const auto kernel = [&](double t) {
    if (std::abs(t) >= a) return 0.0;
    return filter == st::Filter::Lanczos3 ? sinc(t) * sinc(t / 3) : 1 - std::abs(t);
  };
  const double scale = double(in) / out, stretch = std::max(scale, 1.0);
  Taps taps(out);
  for (std::uint32_t x = 0; x < out; ++x) {
    const double centre = (x + 0.5) * scale;
    for (auto i = std::int64_t(std::floor(centre - a * stretch)) - 1;
         i <= std::int64_t(std::ceil(centre + a * stretch)) + 1; ++i)
      if (const double w = kernel((i + 0.5 - centre) / stretch); w != 0) taps[x].push_back({i, w});
  }
  return normalised(taps);
}

// Largest difference per channel, and where.
std::string worst_difference(const std::uint8_t* ours, const std::vector<std::uint8_t>& expected,
                             std::size_t width, int& worst) {
  worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (std::abs(ours[i] - expected[i]) > worst) worst = std::abs(ours[i] - expected[i]), at = i;
  return "at x " + std::to_string(at / 3 % width) + ", y " + std::to_string(at / 3 / width) +
         ", band " + std::to_string(at % 3);
}

TEST(ScreenshotScaling, AgreesWithADoublePrecisionReferenceWithinOneStep) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    st::Filter filter;
  };
  const auto lanczos = st::Filter::Lanczos3;
  const auto triangle = st::Filter::Triangle;
  for (const auto& c : {Case{3840, 2160, 1600, 900, lanczos}, Case{3840, 2160, 960, 540, triangle},
                        Case{1920, 1080, 1600, 900, lanczos}, Case{1000, 5000, 320, 1600, lanczos},
                        Case{1600, 900, 1600, 900, lanczos}, Case{1, 1, 1, 1, lanczos},
                        Case{1, 1, 1, 1, triangle}, Case{2, 65535, 1, 1600, lanczos},
                        Case{2, 65535, 1, 960, triangle}, Case{203, 77, 37, 14, lanczos}}) {
    const auto frame = busy(c.w, c.h);
    const st::Image ours = st::resample(frame.pixels.data(), c.w, c.h, c.out_w, c.out_h, c.filter);
    ASSERT_EQ(ours.width, c.out_w);
    ASSERT_EQ(ours.height, c.out_h);
    ASSERT_EQ(ours.channels, 3u);
    const auto expected =
        reference(frame.pixels.data(), c.w, c.h, 4, resampling_taps(c.w, c.out_w, c.filter),
                  resampling_taps(c.h, c.out_h, c.filter));
    int worst = 0;
    const auto where = worst_difference(ours.pixels.get(), expected, c.out_w, worst);
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " to " << c.out_w << "x" << c.out_h << " " << where;
  }
}

TEST(ScreenshotScaling, KeepsAFlatColourExactlyFlat) {
  for (const auto filter : {st::Filter::Lanczos3, st::Filter::Triangle})
    for (const std::array<std::uint8_t, 4> colour :
         {std::array<std::uint8_t, 4>{40, 120, 200, 255}, {0, 255, 1, 0}}) {
      const auto frame = solid(1000, 563, colour);
      const st::Image out = st::resample(frame.pixels.data(), 1000, 563, 333, 187, filter);
      const std::size_t n = std::size_t{out.width} * out.height;
      std::size_t off = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (!std::equal(colour.begin(), colour.begin() + 3, out.pixels.get() + i * 3)) ++off;
      EXPECT_EQ(off, 0u) << "pixels off the colour " << int(colour[0]) << "," << int(colour[1])
                         << "," << int(colour[2]);
    }
}

TEST(ScreenshotScaling, SpreadsASingleBrightPixelSymmetrically) {
  // The bright pixel is the input's centre, which falls between the middle two of an even number
  // of output pixels: those four share it equally, and the rest mirror each other.
  constexpr std::size_t n = 40;
  for (const auto filter : {st::Filter::Lanczos3, st::Filter::Triangle}) {
    auto frame = solid(99, 99, {0, 0, 0, 255});
    std::fill_n(&frame.pixels[(49 * 99 + 49) * 4], 3, 255);
    const st::Image out = st::resample(frame.pixels.data(), 99, 99, n, n, filter);
    const auto at = [&](std::size_t x, std::size_t y) { return out.pixels[(y * n + x) * 3]; };
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        ASSERT_EQ(at(x, y), at(n - 1 - x, y)) << x << "," << y;
        ASSERT_EQ(at(x, y), at(x, n - 1 - y)) << x << "," << y;
        ASSERT_EQ(at(x, y), at(y, x)) << x << "," << y;
        ASSERT_LE(at(x, y), at(n / 2, n / 2)) << x << "," << y;
      }
    EXPECT_GT(at(n / 2, n / 2), 0);
    EXPECT_LT(at(n / 2, n / 2), 255);
  }
}

TEST(ScreenshotBlur, SpreadsAnEdgeLikeTheGaussianOfSixPixels) {
  // A black left half and a white right half; 960 wide, so no scaling comes first.
  tq_platform::CapturedFrame f = solid(960, 8, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 480; x < 960; ++x)
      for (int ch = 0; ch < 3; ++ch) f.pixels[(std::size_t{y} * 960 + x) * 4 + ch] = 255;
  auto blurred = rgb_of(f);
  st::gaussian_blur(blurred.data(), 960, 8, 3);
  const auto at = [&](std::size_t x, std::size_t y) { return blurred[(y * 960 + x) * 3]; };

  double weights[37], sum = 0;
  for (int i = 0; i < 37; ++i) sum += weights[i] = std::exp(-((i - 18.0) * (i - 18.0)) / 72.0);
  for (const int x : {460, 470, 478, 479, 480, 481, 490, 500}) {
    double expected = 0;
    for (int k = -18; k <= 18; ++k)
      if (x + k >= 480) expected += 255 * weights[k + 18] / sum;
    EXPECT_NEAR(at(x, 4), std::round(expected), 1) << "column " << x;
  }
  EXPECT_EQ(at(0, 4), 0);
  EXPECT_EQ(at(959, 4), 255);
}

// The blur is single precision, vectorised; a plain double-precision convolution with the same
// kernel is the reference it must agree with, to rounding, over a busy image and at its edges.
TEST(ScreenshotBlur, AgreesWithADoublePrecisionReferenceWithinOneStep) {
  // Small enough that the kernel reaches across most of it, and odd sizes so no loop runs in
  // whole vectors only.
  constexpr std::uint32_t w = 203, h = 77;
  const auto frame = busy(w, h);
  auto ours = rgb_of(frame);
  st::gaussian_blur(ours.data(), w, h, 3);
  const auto expected = reference(frame.pixels.data(), w, h, 4, gaussian_taps(w), gaussian_taps(h));
  int worst = 0;
  const auto where = worst_difference(ours.data(), expected, w, worst);
  EXPECT_LE(worst, 1) << where;
}

}  // namespace
}  // namespace tq_collectors
