#include "imaging/cell_density.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/fft.h"

namespace zorq::imaging {
namespace {

// The shortest extent (last minus first row or column) a box must have.
constexpr size_t kMinExtent = 16;

// A measured area: values and 0/1 flags, `stride` values from one row to the next.
struct AreaView {
  const float* values;
  const uint8_t* flags;  // nullptr: every pixel counts
  size_t stride, width, height;
};

struct Area {
  std::vector<float> values;
  std::vector<uint8_t> flags;
  size_t width = 0, height = 0;
  AreaView view() const { return {values.data(), flags.data(), width, width, height}; }
};

Area copy_area(const AreaView& a) {
  Area out{std::vector<float>(a.width * a.height), std::vector<uint8_t>(a.width * a.height, 1), a.width, a.height};
  for (size_t y = 0; y < a.height; ++y) {
    std::memcpy(out.values.data() + y * a.width, a.values + y * a.stride, a.width * sizeof(float));
    if (a.flags)
      for (size_t x = 0; x < a.width; ++x) out.flags[y * a.width + x] = a.flags[y * a.stride + x] != 0;
  }
  return out;
}

// Half size, rounded up: each pixel is the mean of the counted pixels of its 2 x 2 block
// (fewer at an odd last row or column) and counts when any of them does.
Area halve(const AreaView& a) {
  Area out{{}, {}, (a.width + 1) / 2, (a.height + 1) / 2};
  out.values.resize(out.width * out.height);
  out.flags.resize(out.width * out.height);
  parallel_for(out.height, rows_per_chunk(out.width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < out.width; ++x) {
        float sum = 0.f;
        int n = 0;
        for (size_t sy = 2 * y; sy < std::min(2 * y + 2, a.height); ++sy)
          for (size_t sx = 2 * x; sx < std::min(2 * x + 2, a.width); ++sx)
            if (!a.flags || a.flags[sy * a.stride + sx]) {
              sum += a.values[sy * a.stride + sx];
              ++n;
            }
        out.values[y * out.width + x] = n ? sum / float(n) : 0.f;
        out.flags[y * out.width + x] = n ? 1 : 0;
      }
  });
  return out;
}

int64_t double_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
}
bool total_less(double a, double b) { return double_order_key(a) < double_order_key(b); }

}  // namespace

std::optional<DensityEstimate> fourier_density(std::span<const float> plane, size_t width, size_t height,
                                               std::optional<std::span<const uint8_t>> valid, double min_spacing,
                                               double max_spacing) {
  if (width != 0 && plane.size() / width < height)
    throw Bug(fmt::format("fourier_density needs {}x{} values, got {}", width, height, plane.size()));
  if (valid && valid->size() != width * height)
    throw Bug(fmt::format("fourier_density: a valid mask of {} bytes for a {}x{} plane", valid->size(), width, height));

  // 1. The measured box: the 1-pixels of the mask, else the whole plane.
  size_t x0 = width, x1 = 0, y0 = height, y1 = 0;
  if (!valid) {
    if (width && height) x0 = 0, x1 = width - 1, y0 = 0, y1 = height - 1;
  } else {
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* row = valid->data() + y * width;
      size_t first = 0;
      while (first < width && row[first] != 1) ++first;
      if (first == width) continue;
      size_t last = width - 1;
      while (row[last] != 1) --last;
      x0 = std::min(x0, first), x1 = std::max(x1, last);
      y0 = std::min(y0, y), y1 = y;
    }
  }
  if (x0 > x1 || y0 > y1 || y1 < y0 + kMinExtent || x1 < x0 + kMinExtent) return std::nullopt;

  // 2. The crop; a box too large for the transform is halved until it fits, and the
  // spacings with it, so nothing is written past the transform's side.
  const AreaView box{plane.data() + y0 * width + x0, valid ? valid->data() + y0 * width + x0 : nullptr, width,
                     x1 - x0 + 1, y1 - y0 + 1};
  size_t scale = 1;
  Area crop;
  if (box.width <= kMaxDensityFft && box.height <= kMaxDensityFft) {
    crop = copy_area(box);
  } else {
    crop = halve(box);
    scale = 2;
    while (crop.width > kMaxDensityFft || crop.height > kMaxDensityFft) {
      crop = halve(crop.view());
      scale *= 2;
    }
  }
  const size_t cw = crop.width, ch = crop.height;
  const double s1 = min_spacing / double(scale), s2 = max_spacing / double(scale);

  // 3. Background: blurred over the larger spacing. Past twice the crop's side a wider
  // blur only flattens what is already flat, so sigma is capped there (bounded work).
  float sigma = float(s2);
  if (!(sigma >= 2.f)) sigma = 2.f;
  sigma = std::min(sigma, float(2 * std::max(cw, ch)));
  std::vector<float> detrended = gaussian_blur(crop.values, cw, ch, sigma);
  for (size_t i = 0; i < detrended.size(); ++i) detrended[i] = crop.values[i] - detrended[i];

  // 4. Mean of the counted pixels, summed in pixel order.
  float sum = 0.f;
  size_t counted = 0;
  for (size_t i = 0; i < detrended.size(); ++i)
    if (crop.flags[i]) sum += detrended[i], ++counted;
  const float mean = sum / float(std::max<size_t>(counted, 1));

  // 5-6. Zero-padded square of side L, the counted pixels under a separable Hann window.
  const size_t L = std::min(4 * padded_size(std::max(cw, ch)), kMaxDensityFft);
  auto hann = [](size_t n) {
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = 0.5f - 0.5f * std::cos(6.2831855f * (float(i) + 0.5f) / float(n));
    return w;
  };
  const std::vector<float> wx = hann(cw), wy = hann(ch);
  Spectrum s{std::vector<float>(L * L, 0.f), std::vector<float>(L * L, 0.f), L, L, cw, ch};
  for (size_t y = 0; y < ch; ++y)
    for (size_t x = 0; x < cw; ++x)
      if (crop.flags[y * cw + x]) s.re[y * L + x] = wx[x] * (detrended[y * cw + x] - mean) * wy[y];

  // 7-9. Power, its mean per ring of radius k / L (rings past L / 2 left out), weighted by k.
  fft2_in_place(s.re, s.im, L, L, false);
  const std::vector<float> power = power_spectrum(s);
  const size_t half = L / 2;
  std::vector<double> ring_sum(half + 1, 0.0);
  std::vector<size_t> ring_count(half + 1, 0);
  std::vector<float> fx(L);
  for (size_t x = 0; x < L; ++x) fx[x] = detail::axis_frequency(x, L);
  for (size_t y = 0; y < L; ++y)
    for (size_t x = 0; x < L; ++x) {
      const auto k = round_saturate<size_t>(std::hypot(fx[x], fx[y]) * float(L));
      if (k > half) continue;
      ring_sum[k] += double(power[y * L + x]);
      ++ring_count[k];
    }
  DensityEstimate e;
  e.ring_profile.resize(half + 1);
  for (size_t k = 0; k <= half; ++k)
    e.ring_profile[k] = double(k) * (ring_count[k] ? ring_sum[k] / double(ring_count[k]) : 0.0);

  // 10. The band of rings the spacings allow; it must hold at least four rings.
  const double sqrt3 = std::numbers::sqrt3;
  e.low_bin = std::max<size_t>(saturating_cast<size_t>(std::floor(2.0 / (sqrt3 * s2) * double(L))), 2);
  e.high_bin = std::min<size_t>(saturating_cast<size_t>(std::ceil(2.0 / (sqrt3 * s1) * double(L))), half - 1);
  if (e.high_bin < e.low_bin || e.high_bin - e.low_bin <= 2) return std::nullopt;

  // 11-12. The strongest ring (the last of equals), refined by the parabola through it
  // and its neighbours.
  const std::vector<double>& p = e.ring_profile;
  size_t peak = e.low_bin;
  for (size_t k = e.low_bin; k <= e.high_bin; ++k)
    if (!total_less(p[k], p[peak])) peak = k;
  const double a = p[peak - 1], b = p[peak], c = p[peak + 1];
  const double den = a - 2.0 * b + c;
  const double delta = den < 0.0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
  e.fft_size = L;
  e.scale = scale;
  e.frequency = (double(peak) + delta) / double(L) / double(scale);

  // 13. Prominence over the band's upper median.
  std::vector<double> band(p.begin() + std::ptrdiff_t(e.low_bin), p.begin() + std::ptrdiff_t(e.high_bin) + 1);
  const auto mid = band.begin() + std::ptrdiff_t(band.size() / 2);
  std::nth_element(band.begin(), mid, band.end(), total_less);
  e.prominence = b / std::max(*mid, 1e-30);
  return e;
}

}  // namespace zorq::imaging
