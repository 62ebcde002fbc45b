/*
 * Folds several equally laid out byte buffers into one, and reduces two RGB buffers to one
 * difference byte per pixel. The stacking entry point checks the buffers first, then splits the
 * byte range into chunks and hands each to the helper for the chosen mode. The helpers rely on
 * those checks and write only their own range of the shared output, so chunks need no locking.
 */
#include "geometry/motion_stack.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::geometry {

namespace {

// Both the chunk size given to parallel_for and the length of average's stack buffer, so average
// must never get a longer range.
constexpr size_t kChunk = 4096;

void average(std::span<const std::span<const uint8_t>> frames, uint8_t* out, size_t b, size_t e) {
  std::array<uint32_t, kChunk> sum{};
  const size_t len = e - b;
  for (const auto& f : frames) {
    const uint8_t* s = f.data() + b;
    for (size_t i = 0; i < len; ++i) sum[i] += s[i];
  }
  // Adding half before dividing rounds to nearest: bytes 1 and 2 give (3 + 1) / 2 = 2.
  const uint32_t n = uint32_t(frames.size()), half = n / 2;
  for (size_t i = 0; i < len; ++i) out[b + i] = uint8_t((sum[i] + half) / n);
}

template <class Pick>
void extreme(std::span<const std::span<const uint8_t>> frames, uint8_t* out, size_t b, size_t e, Pick pick) {
  // Seeding from the first frame means pick needs no neutral start value, but requires a non-empty
  // stack.
  std::copy(frames[0].data() + b, frames[0].data() + e, out + b);
  for (size_t k = 1; k < frames.size(); ++k) {
    const uint8_t* s = frames[k].data();
    for (size_t i = b; i < e; ++i) out[i] = pick(out[i], s[i]);
  }
}

void median(std::span<const std::span<const uint8_t>> frames, uint8_t* out, size_t b, size_t e) {
  const size_t n = frames.size();
  std::vector<uint8_t> values(n);
  for (size_t i = b; i < e; ++i) {
    for (size_t k = 0; k < n; ++k) values[k] = frames[k][i];
    // Only rank n / 2 is needed, so a full sort is avoided; for 10, 20, 30, 40 it yields 30, not a
    // mean.
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(n / 2), values.end());
    out[i] = values[n / 2];
  }
}

}  // namespace

PixelBytes combine_frame_stack(std::span<const std::span<const uint8_t>> frames, StackMode mode) {
  if (frames.empty()) throw Bug("combine_frame_stack needs at least one frame");
  const size_t len = frames[0].size();
  for (const auto& f : frames)
    if (f.size() < len)
      throw Bug(fmt::format("combine_frame_stack needs frames of {} bytes, got one of {}", len, f.size()));
  PixelBytes out(len);
  uint8_t* o = out.data();
  parallel_for(len, kChunk, [&](size_t b, size_t e) {
    switch (mode) {
      case StackMode::Average: average(frames, o, b, e); break;
      case StackMode::Median: median(frames, o, b, e); break;
      case StackMode::Brightest: extreme(frames, o, b, e, [](uint8_t x, uint8_t y) { return std::max(x, y); }); break;
      case StackMode::Darkest: extreme(frames, o, b, e, [](uint8_t x, uint8_t y) { return std::min(x, y); }); break;
    }
  });
  return out;
}

PixelBytes max_channel_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size()) / 3;
  PixelBytes out(n);
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  uint8_t* o = out.data();
  parallel_for(n, kChunk, [&](size_t s, size_t e) {
    for (size_t i = s; i < e; ++i) {
      const uint8_t* x = pa + 3 * i;
      const uint8_t* y = pb + 3 * i;
      // Subtracting the smaller from the larger keeps the result in 0..255: 10 against 250 gives
      // 240, where a cast -240 would wrap to 16.
      const uint8_t r = uint8_t(x[0] > y[0] ? x[0] - y[0] : y[0] - x[0]);
      const uint8_t g = uint8_t(x[1] > y[1] ? x[1] - y[1] : y[1] - x[1]);
      const uint8_t bl = uint8_t(x[2] > y[2] ? x[2] - y[2] : y[2] - x[2]);
      o[i] = std::max(r, std::max(g, bl));
    }
  });
  return out;
}

}  // namespace zorq::geometry
