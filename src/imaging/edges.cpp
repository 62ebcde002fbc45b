#include "imaging/edges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/clones.h"
#include "imaging/imgops.h"
#include "imaging/pixel_math.h"
#include "imaging/segops.h"

namespace zorq::imaging {
namespace {

using detail::for_rows;

void check_gray(const Gray& plane, const char* op) {
  if (plane.pixels.size() / std::max<size_t>(plane.width, 1) < plane.height)
    throw Bug(fmt::format("{} needs {}x{} values, got {}", op, plane.width, plane.height, plane.pixels.size()));
}

// The Sobel sums of one row from three rows padded by one repeated pixel at each end
// (u, m, d hold w + 2 values; value x of the picture sits at index x + 1). Same operation
// order as the definition, so smoothed planes round alike on every path.
ZORQ_SIMD_CLONES void sobel_row(const float* __restrict u, const float* __restrict m, const float* __restrict d,
                                size_t w, float s, float* __restrict gx, float* __restrict gy,
                                float* __restrict mag) {
  for (size_t x = 0; x < w; ++x) {
    const float right = 2.f * m[x + 2] + u[x + 2] + d[x + 2];
    const float left = 2.f * m[x] + u[x] + d[x];
    const float down = 2.f * d[x + 1] + d[x] + d[x + 2];
    const float up = 2.f * u[x + 1] + u[x] + u[x + 2];
    float a = (right - left) * 0.25f;
    float b = (down - up) * 0.25f;
    if (s > 1.f) {
      a *= s;
      b *= s;
    }
    gx[x] = a;
    gy[x] = b;
    // A product of two floats is exact in double, so this is the correctly rounded
    // square root of the exact sum, rounded once more to float: no overflow, no libm call.
    mag[x] = float(std::sqrt(double(a) * double(a) + double(b) * double(b)));
  }
}

// Copies row y of the float plane into a padded line (see sobel_row).
void padded_row(const float* plane, size_t w, size_t y, float* line) {
  const float* r = plane + y * w;
  std::memcpy(line + 1, r, w * sizeof(float));
  line[0] = r[0];
  line[w + 1] = r[w - 1];
}

// The step along the gradient for non-maximum suppression, from the angle of (gx, gy)
// reduced to [0, 180) degrees: sectors of 45 degrees centred on 0, 45, 90 and 135.
struct Step {
  int dx, dy;
};

Step exact_step(float gx, float gy) {
  float t = std::fmod(std::atan2(gy, gx) * 57.29578f, 180.f);
  if (t < 0.f) t += 180.f;
  if (t < 22.5f || t >= 157.5f) return {1, 0};
  if (t < 67.5f) return {1, 1};
  if (t < 112.5f) return {0, 1};
  return {-1, 1};
}

// The same sectors from the tangent of the angle where it lies clearly inside one; the
// few gradients near a boundary take the angle itself, so both agree bit for bit.
Step gradient_step(float gx, float gy) {
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  constexpr float kLow = 0.41421356f, kHigh = 2.41421356f, kMargin = 1e-3f;
  if (ay < ax * (kLow * (1.f - kMargin))) return {1, 0};
  if (ay > ax * (kHigh * (1.f + kMargin))) return {0, 1};
  if (ay > ax * (kLow * (1.f + kMargin)) && ay < ax * (kHigh * (1.f - kMargin)))
    return (gx > 0.f) == (gy > 0.f) ? Step{1, 1} : Step{-1, 1};
  return exact_step(gx, gy);
}

}  // namespace

Gradients gradients(const Gray& plane, float sigma) {
  check_gray(plane, "gradients");
  const size_t w = plane.width, h = plane.height, n = w * h;
  Gradients g;
  if (n == 0) return g;
  std::vector<float> f(n);
  for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) f[i] = float(plane.pixels[i]);
  });
  if (sigma > 0.f) f = gaussian_blur(f, w, h, sigma);
  const float s = std::max(1.0f, sigma * 2.5066283f * 0.5f);
  g.magnitude.resize(n);
  g.gx.resize(n);
  g.gy.resize(n);
  for_rows(w, h, [&](size_t y0, size_t y1) {
    auto lines = std::make_unique<float[]>(3 * (w + 2));
    float* u = lines.get();
    float* m = u + (w + 2);
    float* d = m + (w + 2);
    for (size_t y = y0; y < y1; ++y) {
      padded_row(f.data(), w, y == 0 ? 0 : y - 1, u);
      padded_row(f.data(), w, y, m);
      padded_row(f.data(), w, std::min(y + 1, h - 1), d);
      sobel_row(u, m, d, w, s, g.gx.data() + y * w, g.gy.data() + y * w, g.magnitude.data() + y * w);
    }
  });
  return g;
}

std::vector<uint8_t> canny_edges(const Gray& plane, float sigma, float low, float high) {
  Gradients g = gradients(plane, sigma);
  const size_t w = plane.width, h = plane.height, n = w * h;
  if (n == 0) return {};
  std::vector<float> sup(n);
  const float* mag = g.magnitude.data();
  for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        const float m = mag[i];
        if (m < low) {
          sup[i] = 0.f;
          continue;
        }
        const Step st = gradient_step(g.gx[i], g.gy[i]);
        // Neighbours outside the picture count as 0.
        auto at = [&](int64_t dx, int64_t dy) -> float {
          const int64_t xx = int64_t(x) + dx, yy = int64_t(y) + dy;
          if (xx < 0 || yy < 0 || xx >= int64_t(w) || yy >= int64_t(h)) return 0.f;
          return mag[size_t(yy) * w + size_t(xx)];
        };
        const float fwd = at(st.dx, st.dy), back = at(-st.dx, -st.dy);
        sup[i] = fwd < m && back <= m ? m : 0.f;
      }
    }
  });
  g = {};  // the gradient planes go before the mask is grown
  return hysteresis_mask(sup, w, h, std::max(low, 1.1754944e-38f), high);
}

}  // namespace zorq::imaging
