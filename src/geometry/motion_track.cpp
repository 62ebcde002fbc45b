#include "geometry/motion_track.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/lanes.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::geometry {

namespace {

constexpr size_t kMaxLevels = 4;
constexpr uint32_t kMinSideToHalve = 64;
constexpr int kRadius = 7;
constexpr int kSide = 2 * kRadius + 1;
constexpr float kSamples = float(kSide * kSide);
constexpr int kMaxUpdates = 10;

// Central differences of one row (rows above and below given), 0 in the first and last column.
ZORQ_VECTOR_LOOP void gradient_row(const float* __restrict up, const float* __restrict row,
                                   const float* __restrict down, size_t w, float* __restrict ox,
                                   float* __restrict oy) {
  ox[0] = oy[0] = 0.f;
  for (size_t x = 1; x + 1 < w; ++x) {
    ox[x] = (row[x + 1] - row[x - 1]) * 0.5f;
    oy[x] = (down[x] - up[x]) * 0.5f;
  }
  ox[w - 1] = oy[w - 1] = 0.f;
}

// Central differences inside, 0 on the outermost rows and columns. The gradient planes are
// already sized; every value is written.
void fill_gradients(PyramidLevel& level) {
  const size_t w = level.width, h = level.height;
  float* gx = level.grad_x.data();
  float* gy = level.grad_y.data();
  if (w < 3 || h < 3) {
    std::fill_n(gx, w * h, 0.f);
    std::fill_n(gy, w * h, 0.f);
    return;
  }
  for (const size_t y : {size_t(0), h - 1}) {
    std::fill_n(gx + y * w, w, 0.f);
    std::fill_n(gy + y * w, w, 0.f);
  }
  const float* p = level.pixels.data();
  parallel_for(h - 2, rows_per_chunk(w), [&](size_t b, size_t e) {
    for (size_t y = b + 1; y < e + 1; ++y)
      gradient_row(p + (y - 1) * w, p + y * w, p + (y + 1) * w, w, gx + y * w, gy + y * w);
  });
}

ZORQ_VECTOR_LOOP void downsample_row(const float* __restrict r0, const float* __restrict r1, size_t w,
                                     float* __restrict o) {
  for (size_t x = 0; x < w; ++x) o[x] = 0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
}

// The 2 x 2 means of `level` into out[0 .. (width / 2) * (height / 2)).
void downsample_into(const PyramidLevel& level, float* out) {
  const size_t w = level.width / 2, h = level.height / 2, sw = level.width;
  const float* p = level.pixels.data();
  parallel_for(h, rows_per_chunk(w), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) downsample_row(p + 2 * y * sw, p + (2 * y + 1) * sw, w, out + y * w);
  });
}

constexpr int64_t kBlurRadius = 3;  // max(ceil(3 sigma), 1) for sigma 1
constexpr size_t kBlurTaps = 2 * kBlurRadius + 1;

// The shared blur's normalised sigma-1 weights, summed in the same order.
const std::array<float, kBlurTaps>& blur_weights() {
  static const std::array<float, kBlurTaps> weights = [] {
    const std::vector<float> k = imaging::gaussian_kernel(1.0f, -kBlurRadius, kBlurRadius);
    float sum = 0.f;
    for (float v : k) sum += v;
    std::array<float, kBlurTaps> out{};
    for (size_t i = 0; i < kBlurTaps; ++i) out[i] = k[i] / sum;
    return out;
  }();
  return weights;
}

// Level 0: the bytes blurred with sigma 1, the very values gaussian_blur gives for them as
// floats (same weights, reflection and tap kernels), without its float copy of the picture
// or its fresh planes. `scratch` (w * h) takes the horizontal pass.
void blur_base(const uint8_t* gray, size_t w, size_t h, float* scratch, float* out) {
  const float* k = blur_weights().data();
  const size_t pad = size_t(kBlurRadius);
  parallel_for(h, rows_per_chunk(w), [&](size_t b, size_t e) {
    std::vector<float> line(w + 2 * pad);
    for (size_t y = b; y < e; ++y) {
      const uint8_t* s = gray + y * w;
      for (size_t i = 0; i < pad; ++i) {
        line[i] = float(s[imaging::detail::reflect_index(int64_t(i) - kBlurRadius, int64_t(w))]);
        line[pad + w + i] = float(s[imaging::detail::reflect_index(int64_t(w + i), int64_t(w))]);
      }
      for (size_t x = 0; x < w; ++x) line[pad + x] = float(s[x]);
      imaging::kernels::fir_row(line.data(), k, kBlurTaps, w, scratch + y * w);
    }
  });
  parallel_for(h, rows_per_chunk(w), [&](size_t b, size_t e) {
    std::array<const float*, kBlurTaps> rows;
    for (size_t y = b; y < e; ++y) {
      for (size_t j = 0; j < kBlurTaps; ++j)
        rows[j] = scratch + imaging::detail::reflect_index(int64_t(y + j) - kBlurRadius, int64_t(h)) * w;
      imaging::kernels::fir_rows(rows.data(), k, kBlurTaps, w, out + y * w);
    }
  });
}

// Clamped bilinear lookups along one axis for the positions (base + k) + shift, k = -7..7:
// the two neighbours (as offsets into the plane) and the weight of the second. `run` is set
// when no position was clamped: the neighbours are then consecutive.
struct Axis {
  size_t lo[kSide];
  size_t hi[kSide];
  float t[kSide];
  bool run;
};

// Branch-free, so that it vectorises inside the tracking. Positions go through int32, as no
// plane is 2^31 samples wide.
[[gnu::always_inline]] inline void set_axis(Axis& a, float base, float shift, uint32_t size, size_t step) {
  const float last = float(size - 1);
  int32_t i0[kSide];
  for (int k = 0; k < kSide; ++k) {
    float p = (base + float(k - kRadius)) + shift;
    p = p > 0.f ? p : 0.f;  // NaN too
    p = p < last ? p : last;
    i0[k] = static_cast<int32_t>(p);
    a.t[k] = p - float(i0[k]);
  }
  const uint32_t top = size - 1;
  bool run = true;
  for (int k = 0; k < kSide; ++k) {
    const auto i = uint32_t(i0[k]);
    const uint32_t i1 = std::min(i + 1, top);
    a.lo[k] = size_t(i) * step;
    a.hi[k] = size_t(i1) * step;
    run &= (i1 == i + 1) & (i == uint32_t(i0[0]) + uint32_t(k));
  }
  a.run = run;
}

// The window sampled from `plane`, bilinear, row after row into out[0..224]. Where no column
// was clamped a row is two overlapping runs of eight lanes (columns 0-7 and 7-14), so no load
// reaches past the window's last neighbour column.
[[gnu::always_inline]] inline void sample_window(const float* plane, const Axis& ax, const Axis& ay, float* out) {
  using imaging::detail::F8;
  using imaging::detail::load8;
  if (ax.run) {
    F8 t0, t1;
    load8(t0, ax.t);
    load8(t1, ax.t + 7);
    const F8 u0 = 1.f - t0, u1 = 1.f - t1;
    for (int j = 0; j < kSide; ++j) {
      const float ty = ay.t[j], uy = 1.f - ty;
      const float* a0 = plane + ay.lo[j] + ax.lo[0];
      const float* a1 = plane + ay.hi[j] + ax.lo[0];
      F8 p0, q0, p1, q1, v;
      load8(p0, a0);
      load8(q0, a0 + 1);
      load8(p1, a1);
      load8(q1, a1 + 1);
      v = (p1 * u0 + q1 * t0) * ty + (p0 * u0 + q0 * t0) * uy;
      std::memcpy(out + j * kSide, &v, sizeof v);
      load8(p0, a0 + 7);
      load8(q0, a0 + 8);
      load8(p1, a1 + 7);
      load8(q1, a1 + 8);
      v = (p1 * u1 + q1 * t1) * ty + (p0 * u1 + q0 * t1) * uy;
      std::memcpy(out + j * kSide + 7, &v, sizeof v);
    }
    return;
  }
  for (int j = 0; j < kSide; ++j) {
    const float ty = ay.t[j], uy = 1.f - ty;
    const float* r0 = plane + ay.lo[j];
    const float* r1 = plane + ay.hi[j];
    float* o = out + j * kSide;
    for (int k = 0; k < kSide; ++k) {
      const float tx = ax.t[k], ux = 1.f - tx;
      o[k] = (r1[ax.lo[k]] * ux + r1[ax.hi[k]] * tx) * ty + (r0[ax.lo[k]] * ux + r0[ax.hi[k]] * tx) * uy;
    }
  }
}

bool usable(const PyramidLevel& level) {
  const size_t n = size_t(level.width) * level.height;
  return n > 0 && level.pixels.size() >= n && level.grad_x.size() >= n && level.grad_y.size() >= n;
}

}  // namespace

std::vector<float> pyramid_downsample(const PyramidLevel& level) {
  if (level.pixels.size() < size_t(level.width) * level.height)
    throw Bug(fmt::format("pyramid level of {}x{} holds {} values", level.width, level.height, level.pixels.size()));
  std::vector<float> out(size_t(level.width / 2) * (level.height / 2));
  downsample_into(level, out.data());
  return out;
}

void build_pyramid(std::span<const uint8_t> gray, size_t width, size_t height, std::vector<PyramidLevel>& levels) {
  if (width > UINT32_MAX || height > UINT32_MAX || (height > 0 && gray.size() / std::max<size_t>(width, 1) < height))
    throw Error(fmt::format("gray picture of {}x{} needs {} bytes, got {}", width, height, width * height,
                            gray.size()));
  if (width == 0 || height == 0) {
    levels.resize(1);
    PyramidLevel& base = levels[0];
    base.width = base.height = 0;
    base.pixels.clear();
    base.grad_x.clear();
    base.grad_y.clear();
    return;
  }
  size_t count = 1;
  for (size_t w = width, h = height; count < kMaxLevels && w >= kMinSideToHalve && h >= kMinSideToHalve; ++count)
    w /= 2, h /= 2;
  // Sizes that match the last build keep their storage: resize neither allocates nor fills.
  levels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    PyramidLevel& l = levels[i];
    l.width = uint32_t(width >> i);
    l.height = uint32_t(height >> i);
    const size_t n = size_t(l.width) * l.height;
    l.pixels.resize(n);
    l.grad_x.resize(n);
    l.grad_y.resize(n);
  }
  PyramidLevel& base = levels[0];
  blur_base(gray.data(), width, height, base.grad_x.data(), base.pixels.data());  // grad_x is overwritten next
  fill_gradients(base);
  for (size_t i = 1; i < count; ++i) {
    downsample_into(levels[i - 1], levels[i].pixels.data());
    fill_gradients(levels[i]);
  }
}

std::vector<PyramidLevel> build_pyramid(std::span<const uint8_t> gray, size_t width, size_t height) {
  std::vector<PyramidLevel> levels;
  build_pyramid(gray, width, height, levels);
  return levels;
}

namespace {

// The tracking itself, on pyramids already checked to fit; built for AVX2 too.
ZORQ_VECTOR_LOOP std::optional<PointFlow> track_point(const PyramidLevel* prev, const PyramidLevel* next, size_t top,
                                                      float x, float y) {
  float gx[kSide * kSide], gy[kSide * kSide], iv[kSide * kSide], jv[kSide * kSide];
  Axis ax, ay, nx, ny;
  float dx = 0.f, dy = 0.f;
  for (size_t c = top + 1; c-- > 0;) {
    if (c < top) {
      dx *= 2.f;
      dy *= 2.f;
    }
    const PyramidLevel& p = prev[c];
    const PyramidLevel& n = next[c];
    const float div = float(1u << c);
    const float px = x / div, py = y / div;
    set_axis(ax, px, 0.f, p.width, 1);
    set_axis(ay, py, 0.f, p.height, p.width);
    sample_window(p.grad_x.data(), ax, ay, gx);
    sample_window(p.grad_y.data(), ax, ay, gy);
    sample_window(p.pixels.data(), ax, ay, iv);
    // The first update's sums run beside the structure sums: each is a chain of 225 adds in
    // window order, so they overlap instead of queueing. They are dropped on a flat level.
    set_axis(nx, px, dx, n.width, 1);
    set_axis(ny, py, dy, n.height, n.width);
    sample_window(n.pixels.data(), nx, ny, jv);
    float sxx = 0.f, syy = 0.f, sxy = 0.f, bx = 0.f, by = 0.f;
    for (int s = 0; s < kSide * kSide; ++s) {
      sxx += gx[s] * gx[s];
      syy += gy[s] * gy[s];
      sxy += gx[s] * gy[s];
      const float e = jv[s] - iv[s];
      bx += e * gx[s];
      by += e * gy[s];
    }
    const float det = sxx * syy - sxy * sxy;
    const float diff = sxx - syy;
    const float smallest = (sxx + syy - std::sqrt(4.f * sxy * sxy + diff * diff)) * 0.5f;
    if (std::fabs(det) < 1e-6f || smallest / kSamples < 0.25f) {
      if (c == 0) return std::nullopt;
      continue;  // too flat here: the finer levels carry on with the estimate
    }
    for (int it = 0; it < kMaxUpdates; ++it) {
      if (it > 0) {
        set_axis(nx, px, dx, n.width, 1);
        set_axis(ny, py, dy, n.height, n.width);
        sample_window(n.pixels.data(), nx, ny, jv);
        bx = by = 0.f;
        for (int s = 0; s < kSide * kSide; ++s) {
          const float e = jv[s] - iv[s];
          bx += e * gx[s];
          by += e * gy[s];
        }
      }
      const float ux = -(syy * bx - sxy * by) / det;
      const float uy = -(sxx * by - sxy * bx) / det;
      dx += ux;
      dy += uy;
      if (ux * ux + uy * uy < 9e-4f) break;
    }
  }
  if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  const float mx = x + dx, my = y + dy;
  if (!(mx >= 0.f && mx < float(prev[0].width) && my >= 0.f && my < float(prev[0].height))) return std::nullopt;
  return PointFlow{x, y, dx, dy};
}

}  // namespace

std::optional<PointFlow> lucas_kanade_point(std::span<const PyramidLevel> prev, std::span<const PyramidLevel> next,
                                            size_t top, float x, float y) {
  if (top >= prev.size() || top >= next.size()) return std::nullopt;
  for (size_t c = 0; c <= top; ++c) {
    if (prev[c].width != next[c].width || prev[c].height != next[c].height) return std::nullopt;
    if (!usable(prev[c]) || !usable(next[c])) return std::nullopt;
  }
  return track_point(prev.data(), next.data(), top, x, y);
}

}  // namespace zorq::geometry
