#include "geometry/keypoints_detect.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/numeric.h"
#include "core/pool.h"
#include "geometry/align_math.h"
#include "imaging/imgops.h"

namespace zorq::geometry {

namespace {

constexpr float kStep = 1.4142135f;
constexpr size_t kMinSide = 52;
constexpr size_t kMaxLevels = 4;
constexpr int kBorder = 18;

constexpr int kCircle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                                {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};

// Larger first; floats compared as a total order so NaN cannot break the sort.
int32_t total_key(float v) noexcept {
  const int32_t i = std::bit_cast<int32_t>(v);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

// True when the set bits of the 16-bit ring hold 9 consecutive positions (wrapping).
bool has_arc9(uint32_t ring) noexcept {
  uint32_t m = ring | (ring << 16);
  uint32_t run = m;
  for (int k = 1; k < 9; ++k) run &= m >> k;
  return run != 0;
}

struct Level {
  std::vector<float> plane;
  size_t w = 0, h = 0;
  float scale = 1.f;
};

std::vector<Level> build_levels(const imaging::Gray& g) {
  std::vector<Level> levels;
  if (std::min(g.width, g.height) < kMinSide) return levels;
  Level cur;
  cur.plane.assign(g.pixels.begin(), g.pixels.begin() + ptrdiff_t(g.width * g.height));
  cur.w = g.width;
  cur.h = g.height;
  cur.scale = 1.f;
  for (;;) {
    const size_t nw = std::max<size_t>(size_t(float(cur.w) / kStep), 1);
    const size_t nh = std::max<size_t>(size_t(float(cur.h) / kStep), 1);
    const bool more = levels.size() + 1 < kMaxLevels && std::min(nw, nh) >= kMinSide;
    Level next;
    if (more) {
      next.plane = detail::shrink_level(cur.plane, cur.w, cur.h, nw, nh);
      next.w = nw;
      next.h = nh;
      next.scale = cur.scale * kStep;
    }
    levels.push_back(std::move(cur));
    if (!more) break;
    cur = std::move(next);
  }
  return levels;
}

std::vector<Keypoint> level_keypoints(const Level& lv, size_t quota, float detail) {
  std::vector<detail::Corner> corners = detail::level_corners(lv.plane, lv.w, lv.h, detail);
  if (corners.size() > quota) corners.resize(quota);
  std::vector<Keypoint> out;
  if (corners.empty()) return out;
  const std::vector<float> blurred = imaging::gaussian_blur(lv.plane, lv.w, lv.h, 2.0f);
  const auto& pattern = descriptor_pattern();
  const float* P = lv.plane.data();
  const float* B = blurred.data();
  const size_t w = lv.w;
  out.resize(corners.size());
  parallel_for(corners.size(), 16, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto& c = corners[i];
      const int x = int(c.x), y = int(c.y);
      float m10 = 0.f, m01 = 0.f;
      for (int dy = -15; dy <= 15; ++dy) {
        const float* row = P + size_t(y + dy) * w;
        for (int dx = -15; dx <= 15; ++dx) {
          if (dx * dx + dy * dy > 225) continue;
          const float v = row[x + dx];
          m10 += float(dx) * v;
          m01 += float(dy) * v;
        }
      }
      Keypoint& k = out[i];
      k.angle = std::atan2(m01, m10);
      const float cs = std::cos(k.angle), sn = std::sin(k.angle);
      auto at = [&](float a, float b) {
        const long u = std::lround(cs * a - sn * b), v = std::lround(sn * a + cs * b);
        return B[size_t(y + v) * w + size_t(x + u)];
      };
      for (size_t p = 0; p < 256; ++p) {
        const PatternPair& q = pattern[p];
        if (at(q[2], q[3]) > at(q[0], q[1])) k.descriptor[p >> 6] |= uint64_t{1} << (p & 63);
      }
      k.x = float(x) * lv.scale;
      k.y = float(y) * lv.scale;
      k.score = c.response;
    }
  });
  return out;
}

}  // namespace

const std::array<PatternPair, 256>& descriptor_pattern() {
  static const std::array<PatternPair, 256> pattern = [] {
    std::array<PatternPair, 256> p{};
    SplitMix64 g = SplitMix64::from_state(0x9E3779B971FF5C04ull);
    auto draw = [&g](float& fa, float& fb) {
      for (;;) {
        const double u1 = std::max(g.next_f64(), 1e-12);
        const double u2 = std::max(g.next_f64(), 1e-12);
        const double r = std::sqrt(-2.0 * std::log(u1)) * 6.2;
        const double t = 6.283185307179586 * u2;
        const double a = r * std::cos(t), b = r * std::sin(t);
        if (a * a + b * b <= 169.0) {
          fa = float(a);
          fb = float(b);
          return;
        }
      }
    };
    for (auto& pair : p) {
      draw(pair[0], pair[1]);
      draw(pair[2], pair[3]);
    }
    return p;
  }();
  return pattern;
}

namespace detail {

std::vector<float> shrink_level(const std::vector<float>& src, size_t w, size_t h, size_t nw, size_t nh) {
  std::vector<float> out(nw * nh);
  // Columns are the same for every row: work them out once.
  std::vector<size_t> x0(nw), x1(nw);
  std::vector<float> fx(nw);
  for (size_t i = 0; i < nw; ++i) {
    const float u = std::clamp((float(i) + 0.5f) * kStep - 0.5f, 0.f, float(w - 1));
    x0[i] = size_t(u);
    x1[i] = std::min(x0[i] + 1, w - 1);
    fx[i] = u - float(x0[i]);
  }
  parallel_for(nh, rows_per_chunk(nw), [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      const float v = std::clamp((float(j) + 0.5f) * kStep - 0.5f, 0.f, float(h - 1));
      const size_t y0 = size_t(v), y1 = std::min(y0 + 1, h - 1);
      const float fy = v - float(y0);
      const float* r0 = src.data() + y0 * w;
      const float* r1 = src.data() + y1 * w;
      float* o = out.data() + j * nw;
      for (size_t i = 0; i < nw; ++i) {
        const float top = r0[x0[i]] * (1.f - fx[i]) + r0[x1[i]] * fx[i];
        const float bottom = r1[x0[i]] * (1.f - fx[i]) + r1[x1[i]] * fx[i];
        o[i] = top * (1.f - fy) + bottom * fy;
      }
    }
  });
  return out;
}

std::vector<Corner> level_corners(const std::vector<float>& plane, size_t w, size_t h, float t) {
  std::vector<Corner> survivors;
  if (w <= size_t(2 * kBorder) || h <= size_t(2 * kBorder)) return survivors;
  const float* P = plane.data();
  const ptrdiff_t sw = ptrdiff_t(w);
  ptrdiff_t offs[16];
  for (int k = 0; k < 16; ++k) offs[k] = kCircle[k][1] * sw + kCircle[k][0];

  // Segment test and response, rows in parallel; candidates stay in raster order.
  const size_t rows = h - 2 * kBorder;
  const size_t chunk = rows_per_chunk(w, 16384);
  std::vector<std::vector<Corner>> parts(chunk_count(rows, chunk));
  parallel_chunks(rows, chunk, [&](size_t k, size_t begin, size_t end) {
    std::vector<Corner>& mine = parts[k];
    for (size_t r = begin; r < end; ++r) {
      const size_t y = r + kBorder;
      for (size_t x = kBorder; x + kBorder < w; ++x) {
        const float* c = P + y * w + x;
        const float hi = *c + t, lo = *c - t;
        // Nine neighbouring ring positions always include two of the four cardinal ones.
        const float n0 = c[offs[0]], n4 = c[offs[4]], n8 = c[offs[8]], n12 = c[offs[12]];
        const int bright = (n0 > hi) + (n4 > hi) + (n8 > hi) + (n12 > hi);
        const int dark = (lo > n0) + (lo > n4) + (lo > n8) + (lo > n12);
        if (bright < 2 && dark < 2) continue;
        uint32_t bmask = 0, dmask = 0;
        for (int q = 0; q < 16; ++q) {
          const float v = c[offs[q]];
          if (v > hi)
            bmask |= 1u << q;
          else if (lo > v)
            dmask |= 1u << q;
        }
        if (!has_arc9(bmask) && !has_arc9(dmask)) continue;
        float sxx = 0.f, syy = 0.f, sxy = 0.f;
        for (int dv = -3; dv <= 3; ++dv) {
          const float* row = c + dv * sw;
          for (int du = -3; du <= 3; ++du) {
            const float gx = row[du + 1] - row[du - 1];
            const float gy = row[du + sw] - row[du - sw];
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
          }
        }
        const float tr = sxx + syy;
        const float resp = sxx * syy - sxy * sxy - 0.04f * tr * tr;
        mine.push_back({uint32_t(x), uint32_t(y), std::max(resp, 0.f)});
      }
    }
  });
  // The response plane is zero but at candidates, so it is kept sparse: candidates in raster
  // order with the start of each row.
  std::vector<Corner> cands;
  for (auto& part : parts) cands.insert(cands.end(), part.begin(), part.end());
  std::vector<size_t> row_start(h + 1, 0);
  for (const Corner& c : cands) ++row_start[c.y + 1];
  for (size_t y = 0; y < h; ++y) row_start[y + 1] += row_start[y];
  auto at = [&](uint32_t x, uint32_t y) {
    const auto first = cands.begin() + ptrdiff_t(row_start[y]), last = cands.begin() + ptrdiff_t(row_start[y + 1]);
    const auto it = std::lower_bound(first, last, x, [](const Corner& c, uint32_t v) { return c.x < v; });
    return it != last && it->x == x ? it->response : 0.f;
  };
  for (const Corner& c : cands) {
    const float v = c.response;
    if (!(v > 0.f)) continue;
    const uint32_t x = c.x, y = c.y;
    if (!(v > at(x - 1, y - 1) && v > at(x, y - 1) && v > at(x + 1, y - 1) && v > at(x - 1, y))) continue;
    if (!(v >= at(x + 1, y) && v >= at(x - 1, y + 1) && v >= at(x, y + 1) && v >= at(x + 1, y + 1))) continue;
    survivors.push_back(c);
  }
  std::stable_sort(survivors.begin(), survivors.end(),
                   [](const Corner& a, const Corner& b) { return total_key(a.response) > total_key(b.response); });
  return survivors;
}

}  // namespace detail

std::vector<Keypoint> detect_corners(const imaging::Gray& plane, size_t features, float detail) {
  std::vector<Keypoint> all;
  const std::vector<Level> levels = build_levels(plane);
  if (levels.empty()) return all;
  float norm = 0.f;
  for (const Level& lv : levels) norm += 1.f / (lv.scale * lv.scale);
  std::vector<std::vector<Keypoint>> found(levels.size());
  parallel_for(levels.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float s = levels[i].scale;
      const float share = std::ceil(float(features) / (s * s) / norm);
      const size_t quota = std::max<size_t>(saturating_cast<size_t>(share), 1);
      found[i] = level_keypoints(levels[i], quota, detail);
    }
  });
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Keypoint& a, const Keypoint& b) { return total_key(a.score) > total_key(b.score); });
  if (all.size() > features) all.resize(features);
  return all;
}

}  // namespace zorq::geometry
