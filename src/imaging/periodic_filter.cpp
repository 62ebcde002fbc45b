#include "imaging/periodic_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"

namespace zorq::imaging {

std::vector<size_t> pattern_peaks(const Spectrum& spectrum, float min_radius, float strength) {
  const std::vector<float> power = power_spectrum(spectrum);
  const size_t W = spectrum.padded_width, H = spectrum.padded_height, M = std::max(W, H);
  std::vector<float> fx(W), fy(H);
  for (size_t x = 0; x < W; ++x) fx[x] = detail::axis_frequency(x, W);
  for (size_t y = 0; y < H; ++y) fy[y] = detail::axis_frequency(y, H);

  // Ring of every coefficient: its radius in steps of 1 / M, at most M.
  std::vector<size_t> ring(W * H);
  parallel_for(H, rows_per_chunk(W), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < W; ++x)
        ring[y * W + x] = std::min(round_saturate<size_t>(std::hypot(fx[x], fy[y]) * float(M)), M);
  });

  // Powers grouped by ring (a counting sort), then each ring's upper median by selection.
  std::vector<size_t> start(M + 2, 0);
  for (size_t b : ring) ++start[b + 1];
  for (size_t b = 0; b <= M; ++b) start[b + 1] += start[b];
  std::vector<float> grouped(power.size());
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < power.size(); ++i) grouped[next[ring[i]]++] = power[i];
  }
  std::vector<float> median(M + 1, 0.f);
  parallel_for(M + 1, 64, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      if (start[b] == start[b + 1]) continue;
      const auto first = grouped.begin() + std::ptrdiff_t(start[b]);
      const auto last = grouped.begin() + std::ptrdiff_t(start[b + 1]);
      const auto mid = first + (last - first) / 2;
      std::nth_element(first, mid, last, detail::total_less);
      median[b] = *mid;
    }
  });

  // The test per coefficient, rows in parallel, each chunk's finds kept apart and joined
  // in chunk order so the list comes out ascending.
  const size_t chunk = rows_per_chunk(W);
  std::vector<std::vector<size_t>> found(chunk_count(H, chunk));
  parallel_chunks(H, chunk, [&](size_t c, size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const size_t up = (y + H - 1) % H, down = (y + 1) % H;
      const float* rows[3] = {power.data() + up * W, power.data() + y * W, power.data() + down * W};
      for (size_t x = 0; x < W; ++x) {
        const size_t i = y * W + x;
        const float p = rows[1][x];
        if (!(std::hypot(fx[x], fy[y]) >= min_radius)) continue;
        if (!(p > strength * std::max(median[ring[i]], 1e-12f))) continue;
        const size_t cols[3] = {(x + W - 1) % W, x, (x + 1) % W};
        bool top = true;
        for (const float* r : rows)
          for (size_t cx : cols) top = top && p >= r[cx];
        if (top) found[c].push_back(i);
      }
    }
  });
  std::vector<size_t> peaks;
  for (const auto& f : found) peaks.insert(peaks.end(), f.begin(), f.end());
  return peaks;
}

std::vector<float> notch_mask(const Spectrum& spectrum, std::span<const size_t> peaks, float radius) {
  const size_t W = spectrum.padded_width, H = spectrum.padded_height;
  if (W == 0 || H == 0 || W * H / W != H)
    throw Bug(fmt::format("notch_mask: a spectrum padded to {}x{}", W, H));
  std::vector<float> mask(W * H, 1.f);
  const auto r = saturating_cast<int64_t>(std::ceil(radius));
  // An offset longer than a side reaches a coefficient that a shorter offset reaches
  // closer, so the reach is capped at the sides: the weights are the same, the work bounded.
  const int64_t rx = std::min<int64_t>(r, int64_t(W)), ry = std::min<int64_t>(r, int64_t(H));
  const auto wrap = [](int64_t v, size_t n) { return size_t(((v % int64_t(n)) + int64_t(n)) % int64_t(n)); };
  for (size_t p : peaks) {
    if (p >= mask.size())
      throw Bug(fmt::format("notch_mask: peak {} lies outside the {}x{} spectrum", p, W, H));
    const auto px = int64_t(p % W), py = int64_t(p / W);
    for (int64_t dy = -ry; dy <= ry; ++dy) {
      float* row = mask.data() + wrap(py + dy, H) * W;
      for (int64_t dx = -rx; dx <= rx; ++dx) {
        const float d = std::sqrt(float(dx) * float(dx) + float(dy) * float(dy)) / radius;
        if (d < 1.f) {
          float& w = row[wrap(px + dx, W)];
          w = std::min(w, d * d);
        }
      }
    }
  }
  return mask;
}

}  // namespace zorq::imaging
