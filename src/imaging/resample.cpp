#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/error.h"

namespace zorq::imaging {

namespace {

// For each output position: its first source index and normalised weights.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // max_taps per output position
  uint32_t max_taps = 0;
};

Taps make_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = double(in) / double(out);
  const double radius = std::max(1.0, scale);
  t.max_taps = uint32_t(std::ceil(radius)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.max_taps, 0.f);
  std::vector<double> w(t.max_taps);
  for (uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const auto lo = int64_t(std::ceil(centre - radius));
    const auto hi = int64_t(std::floor(centre + radius));
    const auto first = uint32_t(std::clamp<int64_t>(lo, 0, int64_t(in) - 1));
    const auto last = uint32_t(std::clamp<int64_t>(hi, 0, int64_t(in) - 1));
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0.0;
    for (int64_t s = lo; s <= hi; ++s) {
      const double weight = 1.0 - std::abs(double(s) - centre) / radius;
      if (weight <= 0) continue;
      const auto at = uint32_t(std::clamp<int64_t>(s, 0, int64_t(in) - 1)) - first;
      if (at >= t.max_taps) continue;
      w[at] += weight;
      sum += weight;
    }
    if (sum <= 0) {  // cannot happen with radius >= 1, kept for safety of the division
      w[uint32_t(std::clamp<int64_t>(std::llround(centre), 0, int64_t(in) - 1)) - first] = 1.0;
      sum = 1.0;
    }
    t.first[o] = first;
    t.count[o] = std::min(last - first + 1, t.max_taps);
    for (uint32_t k = 0; k < t.max_taps; ++k) t.weights[size_t(o) * t.max_taps + k] = float(w[k] / sum);
  }
  return t;
}

}  // namespace

RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw Bug("picture buffer does not match its size");
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const Taps tx = make_taps(image.width, width);
  const Taps ty = make_taps(image.height, height);

  // Rows first (into floats), then columns.
  std::vector<float> across(size_t(width) * image.height * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.pixels.data() + size_t(y) * image.width * 3;
    float* dst = across.data() + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + size_t(x) * tx.max_taps;
      const uint8_t* p = src + size_t(tx.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < tx.count[x]; ++k) {
        r += w[k] * p[3 * k];
        g += w[k] * p[3 * k + 1];
        b += w[k] * p[3 * k + 2];
      }
      dst[3 * x] = r;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = b;
    }
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 3);
  const size_t row = size_t(width) * 3;
  std::vector<float> acc(row);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = ty.weights.data() + size_t(y) * ty.max_taps;
    for (uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* src = across.data() + size_t(ty.first[y] + k) * row;
      for (size_t i = 0; i < row; ++i) acc[i] += w[k] * src[i];
    }
    uint8_t* dst = out.pixels.data() + size_t(y) * row;
    for (size_t i = 0; i < row; ++i) dst[i] = uint8_t(std::clamp(std::lround(acc[i]), 0l, 255l));
  }
  return out;
}

}  // namespace zorq::imaging
