#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/row_kernels.h"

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

namespace {

// The rows of a picture to resample: row y starts at base + y * stride, pixels `step` bytes
// apart with R, G, B first.
struct SourceRows {
  const uint8_t* base = nullptr;
  size_t stride = 0;
  size_t step = 3;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Rows first (into floats), then columns, each value summed over its taps in order, so every
// split into chunks and every vector width gives the same bytes. Each chunk of output rows
// keeps only the horizontal results its taps still need, in a ring.
RgbImage resample(const SourceRows& src, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const Taps tx = make_taps(src.width, width);
  const Taps ty = make_taps(src.height, height);
  RgbImage out;
  out.width = width;
  out.height = height;
  const size_t row = size_t(width) * 3;
  out.pixels.resize(row * height);

  // Chunk edges recompute a few source rows, so a chunk is about half a thread's share.
  const size_t threads = std::max<size_t>(compute_threads(), 1);
  const size_t chunk = std::max(rows_per_chunk(width), (size_t(height) + 2 * threads - 1) / (2 * threads));
  // Taps past every position's count have zero weight: leave them out.
  const size_t used = *std::max_element(tx.count.begin(), tx.count.end());
  std::vector<float> spread((size_t(width) + 1) / 2 * used * 8, 0.f);
  kernels::spread_column_weights(tx.weights.data(), tx.max_taps, used, width, spread.data());
  parallel_for(height, chunk, [&](size_t y0, size_t y1) {
    const size_t ring = ty.max_taps, pitch = row + 1;  // one float of room for the last store
    std::vector<float> across(ring * pitch);
    // Reads past the last pixel meet zero weights; the padding keeps them inside the buffer.
    std::vector<float> px((size_t(src.width) + tx.max_taps) * 4, 0.f);
    std::vector<const float*> taps(ty.max_taps);
    std::vector<float> acc(row);
    int64_t made = -1;  // the last source row in the ring
    for (size_t y = y0; y < y1; ++y) {
      const uint32_t first = ty.first[y], count = ty.count[y];
      for (int64_t r = std::max<int64_t>(made + 1, first); r < int64_t(first) + count; ++r) {
        kernels::widen_pixels(src.base + size_t(r) * src.stride, src.width, src.step, px.data());
        kernels::weigh_columns(px.data(), tx.first.data(), spread.data(), used, width,
                               across.data() + size_t(r) % ring * pitch);
        made = r;
      }
      for (uint32_t k = 0; k < count; ++k) taps[k] = across.data() + (size_t(first) + k) % ring * pitch;
      kernels::fir_rows(taps.data(), ty.weights.data() + y * ty.max_taps, count, row, acc.data());
      kernels::round_bytes(acc.data(), row, out.pixels.data() + y * row);
    }
  });
  return out;
}

// Rows first (into floats), then columns; `C` interleaved channels per pixel.
template <size_t C>
std::vector<uint8_t> resize_channels(const uint8_t* pixels, uint32_t in_w, uint32_t in_h, uint32_t width,
                                     uint32_t height) {
  const Taps tx = make_taps(in_w, width);
  const Taps ty = make_taps(in_h, height);
  std::vector<float> across(size_t(width) * in_h * C);
  for (uint32_t y = 0; y < in_h; ++y) {
    const uint8_t* src = pixels + size_t(y) * in_w * C;
    float* dst = across.data() + size_t(y) * width * C;
    for (uint32_t x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + size_t(x) * tx.max_taps;
      const uint8_t* p = src + size_t(tx.first[x]) * C;
      float sum[C] = {};
      for (uint32_t k = 0; k < tx.count[x]; ++k)
        for (size_t c = 0; c < C; ++c) sum[c] += w[k] * p[C * k + c];
      for (size_t c = 0; c < C; ++c) dst[C * x + c] = sum[c];
    }
  }
  std::vector<uint8_t> out(size_t(width) * height * C);
  const size_t row = size_t(width) * C;
  std::vector<float> acc(row);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = ty.weights.data() + size_t(y) * ty.max_taps;
    for (uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* src = across.data() + size_t(ty.first[y] + k) * row;
      for (size_t i = 0; i < row; ++i) acc[i] += w[k] * src[i];
    }
    uint8_t* dst = out.data() + size_t(y) * row;
    for (size_t i = 0; i < row; ++i) dst[i] = uint8_t(std::clamp(std::lround(acc[i]), 0l, 255l));
  }
  return out;
}

}  // namespace

RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw Bug("picture buffer does not match its size");
  return resample({image.pixels.data(), size_t(image.width) * 3, 3, image.width, image.height}, width, height);
}

RgbImage render_resized(const Frame& frame_in, uint32_t width, uint32_t height) {
  // As the previews show a Gray16 frame: through its display levels.
  const Frame frame = frame_in.format == PixelFormat::Gray16 ? frame_in.to_display_rgb8() : frame_in;
  if (frame.width == 0 || frame.height == 0) throw Bug("frame without pixels");
  return resample({frame.row(0).data(), frame.stride, bytes_per_pixel(frame.format), frame.width, frame.height},
                  width, height);
}

Gray resize_triangle(const Gray& plane, uint32_t width, uint32_t height) {
  if (plane.width == 0 || plane.height == 0 || plane.pixels.size() != plane.width * plane.height ||
      plane.width > UINT32_MAX || plane.height > UINT32_MAX)
    throw Bug("picture buffer does not match its size");
  Gray out;
  out.width = std::max<uint32_t>(width, 1);
  out.height = std::max<uint32_t>(height, 1);
  out.pixels = resize_channels<1>(plane.pixels.data(), uint32_t(plane.width), uint32_t(plane.height),
                                  uint32_t(out.width), uint32_t(out.height));
  return out;
}

}  // namespace zorq::imaging
