/*
 * Counts the set pixels of each mask that lie within a tolerance of the other, by growing each
 * mask with a disc and intersecting it with the other, ungrown one. Both masks are cut to the
 * valid area before growing, so a pixel outside it neither counts nor serves as a match.
 */
#include "imaging/boundary_match.h"

#include <algorithm>

namespace zorq::imaging {

std::vector<uint8_t> dilate_by_disc(std::span<const uint8_t> plane, size_t width, size_t height, uint32_t radius) {
  std::vector<uint8_t> out(plane.begin(), plane.end());
  if (radius == 0 || width == 0) return out;
  const auto r = int64_t(radius);
  // Each row of the disc is a run [-half, half] at dy; runs are filled with memset.
  std::vector<int64_t> half(size_t(2 * r + 1));
  for (int64_t dy = -r; dy <= r; ++dy) {
    // For r = 2 the half widths are 0, 1, 2, 1, 0: at dy = 1, 1 + 1 <= 4 holds but 4 + 1 does not.
    int64_t hx = 0;
    while ((hx + 1) * (hx + 1) + dy * dy <= r * r) ++hx;
    half[size_t(dy + r)] = hx;
  }
  const auto w = int64_t(width);
  const auto h = int64_t(std::min(height, plane.size() / width));
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = plane.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      // Tested on the input, not on out, or freshly filled pixels would grow again.
      if (!row[x]) continue;
      for (int64_t dy = -r; dy <= r; ++dy) {
        const int64_t yy = y + dy;
        if (yy < 0 || yy >= h) continue;
        const int64_t hx = half[size_t(dy + r)];
        const int64_t x0 = std::max<int64_t>(x - hx, 0);
        const int64_t x1 = std::min<int64_t>(x + hx, w - 1);
        std::fill(out.begin() + yy * w + x0, out.begin() + yy * w + x1 + 1, uint8_t(1));
      }
    }
  }
  return out;
}

BoundaryCounts boundary_match_counts(std::span<const uint8_t> predicted, std::span<const uint8_t> expert,
                                     std::span<const uint8_t> valid, size_t width, size_t height,
                                     uint32_t tolerance) {
  const size_t n = std::min({predicted.size(), expert.size(), valid.size()});
  std::vector<uint8_t> p(n), t(n);
  for (size_t i = 0; i < n; ++i) {
    // Any non-zero byte becomes 1, so the & of two planes below is 0 or 1 and can be added to the
    // counts directly.
    p[i] = (predicted[i] && valid[i]) ? 1 : 0;
    t[i] = (expert[i] && valid[i]) ? 1 : 0;
  }
  const std::vector<uint8_t> near_t = dilate_by_disc(t, width, height, tolerance);
  const std::vector<uint8_t> near_p = dilate_by_disc(p, width, height, tolerance);
  BoundaryCounts c;
  c.matched_predicted_plane.assign(n, 0);
  c.matched_true_plane.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    c.predicted += p[i];
    c.truth += t[i];
    const uint8_t mp = p[i] & near_t[i];
    const uint8_t mt = t[i] & near_p[i];
    c.matched_predicted_plane[i] = mp;
    c.matched_true_plane[i] = mt;
    c.matched_predicted += mp;
    c.matched_true += mt;
  }
  return c;
}

}  // namespace zorq::imaging
