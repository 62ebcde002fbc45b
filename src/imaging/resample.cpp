#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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

struct WholeScratch {
  std::vector<uint16_t> sums, across;
  std::vector<uint8_t> bytes;
  std::vector<const uint8_t*> rows;
};

WholeScratch& whole_scratch() {
  thread_local WholeScratch s;
  return s;
}

// Weights that are whole multiples of 1 / 2^shift, each position's summing to exactly 1.
struct WholeTaps {
  unsigned shift = 0;
  std::vector<uint16_t> m;  // weight * 2^shift, laid out as Taps::weights
};

// The smallest shift up to `max_shift` that makes every weight whole, if any.
std::optional<WholeTaps> whole_taps(const Taps& t, unsigned max_shift) {
  for (unsigned shift = 0; shift <= max_shift; ++shift) {
    const float scale = float(1u << shift);
    WholeTaps w{shift, std::vector<uint16_t>(t.weights.size())};
    bool whole = true;
    for (size_t o = 0; whole && o < t.first.size(); ++o) {
      uint32_t sum = 0;
      for (uint32_t k = 0; whole && k < t.max_taps; ++k) {
        const float v = t.weights[o * t.max_taps + k] * scale;  // exact: a power of two
        whole = v >= 0 && v == std::floor(v);
        if (whole) sum += w.m[o * t.max_taps + k] = uint16_t(v);
      }
      whole = whole && sum == (1u << shift);
    }
    if (whole) return w;
  }
  return std::nullopt;
}

// The taps of one change of size, with their whole-number form if any.
struct SizeTaps {
  Taps taps;
  std::optional<WholeTaps> whole;  // the smallest shift up to 8
};

// Made once per thread for each of the last few sizes: a camera's frames keep their size.
// Shared, so a caller still holds its taps when a nested call pushes them out.
std::shared_ptr<const SizeTaps> taps_for(uint32_t in, uint32_t out) {
  struct Entry {
    uint32_t in, out;
    std::shared_ptr<const SizeTaps> taps;
  };
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache)
    if (e.in == in && e.out == out) return e.taps;
  auto made = std::make_shared<SizeTaps>();
  made->taps = make_taps(in, out);
  made->whole = whole_taps(made->taps, 8);
  if (cache.size() == 8) cache.erase(cache.begin());
  cache.push_back({in, out, made});
  return made;
}

// Where every weight is a multiple of 1 / 2^s, all weights together within 2^-8, each product
// and partial sum of the float filter is exact, so its bytes are those of whole-number sums
// taken in any order: the columns first (on the source bytes, 16 bits wide), then the rows,
// whose positions share one set of taps when the width shrinks by a whole factor. Returns
// false where that does not hold; the float filter then runs.
bool resample_whole(const SourceRows& src, const SizeTaps& sx, const SizeTaps& sy, RgbImage& out) {
  const uint32_t width = out.width, height = out.height;
  const Taps &tx = sx.taps, &ty = sy.taps;
  const auto& wx = sx.whole;
  const auto& wy = sy.whole;
  if (src.width % width != 0 || !wx || !wy || wx->shift + wy->shift > 8) return false;
  const unsigned shift = wx->shift + wy->shift;
  const size_t step = src.step, f = src.width / width, mid = width / 2;
  // The taps of the middle position, and which positions share them shifted by f pixels.
  const uint32_t taps = tx.count[mid];
  const uint16_t* pattern = wx->m.data() + mid * tx.max_taps;
  const int64_t offset = int64_t(tx.first[mid]) - int64_t(f * mid);
  uint32_t x0 = width, x1 = 0;
  std::vector<uint32_t> own;  // positions with taps of their own (the edges), summed one by one
  for (uint32_t x = 0; x < width; ++x) {
    const bool shared = tx.count[x] == taps && int64_t(tx.first[x]) == int64_t(f * x) + offset &&
                        std::equal(pattern, pattern + taps, wx->m.data() + size_t(x) * tx.max_taps);
    if (!shared) own.push_back(x);
    else x0 = std::min(x0, x), x1 = x + 1;
  }
  const size_t row = size_t(width) * 3, in_row = size_t(src.width) * step;
  const size_t j0 = x0 < x1 ? size_t(tx.first[x0]) * step : 0;
  const size_t span = x0 < x1 ? size_t(tx.first[x1 - 1]) * step + 3 - j0 : 0;
  const size_t threads = std::max<size_t>(compute_threads(), 1);
  const size_t chunk = std::max(rows_per_chunk(width), (size_t(height) + 2 * threads - 1) / (2 * threads));
  parallel_for(height, chunk, [&](size_t y0, size_t y1) {
    WholeScratch& s = whole_scratch();
    // Whole blocks of 64 for the vector loops: the padding's sums are never picked.
    const size_t padded = (span + 63) / 64 * 64;
    s.sums.resize(std::max({s.sums.size(), in_row, j0 + padded + size_t(taps) * step}));
    s.across.resize(padded);
    s.bytes.resize(padded);
    s.rows.resize(ty.max_taps);
    for (size_t y = y0; y < y1; ++y) {
      const uint32_t count = ty.count[y];
      for (uint32_t k = 0; k < count; ++k) s.rows[k] = src.base + size_t(ty.first[y] + k) * src.stride;
      kernels::sum_rows_u16(s.rows.data(), wy->m.data() + y * ty.max_taps, count, in_row, s.sums.data());
      kernels::fir_u16(s.sums.data() + j0, pattern, taps, step, padded, s.across.data());
      kernels::shift_bytes_u16(s.across.data(), padded, shift, s.bytes.data());
      uint8_t* dst = out.pixels.data() + y * row;
      kernels::pick_pixels(s.bytes.data(), f * step, x1 - x0, dst + 3 * size_t(x0));
      for (const uint32_t x : own) {
        const uint16_t* m = wx->m.data() + size_t(x) * tx.max_taps;
        for (size_t c = 0; c < 3; ++c) {
          uint32_t v = 0;
          for (uint32_t k = 0; k < tx.count[x]; ++k) v += m[k] * uint32_t(s.sums[(tx.first[x] + k) * step + c]);
          dst[3 * x + c] = uint8_t(std::min<uint32_t>((v + ((1u << shift) >> 1)) >> shift, 255u));
        }
      }
    }
  });
  return true;
}

// Floats a thread keeps for the next call; larger buffers are given back.
constexpr size_t kKeptFloats = size_t(1) << 20;

// Scratch kept by each thread between calls: fresh buffers cost more in zeroing and page
// faults than the filtering itself.
struct RowScratch {
  std::vector<float> across, px, acc;
  std::vector<const float*> taps;
};

RowScratch& row_scratch() {
  thread_local RowScratch s;
  return s;
}

// Rows first (into floats), then columns, each value summed over its taps in order, so every
// split into chunks and every vector width gives the same bytes. Each chunk of output rows
// keeps only the horizontal results its taps still need, in a ring. `out` keeps its buffer
// when the size is unchanged.
void resample(const SourceRows& src, uint32_t width, uint32_t height, RgbImage& out) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const auto sx = taps_for(src.width, width), sy = taps_for(src.height, height);
  const Taps &tx = sx->taps, &ty = sy->taps;
  out.width = width;
  out.height = height;
  const size_t row = size_t(width) * 3;
  out.pixels.resize(row * height);
  if (resample_whole(src, *sx, *sy, out)) return;

  // Chunk edges recompute a few source rows, so a chunk is about half a thread's share.
  const size_t threads = std::max<size_t>(compute_threads(), 1);
  const size_t chunk = std::max(rows_per_chunk(width), (size_t(height) + 2 * threads - 1) / (2 * threads));
  // Taps past every position's count have zero weight: leave them out.
  const size_t used = *std::max_element(tx.count.begin(), tx.count.end());
  std::vector<float> spread((size_t(width) + 1) / 2 * used * 8, 0.f);
  kernels::spread_column_weights(tx.weights.data(), tx.max_taps, used, width, spread.data());
  parallel_for(height, chunk, [&](size_t y0, size_t y1) {
    RowScratch& s = row_scratch();
    const size_t ring = ty.max_taps, pitch = row + 1;  // one float of room for the last store
    if (s.across.size() < ring * pitch) s.across.resize(ring * pitch);
    // Reads past the last pixel meet zero weights; the padding keeps them inside the buffer
    // (and finite: whatever an earlier, wider call left there is a pixel value).
    if (s.px.size() < (size_t(src.width) + tx.max_taps) * 4) s.px.resize((size_t(src.width) + tx.max_taps) * 4, 0.f);
    s.taps.resize(ty.max_taps);
    if (s.acc.size() < row) s.acc.resize(row);
    int64_t made = -1;  // the last source row in the ring
    for (size_t y = y0; y < y1; ++y) {
      const uint32_t first = ty.first[y], count = ty.count[y];
      for (int64_t r = std::max<int64_t>(made + 1, first); r < int64_t(first) + count; ++r) {
        kernels::widen_pixels(src.base + size_t(r) * src.stride, src.width, src.step, s.px.data());
        kernels::weigh_columns(s.px.data(), tx.first.data(), spread.data(), used, width,
                               s.across.data() + size_t(r) % ring * pitch);
        made = r;
      }
      for (uint32_t k = 0; k < count; ++k) s.taps[k] = s.across.data() + (size_t(first) + k) % ring * pitch;
      kernels::fir_rows(s.taps.data(), ty.weights.data() + y * ty.max_taps, count, row, s.acc.data());
      kernels::round_bytes(s.acc.data(), row, out.pixels.data() + y * row);
    }
    if (s.across.size() > kKeptFloats) s.across = {};
  });
}

// Rows first (into floats), then columns, as the RGB filter sums them; eight source rows go
// through the column taps side by side.
std::vector<uint8_t> resize_plane(const uint8_t* pixels, uint32_t in_w, uint32_t in_h, uint32_t width,
                                  uint32_t height) {
  const auto sx = taps_for(in_w, width), sy = taps_for(in_h, height);
  const Taps &tx = sx->taps, &ty = sy->taps;
  const size_t used = *std::max_element(tx.count.begin(), tx.count.end());
  // Small planes keep their buffers in the thread: a picture's hashes resize it twice, and a
  // split hashes thousands. Large ones give the memory back.
  thread_local std::vector<float> kept_across, kept_px;
  std::vector<float> own_across, own_px;
  const size_t need_across = size_t(width) * in_h, need_px = (size_t(in_w) + tx.max_taps) * 8;
  std::vector<float>& across = need_across <= kKeptFloats ? kept_across : own_across;
  std::vector<float>& px = need_px <= kKeptFloats ? kept_px : own_px;
  across.resize(std::max(across.size(), need_across));
  // Reads past the last pixel meet zero weights, and finite values: zeros or earlier pixels.
  px.resize(std::max(px.size(), need_px), 0.f);
  for (uint32_t y = 0; y < in_h; y += 8) {
    const size_t rows = std::min<size_t>(8, in_h - y);
    kernels::interleave_rows8(pixels + size_t(y) * in_w, in_w, rows, in_w, px.data());
    kernels::weigh_columns8(px.data(), tx.first.data(), tx.weights.data(), tx.max_taps, used, width,
                            across.data() + size_t(y) * width, width, rows);
  }
  std::vector<uint8_t> out(size_t(width) * height);
  std::vector<const float*> taps(ty.max_taps);
  std::vector<float> acc(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t k = 0; k < ty.count[y]; ++k) taps[k] = across.data() + size_t(ty.first[y] + k) * width;
    kernels::fir_rows(taps.data(), ty.weights.data() + size_t(y) * ty.max_taps, ty.count[y], width, acc.data());
    kernels::round_bytes(acc.data(), width, out.data() + size_t(y) * width);
  }
  return out;
}

}  // namespace

RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw Bug("picture buffer does not match its size");
  RgbImage out;
  resample({image.pixels.data(), size_t(image.width) * 3, 3, image.width, image.height}, width, height, out);
  return out;
}

RgbImage render_resized(const Frame& frame, uint32_t width, uint32_t height) {
  RgbImage out;
  render_resized(frame, width, height, out);
  return out;
}

void render_resized(const Frame& frame_in, uint32_t width, uint32_t height, RgbImage& out) {
  // As the previews show a Gray16 frame: through its display levels.
  const Frame frame = frame_in.format == PixelFormat::Gray16 ? frame_in.to_display_rgb8() : frame_in;
  if (frame.width == 0 || frame.height == 0) throw Bug("frame without pixels");
  resample({frame.row(0).data(), frame.stride, bytes_per_pixel(frame.format), frame.width, frame.height}, width,
           height, out);
}

Gray resize_triangle(const Gray& plane, uint32_t width, uint32_t height) {
  if (plane.width == 0 || plane.height == 0 || plane.pixels.size() != plane.width * plane.height ||
      plane.width > UINT32_MAX || plane.height > UINT32_MAX)
    throw Bug("picture buffer does not match its size");
  Gray out;
  out.width = std::max<uint32_t>(width, 1);
  out.height = std::max<uint32_t>(height, 1);
  out.pixels = resize_plane(plane.pixels.data(), uint32_t(plane.width), uint32_t(plane.height),
                            uint32_t(out.width), uint32_t(out.height));
  return out;
}

}  // namespace zorq::imaging
