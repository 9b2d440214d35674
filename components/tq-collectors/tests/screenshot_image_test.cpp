#include "tq_collectors/screenshot_image.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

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

    const auto decoded = vips::VImage::new_from_buffer(shot->jpeg.data(), shot->jpeg.size(), "");
    EXPECT_EQ(decoded.width(), static_cast<int>(c.out_w));
    EXPECT_EQ(decoded.height(), static_cast<int>(c.out_h));
    EXPECT_EQ(decoded.bands(), 3);
    // A flat colour survives scaling, blurring and encoding within JPEG's rounding.
    const auto centre =
        decoded.getpoint(static_cast<int>(c.out_w / 2), static_cast<int>(c.out_h / 2));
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
}

TEST(ScreenshotBlur, SpreadsAnEdgeLikeTheGaussianOfSixPixels) {
  namespace st = screenshot_stages;
  st::ensure_vips();
  // A black left half and a white right half; 960 wide, so no scaling comes first.
  tq_platform::CapturedFrame f = solid(960, 8, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 480; x < 960; ++x)
      for (int ch = 0; ch < 3; ++ch) f.pixels[(std::size_t{y} * 960 + x) * 4 + ch] = 255;
  const vips::VImage blurred = st::blur(st::rgb_view(f)).copy_memory();

  double weights[37], sum = 0;
  for (int i = 0; i < 37; ++i) sum += weights[i] = std::exp(-((i - 18.0) * (i - 18.0)) / 72.0);
  for (const int x : {460, 470, 478, 479, 480, 481, 490, 500}) {
    double expected = 0;
    for (int k = -18; k <= 18; ++k)
      if (x + k >= 480) expected += 255 * weights[k + 18] / sum;
    EXPECT_NEAR(blurred.getpoint(x, 4)[0], std::round(expected), 1) << "column " << x;
  }
  EXPECT_EQ(blurred.getpoint(0, 4)[0], 0);
  EXPECT_EQ(blurred.getpoint(959, 4)[0], 255);
}

// The blur is our own code; libvips' floating-point separable convolution with the same mask is
// the reference it must agree with, to rounding, over a busy image and at its edges.
TEST(ScreenshotBlur, AgreesWithLibvipsFloatConvolutionWithinOneStep) {
  namespace st = screenshot_stages;
  st::ensure_vips();
  // Gradients, hard edges and pseudo-random detail in each band; small enough that the kernel
  // reaches across most of it, and odd sizes so no loop runs in whole vectors only.
  constexpr std::uint32_t w = 203, h = 77;
  tq_platform::CapturedFrame f = solid(w, h);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &f.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = (x / 9 + y / 7) % 2 == 0 ? 250 : 5;
      p[2] = static_cast<std::uint8_t>(noise >> 24);
    }

  double weights[37], sum = 0;
  for (int i = 0; i < 37; ++i) sum += weights[i] = std::exp(-((i - 18.0) * (i - 18.0)) / 72.0);
  for (double& weight : weights) weight /= sum;
  vips::VImage mask = vips::VImage::new_matrix(37, 1, weights, 37);
  mask.set("scale", 1.0);
  mask.set("offset", 0.0);
  const vips::VImage reference =
      st::rgb_view(f)
          .convsep(mask, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT))
          .rint()
          .cast(VIPS_FORMAT_UCHAR)
          .copy_memory();
  const vips::VImage ours = st::blur(st::rgb_view(f));

  ASSERT_EQ(ours.width(), static_cast<int>(w));
  ASSERT_EQ(ours.height(), static_cast<int>(h));
  ASSERT_EQ(ours.bands(), 3);
  const std::size_t n = VIPS_IMAGE_SIZEOF_IMAGE(ours.get_image());
  ASSERT_EQ(n, VIPS_IMAGE_SIZEOF_IMAGE(reference.get_image()));
  const auto* a = static_cast<const std::uint8_t*>(ours.data());
  const auto* b = static_cast<const std::uint8_t*>(reference.data());
  int worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(a[i] - b[i]) > worst) worst = std::abs(a[i] - b[i]), at = i;
  EXPECT_LE(worst, 1) << "at x " << at / 3 % w << ", y " << at / 3 / w << ", band " << at % 3;
}

}  // namespace
}  // namespace tq_collectors
