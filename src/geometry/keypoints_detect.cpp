#include "geometry/keypoints_detect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/numeric.h"
#include "core/pool.h"
#include "geometry/align_math.h"
#include "imaging/blur.h"
#include "imaging/lanes.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"
#include "imaging/vector_loop.h"

namespace zorq::geometry {

namespace {

constexpr float kStep = 1.4142135f;
constexpr size_t kMinSide = 52;
constexpr size_t kMaxLevels = 4;
constexpr int kBlurRadius = 6;  // ceil(3 sigma) for sigma 2
constexpr size_t kBlurTaps = 2 * kBlurRadius + 1;

int32_t total_key(float v) noexcept {
  const int32_t i = std::bit_cast<int32_t>(v);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

// The descriptor's points as two lists, a and b, the first point of pair k at 2k and the
// second at 2k + 1.
struct PatternPoints {
  std::array<float, 512> a, b;
};
const PatternPoints& pattern_points() {
  static const PatternPoints pts = [] {
    PatternPoints p{};
    const auto& pattern = descriptor_pattern();
    for (size_t k = 0; k < 256; ++k) {
      p.a[2 * k] = pattern[k][0];
      p.b[2 * k] = pattern[k][1];
      p.a[2 * k + 1] = pattern[k][2];
      p.b[2 * k + 1] = pattern[k][3];
    }
    return p;
  }();
  return pts;
}

// Where each pattern point turned by (cs, sn) falls in a blurred patch: its coordinates
// rounded half away from zero (as lround, for these small values) and offset to the
// patch's centre.
ZORQ_VECTOR_LOOP void turned_points(const float* __restrict a, const float* __restrict b, size_t n, float cs,
                                    float sn, int32_t* __restrict at) {
  constexpr int32_t R = detail::kPatchRadius, S = int32_t(detail::kPatchStride);
  for (size_t i = 0; i < n; ++i) {
    const float u = cs * a[i] - sn * b[i], v = sn * a[i] + cs * b[i];
    const int32_t tu = int32_t(u), tv = int32_t(v);
    const float du = u - float(tu), dv = v - float(tv);  // exact
    const int32_t ru = tu + (du >= 0.5f ? 1 : 0) - (du <= -0.5f ? 1 : 0);
    const int32_t rv = tv + (dv >= 0.5f ? 1 : 0) - (dv <= -0.5f ? 1 : 0);
    at[i] = (rv + R) * S + (ru + R);
  }
}

// The taps of gaussian_blur for sigma 2, normalised the same way.
const std::vector<float>& blur_taps() {
  static const std::vector<float> taps = [] {
    std::vector<float> k = imaging::gaussian_kernel(2.0f, -kBlurRadius, kBlurRadius);
    float sum = 0.f;
    for (float v : k) sum += v;
    for (float& v : k) v /= sum;
    return k;
  }();
  return taps;
}

// The pyramid's resampling: a row blended along x at given columns, two rows blended down.
template <class T>
ZORQ_VECTOR_LOOP void blend_across(const T* __restrict r, const uint32_t* __restrict x0, const uint32_t* __restrict x1,
                                   const float* __restrict g, const float* __restrict f, size_t n,
                                   float* __restrict dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = float(r[x0[i]]) * g[i] + float(r[x1[i]]) * f[i];
}
// The same blend by blocks of eight outputs whose two sources lie within 16 values of the
// block's first one (the step is under 2): one load and two shuffles per block, not sixteen
// single reads. Block b starts at output 8b and source base[b]; its eight shuffle picks are
// near[16b..] and far[16b..], padded to 16 so that the byte form loads them whole. Each lane
// computes what blend_across does.
using imaging::detail::F8;
using imaging::detail::I8;
typedef uint8_t U8x16 __attribute__((vector_size(16)));

ZORQ_VECTOR_LOOP void blend_blocks(const uint8_t* __restrict r, const uint32_t* __restrict base,
                                   const uint8_t* __restrict near, const uint8_t* __restrict far,
                                   const float* __restrict g, const float* __restrict f, size_t blocks,
                                   float* __restrict dst) {
  for (size_t b = 0; b < blocks; ++b) {
    U8x16 src, pn, pf;
    std::memcpy(&src, r + base[b], sizeof src);
    std::memcpy(&pn, near + 16 * b, sizeof pn);
    std::memcpy(&pf, far + 16 * b, sizeof pf);
    const U8x16 a = __builtin_shuffle(src, pn), c = __builtin_shuffle(src, pf);
    F8 va, vc, vg, vf;
    imaging::detail::load8_u8(va, reinterpret_cast<const uint8_t*>(&a));
    imaging::detail::load8_u8(vc, reinterpret_cast<const uint8_t*>(&c));
    imaging::detail::load8(vg, g + 8 * b);
    imaging::detail::load8(vf, f + 8 * b);
    const F8 v = va * vg + vc * vf;
    std::memcpy(dst + 8 * b, &v, sizeof v);
  }
}

ZORQ_VECTOR_LOOP void blend_blocks(const float* __restrict r, const uint32_t* __restrict base,
                                   const uint8_t* __restrict near, const uint8_t* __restrict far,
                                   const float* __restrict g, const float* __restrict f, size_t blocks,
                                   float* __restrict dst) {
  for (size_t b = 0; b < blocks; ++b) {
    F8 lo, hi, vg, vf;
    imaging::detail::load8(lo, r + base[b]);
    imaging::detail::load8(hi, r + base[b] + 8);
    I8 pn = {}, pf = {};
    for (int k = 0; k < 8; ++k) pn[k] = near[16 * b + size_t(k)], pf[k] = far[16 * b + size_t(k)];
    const F8 va = __builtin_shuffle(lo, hi, pn), vc = __builtin_shuffle(lo, hi, pf);
    imaging::detail::load8(vg, g + 8 * b);
    imaging::detail::load8(vf, f + 8 * b);
    const F8 v = va * vg + vc * vf;
    std::memcpy(dst + 8 * b, &v, sizeof v);
  }
}

ZORQ_VECTOR_LOOP void blend_down(const float* __restrict top, const float* __restrict bottom, float g, float f,
                                 size_t n, float* __restrict dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = top[i] * g + bottom[i] * f;
}

// Half-width of the orientation disc (dx^2 + dy^2 <= 225) on row dy + 15.
constexpr std::array<int, 31> kDiscHalf = [] {
  std::array<int, 31> r{};
  for (int dy = -15; dy <= 15; ++dy) {
    int dx = 0;
    while ((dx + 1) * (dx + 1) + dy * dy <= 225) ++dx;
    r[size_t(dy + 15)] = dx;
  }
  return r;
}();

// Intensity centroid over the disc: dy outer and dx inner, both ascending. On bytes the sums
// are whole numbers below 2^24 all the way, so integer sums give the same floats.
void disc_moments(const detail::LevelView& lv, int x, int y, float& m10, float& m01) {
  if (lv.bytes) {
    int32_t s10 = 0, s01 = 0;
    for (int dy = -15; dy <= 15; ++dy) {
      const int half = kDiscHalf[size_t(dy + 15)];
      const uint8_t* row = lv.bytes + size_t(y + dy) * lv.w + size_t(x);
      int32_t sum = 0;
      for (int dx = -half; dx <= half; ++dx) {
        s10 += dx * int32_t(row[dx]);
        sum += row[dx];
      }
      s01 += dy * sum;
    }
    m10 = float(s10);
    m01 = float(s01);
    return;
  }
  float a = 0.f, b = 0.f;
  for (int dy = -15; dy <= 15; ++dy) {
    const int half = kDiscHalf[size_t(dy + 15)];
    const float* row = lv.floats + size_t(y + dy) * lv.w + size_t(x);
    for (int dx = -half; dx <= half; ++dx) {
      const float v = row[dx];
      a += float(dx) * v;
      b += float(dy) * v;
    }
  }
  m10 = a;
  m01 = b;
}

std::vector<Keypoint> level_keypoints(const detail::LevelView& lv, float scale, size_t quota, float detail,
                                      detail::CornerScratch& scratch) {
  std::vector<detail::Corner> corners = detail::level_corners(lv, detail, scratch);
  if (corners.size() > quota) corners.resize(quota);
  std::vector<Keypoint> out(corners.size());
  const PatternPoints& pts = pattern_points();
  parallel_for(corners.size(), 16, [&](size_t begin, size_t end) {
    std::array<float, detail::kPatchSide * detail::kPatchStride> B;
    std::array<int32_t, 512> at;
    for (size_t i = begin; i < end; ++i) {
      const auto& c = corners[i];
      const int x = int(c.x), y = int(c.y);
      float m10 = 0.f, m01 = 0.f;
      disc_moments(lv, x, y, m10, m01);
      Keypoint& k = out[i];
      k.angle = std::atan2(m01, m10);
      const float cs = std::cos(k.angle), sn = std::sin(k.angle);
      // The blurred level is read at the turned pattern points only: blur just around them.
      detail::blurred_patch(lv, c.x, c.y, B.data());
      turned_points(pts.a.data(), pts.b.data(), 512, cs, sn, at.data());
      // Word by word, without a branch: each test is a coin toss.
      for (size_t word = 0; word < 4; ++word) {
        uint64_t bits = 0;
        for (size_t j = 0; j < 64; ++j) {
          const size_t p = word * 64 + j;
          bits |= uint64_t(B[size_t(at[2 * p + 1])] > B[size_t(at[2 * p])]) << j;
        }
        k.descriptor[word] = bits;
      }
      k.x = float(x) * scale;
      k.y = float(y) * scale;
      k.score = c.response;
    }
  });
  return out;
}

// The planes above the first level and each level's working lists, kept per thread between
// calls so that a steady stream of pictures reuses them. A call that finds them in use (a
// nested call on the same thread) gets its own.
struct LevelPlanes {
  std::array<std::vector<float>, kMaxLevels - 1> planes;
  std::array<detail::CornerScratch, kMaxLevels> corners;
  bool busy = false;
};

class PlanesLease {
 public:
  PlanesLease() {
    thread_local LevelPlanes kept;
    if (!kept.busy) {
      kept.busy = true;
      planes_ = &kept;
    } else {
      planes_ = &own_;
    }
  }
  ~PlanesLease() {
    if (planes_ != &own_) planes_->busy = false;
  }
  PlanesLease(const PlanesLease&) = delete;
  PlanesLease& operator=(const PlanesLease&) = delete;
  std::vector<float>& plane(size_t i) { return planes_->planes[i]; }
  detail::CornerScratch& corners(size_t i) { return planes_->corners[i]; }

 private:
  LevelPlanes* planes_ = nullptr;
  LevelPlanes own_;
};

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

void shrink_level(const LevelView& src, size_t nw, size_t nh, float* out) {
  const size_t w = src.w, h = src.h;
  // Columns are the same for every row: work them out once.
  std::vector<uint32_t> x0(nw), x1(nw);
  std::vector<float> fx(nw), gx(nw);
  for (size_t i = 0; i < nw; ++i) {
    const float u = std::clamp((float(i) + 0.5f) * kStep - 0.5f, 0.f, float(w - 1));
    x0[i] = uint32_t(u);
    x1[i] = uint32_t(std::min<size_t>(x0[i] + 1, w - 1));
    fx[i] = u - float(x0[i]);
    gx[i] = 1.f - fx[i];
  }
  // Whole blocks of eight while their 16 source values stay inside the row; the rest one by one.
  size_t blocks = 0;
  while (8 * (blocks + 1) <= nw && x0[8 * blocks] + 16 <= w) ++blocks;
  std::vector<uint32_t> base(blocks);
  std::vector<uint8_t> near(16 * blocks, 0), far(16 * blocks, 0);
  for (size_t b = 0; b < blocks; ++b) {
    base[b] = x0[8 * b];
    for (size_t k = 0; k < 8; ++k) {
      near[16 * b + k] = uint8_t(x0[8 * b + k] - base[b]);
      far[16 * b + k] = uint8_t(x1[8 * b + k] - base[b]);
    }
  }
  const size_t done = 8 * blocks;
  // Each source row is blended along x once and kept while the output rows below need it.
  auto across = [&](size_t y, float* dst) {
    if (src.bytes) {
      blend_blocks(src.bytes + y * w, base.data(), near.data(), far.data(), gx.data(), fx.data(), blocks, dst);
      blend_across(src.bytes + y * w, x0.data() + done, x1.data() + done, gx.data() + done, fx.data() + done,
                   nw - done, dst + done);
    } else {
      blend_blocks(src.floats + y * w, base.data(), near.data(), far.data(), gx.data(), fx.data(), blocks, dst);
      blend_across(src.floats + y * w, x0.data() + done, x1.data() + done, gx.data() + done, fx.data() + done,
                   nw - done, dst + done);
    }
  };
  parallel_for(nh, rows_per_chunk(nw, 16384), [&](size_t begin, size_t end) {
    std::unique_ptr<float[]> slot[2] = {std::make_unique_for_overwrite<float[]>(nw),
                                        std::make_unique_for_overwrite<float[]>(nw)};
    size_t held[2] = {SIZE_MAX, SIZE_MAX};
    auto row = [&](size_t y, size_t keep) -> const float* {
      for (int s = 0; s < 2; ++s)
        if (held[s] == y) return slot[s].get();
      const int s = held[0] == keep ? 1 : 0;
      held[s] = y;
      across(y, slot[s].get());
      return slot[s].get();
    };
    for (size_t j = begin; j < end; ++j) {
      const float v = std::clamp((float(j) + 0.5f) * kStep - 0.5f, 0.f, float(h - 1));
      const size_t y0 = size_t(v), y1 = std::min(y0 + 1, h - 1);
      const float fy = v - float(y0), gy = 1.f - fy;
      const float* top = row(y0, y1);
      const float* bottom = row(y1, y0);
      float* o = out + j * nw;
      blend_down(top, bottom, gy, fy, nw, o);
    }
  });
}

void blurred_patch(const LevelView& lv, size_t x, size_t y, float* out) {
  constexpr size_t cols = kPatchStride, rows = kPatchSide;
  constexpr size_t span_x = cols + 2 * kBlurRadius, span_y = rows + 2 * kBlurRadius;
  const float* taps = blur_taps().data();
  float across[span_y][cols];
  float line[span_x];
  const int64_t left = int64_t(x) - kPatchRadius - kBlurRadius, top = int64_t(y) - kPatchRadius - kBlurRadius;
  const bool inside = left >= 0 && size_t(left) + span_x <= lv.w;
  for (size_t i = 0; i < span_y; ++i) {
    const size_t sy = imaging::detail::reflect_index(top + int64_t(i), int64_t(lv.h));
    const float* in = line;
    if (inside && lv.floats) {
      in = lv.floats + sy * lv.w + size_t(left);
    } else if (inside) {
      const uint8_t* r = lv.bytes + sy * lv.w + size_t(left);
      for (size_t q = 0; q < span_x; ++q) line[q] = float(r[q]);
    } else {
      for (size_t q = 0; q < span_x; ++q)
        line[q] = lv.at(imaging::detail::reflect_index(left + int64_t(q), int64_t(lv.w)), sy);
    }
    imaging::kernels::fir_row(in, taps, kBlurTaps, cols, across[i]);
  }
  const float* taps_rows[kBlurTaps];
  for (size_t q = 0; q < rows; ++q) {
    for (size_t j = 0; j < kBlurTaps; ++j) taps_rows[j] = across[q + j];
    imaging::kernels::fir_rows(taps_rows, taps, kBlurTaps, cols, out + q * cols);
  }
}

}  // namespace detail

std::vector<Keypoint> detect_corners(const imaging::Gray& plane, size_t features, float detail) {
  std::vector<Keypoint> all;
  if (std::min(plane.width, plane.height) < kMinSide) return all;
  PlanesLease planes;
  std::vector<detail::LevelView> levels;
  std::vector<float> scales;
  detail::LevelView cur{plane.pixels.data(), nullptr, plane.width, plane.height};
  float scale = 1.f;
  for (;;) {
    const size_t nw = std::max<size_t>(size_t(float(cur.w) / kStep), 1);
    const size_t nh = std::max<size_t>(size_t(float(cur.h) / kStep), 1);
    const bool more = levels.size() + 1 < kMaxLevels && std::min(nw, nh) >= kMinSide;
    detail::LevelView next;
    if (more) {
      std::vector<float>& buf = planes.plane(levels.size());
      buf.resize(nw * nh);
      detail::shrink_level(cur, nw, nh, buf.data());
      next = {nullptr, buf.data(), nw, nh};
    }
    levels.push_back(cur);
    scales.push_back(scale);
    if (!more) break;
    cur = next;
    scale *= kStep;
  }
  float norm = 0.f;
  for (float s : scales) norm += 1.f / (s * s);
  std::vector<std::vector<Keypoint>> found(levels.size());
  parallel_for(levels.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float s = scales[i];
      const float share = std::ceil(float(features) / (s * s) / norm);
      const size_t quota = std::max<size_t>(saturating_cast<size_t>(share), 1);
      found[i] = level_keypoints(levels[i], s, quota, detail, planes.corners(i));
    }
  });
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Keypoint& a, const Keypoint& b) { return total_key(a.score) > total_key(b.score); });
  if (all.size() > features) all.resize(features);
  return all;
}

}  // namespace zorq::geometry
