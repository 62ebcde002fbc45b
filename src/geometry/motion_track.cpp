#include "geometry/motion_track.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/imgops.h"
#include "imaging/lanes.h"

namespace zorq::geometry {

namespace {

constexpr size_t kMaxLevels = 4;
constexpr uint32_t kMinSideToHalve = 64;
constexpr int kRadius = 7;
constexpr int kSide = 2 * kRadius + 1;
constexpr float kSamples = float(kSide * kSide);
constexpr int kMaxUpdates = 10;

// Central differences inside, 0 on the outermost rows and columns.
void fill_gradients(PyramidLevel& level) {
  const size_t w = level.width, h = level.height;
  level.grad_x.assign(w * h, 0.f);
  level.grad_y.assign(w * h, 0.f);
  if (w < 3 || h < 3) return;
  const float* p = level.pixels.data();
  float* gx = level.grad_x.data();
  float* gy = level.grad_y.data();
  parallel_for(h - 2, rows_per_chunk(w), [&](size_t b, size_t e) {
    for (size_t y = b + 1; y < e + 1; ++y) {
      const float* row = p + y * w;
      const float* up = row - w;
      const float* down = row + w;
      float* ox = gx + y * w;
      float* oy = gy + y * w;
      for (size_t x = 1; x + 1 < w; ++x) {
        ox[x] = (row[x + 1] - row[x - 1]) * 0.5f;
        oy[x] = (down[x] - up[x]) * 0.5f;
      }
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

void set_axis(Axis& a, float base, float shift, uint32_t size, size_t step) {
  const float last = float(size - 1);
  a.run = true;
  for (int k = 0; k < kSide; ++k) {
    float p = (base + float(k - kRadius)) + shift;
    p = p > 0.f ? p : 0.f;  // NaN too
    p = p < last ? p : last;
    const auto i0 = static_cast<uint32_t>(p);
    const uint32_t i1 = std::min(i0 + 1, size - 1);
    a.lo[k] = size_t(i0) * step;
    a.hi[k] = size_t(i1) * step;
    a.t[k] = p - float(i0);
    a.run = a.run && i1 == i0 + 1 && a.lo[k] == a.lo[0] + size_t(k) * step;
  }
}

// Row j of the window sampled from `plane`, bilinear, into out[0..14].
ZORQ_VECTOR_LOOP void sample_row(const float* plane, const Axis& ax, const Axis& ay, int j, float* out) {
  const float ty = ay.t[j], uy = 1.f - ty;
  const float* r0 = plane + ay.lo[j];
  const float* r1 = plane + ay.hi[j];
  if (ax.run) {
    const float* a0 = r0 + ax.lo[0];
    const float* a1 = r1 + ax.lo[0];
    for (int k = 0; k < kSide; ++k) {
      const float tx = ax.t[k], ux = 1.f - tx;
      out[k] = (a1[k] * ux + a1[k + 1] * tx) * ty + (a0[k] * ux + a0[k + 1] * tx) * uy;
    }
    return;
  }
  for (int k = 0; k < kSide; ++k) {
    const float tx = ax.t[k], ux = 1.f - tx;
    out[k] = (r1[ax.lo[k]] * ux + r1[ax.hi[k]] * tx) * ty + (r0[ax.lo[k]] * ux + r0[ax.hi[k]] * tx) * uy;
  }
}

bool usable(const PyramidLevel& level) {
  const size_t n = size_t(level.width) * level.height;
  return n > 0 && level.pixels.size() >= n && level.grad_x.size() >= n && level.grad_y.size() >= n;
}

}  // namespace

std::vector<float> pyramid_downsample(const PyramidLevel& level) {
  const size_t w = level.width / 2, h = level.height / 2, sw = level.width;
  if (level.pixels.size() < size_t(level.width) * level.height)
    throw Bug(fmt::format("pyramid level of {}x{} holds {} values", level.width, level.height, level.pixels.size()));
  std::vector<float> out(w * h);
  const float* p = level.pixels.data();
  parallel_for(h, rows_per_chunk(w), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const float* r0 = p + 2 * y * sw;
      const float* r1 = r0 + sw;
      float* o = out.data() + y * w;
      for (size_t x = 0; x < w; ++x) o[x] = 0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
    }
  });
  return out;
}

std::vector<PyramidLevel> build_pyramid(std::span<const uint8_t> gray, size_t width, size_t height) {
  if (width > UINT32_MAX || height > UINT32_MAX || (height > 0 && gray.size() / std::max<size_t>(width, 1) < height))
    throw Error(fmt::format("gray picture of {}x{} needs {} bytes, got {}", width, height, width * height,
                            gray.size()));
  std::vector<PyramidLevel> levels(1);
  PyramidLevel& base = levels[0];
  base.width = uint32_t(width);
  base.height = uint32_t(height);
  if (width == 0 || height == 0) {
    base.width = base.height = 0;
    return levels;
  }
  std::vector<float> values(width * height);
  parallel_for(values.size(), 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) values[i] = float(gray[i]);
  });
  base.pixels = imaging::gaussian_blur(values, width, height, 1.0f);
  fill_gradients(base);
  while (levels.size() < kMaxLevels && levels.back().width >= kMinSideToHalve &&
         levels.back().height >= kMinSideToHalve) {
    PyramidLevel next;
    next.pixels = pyramid_downsample(levels.back());
    next.width = levels.back().width / 2;
    next.height = levels.back().height / 2;
    fill_gradients(next);
    levels.push_back(std::move(next));
  }
  return levels;
}

std::optional<PointFlow> lucas_kanade_point(std::span<const PyramidLevel> prev, std::span<const PyramidLevel> next,
                                            size_t top, float x, float y) {
  if (top >= prev.size() || top >= next.size()) return std::nullopt;
  for (size_t c = 0; c <= top; ++c) {
    if (prev[c].width != next[c].width || prev[c].height != next[c].height) return std::nullopt;
    if (!usable(prev[c]) || !usable(next[c])) return std::nullopt;
  }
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
    for (int j = 0; j < kSide; ++j) {
      sample_row(p.grad_x.data(), ax, ay, j, gx + j * kSide);
      sample_row(p.grad_y.data(), ax, ay, j, gy + j * kSide);
      sample_row(p.pixels.data(), ax, ay, j, iv + j * kSide);
    }
    float sxx = 0.f, syy = 0.f, sxy = 0.f;
    for (int s = 0; s < kSide * kSide; ++s) {
      sxx += gx[s] * gx[s];
      syy += gy[s] * gy[s];
      sxy += gx[s] * gy[s];
    }
    const float det = sxx * syy - sxy * sxy;
    const float diff = sxx - syy;
    const float smallest = (sxx + syy - std::sqrt(4.f * sxy * sxy + diff * diff)) * 0.5f;
    if (std::fabs(det) < 1e-6f || smallest / kSamples < 0.25f) {
      if (c == 0) return std::nullopt;
      continue;  // too flat here: the finer levels carry on with the estimate
    }
    for (int it = 0; it < kMaxUpdates; ++it) {
      set_axis(nx, px, dx, n.width, 1);
      set_axis(ny, py, dy, n.height, n.width);
      for (int j = 0; j < kSide; ++j) sample_row(n.pixels.data(), nx, ny, j, jv + j * kSide);
      float bx = 0.f, by = 0.f;
      for (int s = 0; s < kSide * kSide; ++s) {
        const float e = jv[s] - iv[s];
        bx += e * gx[s];
        by += e * gy[s];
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

}  // namespace zorq::geometry
