// The screenshot path: capture of the primary monitor, then scaling, blurring and JPEG encoding
// of 1920x1080 and 3840x2160 frames at both fidelities, stage by stage and as a whole.
// The capture runs against $DISPLAY: start Xvfb with the screen size to measure and with -noreset,
// or the server starts over between two benchmarks and may drop the next one's connection. Every
// figure's CPU column is the processor time of the whole process, all threads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "gaussian_blur.hpp"
#include "screenshot_stages.hpp"
#include "tq_collectors/screenshot_image.hpp"
#include "tq_platform/probes.hpp"

namespace {

// The agent fixes glibc's threshold for mapping a block of its own (see its process set-up), so
// each screenshot's large buffers are fresh mappings whose pages are first touched in the path.
// Without the same setting here, the buffers of one iteration would come back from the heap in the
// next, already resident, and the figures would leave out what the agent pays.
const int fixed_mmap_threshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

using tq_collectors::ScreenshotFidelity;
namespace st = tq_collectors::screenshot_stages;

// Something like a desktop: flat panels, a few gradients and dense small detail like text, which
// is what makes JPEG encoding work hard.
tq_platform::CapturedFrame desktop_like(std::uint32_t width, std::uint32_t height) {
  tq_platform::CapturedFrame f;
  f.width = width;
  f.height = height;
  f.pixels.resize(std::size_t{width} * height * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &f.pixels[(std::size_t{y} * width + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      const bool text_band = (y / 18) % 3 != 0 && x % 900 < 700;
      const bool ink = text_band && ((seed >> 24) & 7) == 0;
      const auto panel = static_cast<std::uint8_t>(200 + (x / 480) * 10);
      p[0] = ink ? 20 : panel;
      p[1] = ink ? 20 : static_cast<std::uint8_t>(panel - y * 60 / height);
      p[2] = ink ? 30 : static_cast<std::uint8_t>(230 - x * 40 / width);
      p[3] = 255;
    }
  }
  return f;
}

ScreenshotFidelity fidelity_of(const benchmark::State& state) {
  return state.range(0) == 0 ? ScreenshotFidelity::Full : ScreenshotFidelity::Blurred;
}

void label(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  state.SetLabel(std::string(state.range(0) == 0 ? "full " : "blurred ") + std::to_string(w) + "x" +
                 std::to_string(h));
}

void BM_Capture(benchmark::State& state) {
  auto platform = tq_platform::open_platform();
  auto probe = platform->capture_primary_display();
  if (!probe) {
    state.SkipWithError(("no display to capture: " + probe.error()).c_str());
    return;
  }
  for (auto _ : state) {
    const auto frame = platform->capture_primary_display();
    if (!frame) {
      state.SkipWithError(("a capture failed: " + frame.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.SetLabel(std::to_string(probe->width) + "x" + std::to_string(probe->height));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Scale(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(1)),
             h = static_cast<std::uint32_t>(state.range(2));
  const auto frame = desktop_like(w, h);
  const auto settings = st::settings_for(fidelity_of(state));
  const auto size = st::scaled_size(w, h, settings.max_side);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        st::resample(frame.pixels.data(), w, h, size.width, size.height, settings.filter));
  label(state, w, h);
}

st::Image scaled(std::uint32_t w, std::uint32_t h, const st::Settings& settings) {
  const auto size = st::scaled_size(w, h, settings.max_side);
  return st::resample(desktop_like(w, h).pixels.data(), w, h, size.width, size.height,
                      settings.filter);
}

void BM_Blur(benchmark::State& state) {
  const auto image =
      scaled(static_cast<std::uint32_t>(state.range(1)), static_cast<std::uint32_t>(state.range(2)),
             st::settings_for(ScreenshotFidelity::Blurred));
  const std::size_t bytes = std::size_t{image.width} * image.height * image.channels;
  const auto work = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  for (auto _ : state) {
    std::copy_n(image.pixels.get(), bytes, work.get());
    st::gaussian_blur(work.get(), image.width, image.height, image.channels);
    benchmark::ClobberMemory();
  }
  label(state, static_cast<std::uint32_t>(state.range(1)),
        static_cast<std::uint32_t>(state.range(2)));
}

void BM_Encode(benchmark::State& state) {
  const auto settings = st::settings_for(fidelity_of(state));
  const auto image = scaled(static_cast<std::uint32_t>(state.range(1)),
                            static_cast<std::uint32_t>(state.range(2)), settings);
  if (settings.blur) st::gaussian_blur(image.pixels.get(), image.width, image.height, 3);
  const st::ImageView view{image.pixels.get(), image.width, image.height, image.channels};
  for (auto _ : state) benchmark::DoNotOptimize(st::encode_jpeg(view, settings.quality));
  label(state, static_cast<std::uint32_t>(state.range(1)),
        static_cast<std::uint32_t>(state.range(2)));
}

// Scale, blur and encode together, as the collector runs them.
void BM_Pipeline(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(1)),
             h = static_cast<std::uint32_t>(state.range(2));
  const auto frame = desktop_like(w, h);
  for (auto _ : state)
    benchmark::DoNotOptimize(tq_collectors::encode_screenshot(frame, fidelity_of(state)));
  label(state, w, h);
}

// The whole path from the screen: capture, scale, blur, encode.
void BM_CaptureAndPipeline(benchmark::State& state) {
  auto platform = tq_platform::open_platform();
  auto probe = platform->capture_primary_display();
  if (!probe) {
    state.SkipWithError(("no display to capture: " + probe.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto frame = platform->capture_primary_display();
    if (!frame) {
      state.SkipWithError(("a capture failed: " + frame.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(tq_collectors::encode_screenshot(*frame, fidelity_of(state)));
  }
  label(state, probe->width, probe->height);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t fidelity : {0, 1})
    for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{1920, 1080}, {3840, 2160}})
      b->Args({fidelity, w, h});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_Scale)->Apply(sizes);
BENCHMARK(BM_Blur)
    ->Args({1, 1920, 1080})
    ->Args({1, 3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_Pipeline)->Apply(sizes);
BENCHMARK(BM_CaptureAndPipeline)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
