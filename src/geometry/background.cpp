#include "geometry/background.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/error.h"
#include "core/pool.h"

namespace zorq::geometry {

namespace {

constexpr size_t kChunk = 4096;
constexpr float kNewVariance = 225.0f;
constexpr float kMinVariance = 16.0f;
constexpr float kMaxVariance = 5625.0f;
constexpr float kBackgroundShare = 0.9f;
constexpr float kMatchSigmas2 = 9.0f;

struct Settings {
  float alpha;
  float t;  // sensitivity squared
  bool shadows;
};

inline float dist2(const float* c, float r, float g, float b) {
  const float dr = r - c[1], dg = g - c[2], db = b - c[3];
  return dr * dr + dg * dg + db * db;
}

// A darker copy of component `c`: the brightness ratio lies in [0.5, 1] and what is left
// over after scaling the mean is within the sensitivity.
inline bool is_shadow(const float* c, float r, float g, float b, float t) {
  const float m2 = c[1] * c[1] + c[2] * c[2] + c[3] * c[3];
  if (!(m2 > 0.0f)) return false;
  const float beta = (r * c[1] + g * c[2] + b * c[3]) / m2;
  if (beta < 0.5f || beta > 1.0f) return false;
  const float dr = r - beta * c[1], dg = g - beta * c[2], db = b - beta * c[3];
  return t * c[4] * beta * beta > dr * dr + dg * dg + db * db;
}

uint8_t classify(float* const c[3], unsigned count, const float* d, float r, float g, float b, const Settings& s) {
  if (count == 0) return kMaskBackground;
  if (s.t * c[0][4] > d[0]) return kMaskBackground;
  const bool single = count == 1 || c[0][0] > kBackgroundShare;
  const bool third = count == 3 && !(c[0][0] + c[1][0] > kBackgroundShare);
  if (!single) {
    if (s.t * c[1][4] > d[1]) return kMaskBackground;
    if (third && s.t * c[2][4] > d[2]) return kMaskBackground;
  }
  if (!s.shadows) return kMaskForeground;
  if (is_shadow(c[0], r, g, b, s.t)) return kMaskShadow;
  if (single) return kMaskForeground;
  if (is_shadow(c[1], r, g, b, s.t)) return kMaskShadow;
  if (!third) return kMaskForeground;
  return is_shadow(c[2], r, g, b, s.t) ? kMaskShadow : kMaskForeground;
}

// std::clamp to the variance bounds without a branch: most pixels sit on the floor, the
// rest cross it from frame to frame, so a branch here is mispredicted often.
inline float clamp_variance(float v) {
#if defined(__SSE2__)
  // max_ss(lo, v) is lo > v ? lo : v and min_ss(hi, x) is hi < x ? hi : x, as clamp is.
  const __m128 lo = _mm_set_ss(kMinVariance), hi = _mm_set_ss(kMaxVariance);
  return _mm_cvtss_f32(_mm_min_ss(hi, _mm_max_ss(lo, _mm_set_ss(v))));
#else
  return std::clamp(v, kMinVariance, kMaxVariance);
#endif
}

void swap_components(float* a, float* b) { std::swap_ranges(a, a + 5, b); }

// Returns the new count of components in use.
unsigned learn(float* const cell[3], unsigned count, const float* d, float r, float g, float b, float alpha) {
  if (count == 0) {
    float* c = cell[0];
    c[0] = 1.0f;
    c[1] = r;
    c[2] = g;
    c[3] = b;
    c[4] = kNewVariance;
    return 1;
  }
  const float keep = 1.0f - alpha;
  unsigned hit = count;
  for (unsigned k = 0; k < count; ++k) {
    float* c = cell[k];
    if (hit == count && d[k] < kMatchSigmas2 * c[4]) {
      hit = k;
      const float w = c[0] + alpha * (1.0f - c[0]);
      c[0] = w;
      // A lone component keeps weight 1, and alpha / 1 is alpha: most pixels skip the divide.
      const float rho = std::min(w == 1.0f ? alpha : alpha / w, 1.0f);
      c[4] = clamp_variance(c[4] + rho * (d[k] / 3.0f - c[4]));
      c[1] += rho * (r - c[1]);
      c[2] += rho * (g - c[2]);
      c[3] += rho * (b - c[3]);
    } else {
      c[0] *= keep;
    }
  }
  if (hit == count) {
    hit = count < 3 ? count : 2;
    float* c = cell[hit];
    c[0] = std::max(alpha, 0.01f);
    c[1] = r;
    c[2] = g;
    c[3] = b;
    c[4] = kNewVariance;
    if (count < 3) ++count;
  }
  if (count == 1) {
    cell[0][0] = 1.0f;  // its own sum: w / w
  } else {
    float sum = 0.0f;
    for (unsigned k = 0; k < count; ++k) sum += cell[k][0];
    if (sum > 0.0f)
      for (unsigned k = 0; k < count; ++k) cell[k][0] /= sum;
  }
  // A heavier component moves forward, at most two places.
  if (hit >= 1 && cell[hit][0] > cell[hit - 1][0]) {
    swap_components(cell[hit], cell[hit - 1]);
    if (hit == 2 && cell[1][0] > cell[0][0]) swap_components(cell[1], cell[0]);
  }
  return count;
}

}  // namespace

BackgroundModel new_background_model(uint32_t width, uint32_t height) {
  BackgroundModel m;
  const size_t n = size_t(width) * height;
  m.cells.assign(n * 15, 0.0f);
  m.counts.assign(n, 0);
  m.width = width;
  m.height = height;
  return m;
}

float background_learning_rate(const BackgroundParams& params, uint64_t frames_seen) {
  if (!params.learn) return 0.0f;
  const float n = std::max(params.absorb, 1.0f);
  const float steady = 1.0f - std::pow(0.9f, 1.0f / n);
  // The first frames are averaged in (1, 1/2, 1/3 ...) so the scene is learnt quickly. Past
  // them only the steady rate applies: 1/frames_seen would still fade a newcomer into the
  // background within a ninth of the frames seen, long before `absorb`.
  if (frames_seen >= kBackgroundLearningFrames) return steady;
  return std::max(steady, 1.0f / float(std::max<uint64_t>(frames_seen, 1)));
}

PixelBytes update_background_model(BackgroundModel& model, std::span<const uint8_t> rgb,
                                   const BackgroundParams& params) {
  const size_t n = size_t(model.width) * model.height;
  if (rgb.size() < n * 3)
    throw Bug(fmt::format("background model of {}x{} needs {} bytes, got {}", model.width, model.height, n * 3,
                          rgb.size()));
  if (model.cells.size() != n * 15 || model.counts.size() != n)
    throw Bug(fmt::format("background model of {}x{} has a wrong cell count", model.width, model.height));
  model.frames_seen += 1;
  const Settings s{background_learning_rate(params, model.frames_seen), params.sensitivity * params.sensitivity,
                   params.detect_shadows};
  PixelBytes mask(n);
  float* cells = model.cells.data();
  uint8_t* counts = model.counts.data();
  uint8_t* out = mask.data();
  const uint8_t* px = rgb.data();
  parallel_for(n, kChunk, [cells, counts, out, px, n, s](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      float* const cell[3] = {cells + i * 5, cells + (n + i) * 5, cells + (2 * n + i) * 5};
      const unsigned count = counts[i];
      const float r = px[3 * i], g = px[3 * i + 1], b = px[3 * i + 2];
      float d[3] = {0.0f, 0.0f, 0.0f};
      for (unsigned k = 0; k < count; ++k) d[k] = dist2(cell[k], r, g, b);
      // Locals, not stores through byte pointers, so the floats need no reloading.
      const uint8_t verdict = classify(cell, count, d, r, g, b, s);
      const unsigned next = s.alpha > 0.0f ? learn(cell, count, d, r, g, b, s.alpha) : count;
      out[i] = verdict;
      counts[i] = uint8_t(next);
    }
  });
  return mask;
}

}  // namespace zorq::geometry
