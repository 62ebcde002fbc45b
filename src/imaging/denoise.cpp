#include "imaging/denoise.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/imgops.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {

using detail::for_rows;
using detail::round_u8;

namespace {

void check_picture(const char* op, size_t have, size_t width, size_t height, size_t per_pixel) {
  if (width != 0 && height != 0 && have / per_pixel / width < height)
    throw Bug(fmt::format("{} needs {}x{} pixels, got {} bytes", op, width, height, have));
}

constexpr size_t kMaxMedianRadius = (size_t(1) << 31) - 1;
constexpr float kMaxUnsharpSigma = 64.f;

// One window row (or column) of the clamped median window: a source index and how many
// window samples read it.
struct Tap {
  size_t index;
  uint64_t count;
};

// The distinct indices that offsets -r..r around `at` read on an axis of length n, clamped.
std::vector<Tap> clamped_taps(size_t at, size_t r, size_t n) {
  std::vector<Tap> taps;
  const size_t lo = at >= r ? at - r : 0, hi = std::min(n - 1, at + r);
  for (size_t i = lo; i <= hi; ++i) taps.push_back({i, 1});
  if (at < r) taps.front().count += r - at;
  if (at + r > n - 1) taps.back().count += at + r - (n - 1);
  return taps;
}

// One row of the median: a 256-level histogram slides along the row, and the median level
// m with the count of samples below it follows each step.
void median_row(const uint8_t* pixels, size_t width, size_t y, size_t height, size_t r, uint8_t* out) {
  const std::vector<Tap> rows = clamped_taps(y, r, height);
  const uint64_t side = 2 * uint64_t(r) + 1;
  const uint64_t k = side * side / 2;
  std::array<uint64_t, 256> hist{};
  for (const Tap& c : clamped_taps(0, r, width))
    for (const Tap& row : rows) hist[pixels[row.index * width + c.index]] += c.count * row.count;
  size_t m = 0;
  uint64_t below = 0;
  while (below + hist[m] <= k) below += hist[m++];
  out[0] = uint8_t(m);
  for (size_t x = 1; x < width; ++x) {
    const size_t leave = x >= r + 1 ? x - r - 1 : 0, enter = std::min(x + r, width - 1);
    if (leave != enter) {
      for (const Tap& row : rows) {
        const uint8_t* p = pixels + row.index * width;
        const uint8_t a = p[leave], b = p[enter];
        hist[a] -= row.count;
        hist[b] += row.count;
        if (a < m) below -= row.count;
        if (b < m) below += row.count;
      }
      while (below > k) below -= hist[--m];
      while (below + hist[m] <= k) below += hist[m++];
    }
    out[x] = uint8_t(m);
  }
}

}  // namespace

std::vector<uint8_t> strided_channel(std::span<const uint8_t> bytes, size_t start, size_t step) {
  if (step == 0) throw Bug("strided_channel needs a step of at least 1");
  std::vector<uint8_t> out;
  if (start >= bytes.size()) return out;
  out.resize((bytes.size() - start + step - 1) / step);
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[start + i * step];
  return out;
}

std::vector<uint8_t> median_filter(std::span<const uint8_t> pixels, size_t width, size_t height, size_t radius) {
  if (width == 0 || height == 0) return {};
  check_picture("median_filter", pixels.size(), width, height, 1);
  const size_t r = std::min(radius, kMaxMedianRadius);
  std::vector<uint8_t> out(width * height);
  if (r == 0) {
    std::copy_n(pixels.begin(), width * height, out.begin());
    return out;
  }
  parallel_for(height, 1, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) median_row(pixels.data(), width, y, height, r, out.data() + y * width);
  });
  return out;
}

namespace {

// Runs `filter` on each of the three channel planes, one task per channel, and interleaves
// the results into packed RGB of the input's length.
template <class Filter>
std::vector<uint8_t> per_channel(std::span<const uint8_t> rgb, size_t count, Filter&& filter) {
  std::vector<uint8_t> out(rgb.size(), 0);
  parallel_for(3, 1, [&](size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) {
      std::vector<uint8_t> plane = strided_channel(rgb.first(count * 3), c, 3);
      const std::vector<uint8_t> done = filter(plane);
      for (size_t i = 0; i < count; ++i) out[3 * i + c] = done[i];
    }
  });
  return out;
}

}  // namespace

std::vector<uint8_t> median_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, int64_t radius) {
  if (width == 0 || height == 0) return {};
  check_picture("median_denoise", rgb.size(), width, height, 3);
  const size_t r = radius < 0 ? 0 : size_t(radius);
  return per_channel(rgb, width * height,
                     [&](const std::vector<uint8_t>& plane) { return median_filter(plane, width, height, r); });
}

std::vector<uint8_t> unsharp_mask(std::span<const uint8_t> rgb, size_t width, size_t height, float radius,
                                  float amount, float threshold) {
  if (width == 0 || height == 0) return {};
  check_picture("unsharp_mask", rgb.size(), width, height, 3);
  const float sigma = radius >= 0.3f ? std::min(radius, kMaxUnsharpSigma) : 0.3f;  // NaN gives 0.3
  return per_channel(rgb, width * height, [&](const std::vector<uint8_t>& plane) {
    const std::vector<float> values(plane.begin(), plane.end());
    const std::vector<float> blurred = gaussian_blur(values, width, height, sigma);
    std::vector<uint8_t> out(plane.size());
    for_rows(width, height, [&](size_t y0, size_t y1) {
      for (size_t i = y0 * width; i < y1 * width; ++i) {
        const float v = values[i], d = v - blurred[i];
        out[i] = round_u8(threshold <= std::abs(d) ? v + amount * d : v);
      }
    });
    return out;
  });
}

std::vector<uint8_t> bilateral_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, float spread,
                                       float strength) {
  if (width == 0 || height == 0) return {};
  check_picture("bilateral_denoise", rgb.size(), width, height, 3);
  std::vector<uint8_t> out(rgb.size(), 0);
  if (spread != spread) spread = 0.5f;
  const int64_t R = std::clamp<int64_t>(saturating_cast<int64_t>(std::ceil(2.f * spread)), 1, 12);

  struct SpatialTap {
    int64_t dx, dy;
    float w;
  };
  std::vector<SpatialTap> taps;
  for (int64_t dy = -R; dy <= R; ++dy)
    for (int64_t dx = -R; dx <= R; ++dx)
      if (dx * dx + dy * dy <= R * R)
        taps.push_back({dx, dy, std::exp(-float(dx * dx + dy * dy) / (2.f * (spread * spread)))});

  const float s = strength >= 0.5f ? strength : 0.5f;  // NaN gives 0.5
  std::array<float, 766> wr{};
  for (size_t k = 0; k < wr.size(); ++k) {
    const float t = float(k) / 3.f;
    wr[k] = std::exp(-(t * t) / (2.f * (s * s)));
  }

  // Rows padded by R clamped pixels at both ends, so each tap is a plain offset.
  const size_t pw = width + 2 * size_t(R);
  std::vector<uint8_t> padded(pw * 3 * height);
  for_rows(width, height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t px = 0; px < pw; ++px) {
        const int64_t x = std::clamp<int64_t>(int64_t(px) - R, 0, int64_t(width) - 1);
        std::copy_n(rgb.data() + (y * width + size_t(x)) * 3, 3, padded.data() + (y * pw + px) * 3);
      }
  });

  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<float> sr(width), sg(width), sb(width), sw(width);
    for (size_t y = y0; y < y1; ++y) {
      std::fill(sr.begin(), sr.end(), 0.f);
      std::fill(sg.begin(), sg.end(), 0.f);
      std::fill(sb.begin(), sb.end(), 0.f);
      std::fill(sw.begin(), sw.end(), 0.f);
      const uint8_t* centre = padded.data() + (y * pw + size_t(R)) * 3;
      for (const SpatialTap& t : taps) {
        const size_t ny = size_t(std::clamp<int64_t>(int64_t(y) + t.dy, 0, int64_t(height) - 1));
        const uint8_t* n = padded.data() + (ny * pw + size_t(R + t.dx)) * 3;
        for (size_t x = 0; x < width; ++x) {
          const uint8_t* a = centre + 3 * x;
          const uint8_t* b = n + 3 * x;
          const int k = std::abs(int(b[0]) - int(a[0])) + std::abs(int(b[1]) - int(a[1])) + std::abs(int(b[2]) - int(a[2]));
          const float w = t.w * wr[size_t(k)];
          sr[x] += w * float(b[0]);
          sg[x] += w * float(b[1]);
          sb[x] += w * float(b[2]);
          sw[x] += w;
        }
      }
      uint8_t* o = out.data() + y * width * 3;
      for (size_t x = 0; x < width; ++x) {
        o[3 * x] = round_u8(sr[x] / sw[x]);
        o[3 * x + 1] = round_u8(sg[x] / sw[x]);
        o[3 * x + 2] = round_u8(sb[x] / sw[x]);
      }
    }
  });
  return out;
}

}  // namespace zorq::imaging
