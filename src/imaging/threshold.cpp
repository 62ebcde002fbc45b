#include "imaging/threshold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.h"
#include "core/frame.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/byte_counts.h"
#include "imaging/simd_clones.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_check.h"
#include "imaging/rgba_out.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
using detail::kNeighbours8;
using detail::require_plane;

namespace {

size_t otsu_from_histogram(std::span<const uint64_t> hist, uint64_t n) {
  double total = 0.0;
  for (size_t t = 0; t < hist.size(); ++t) total += double(t) * double(hist[t]);
  const double nd = double(n);
  double best = -1.0;
  size_t level = 0;
  uint64_t w0 = 0;
  double s0 = 0.0;
  for (size_t t = 0; t < hist.size(); ++t) {
    w0 += hist[t];
    s0 += double(t) * double(hist[t]);
    if (w0 == 0 || n - w0 == 0) continue;
    const double w1 = nd - double(w0);
    const double d = s0 / double(w0) - (total - s0) / w1;
    const double measure = d * d * w1 * double(w0);
    if (measure > best) {
      best = measure;
      level = t;
    }
  }
  return level;
}

// Integral image with a row stride of width + 1 (float planes, whose sums depend on the
// order of the additions): row running sums on the pool, then the entry above added
// column strip by column strip. Each entry is (running sum of its row) + (entry above),
// the same additions in the same order as a plain row-by-row build.
template <class Sum, class Value>
std::vector<Sum> integral_image(const Value* values, size_t width, size_t height) {
  const size_t stride = width + 1;
  std::vector<Sum> table(stride * (height + 1), Sum{0});
  Sum* out = table.data();
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const Value* row = values + y * width;
      Sum* dst = out + (y + 1) * stride + 1;
      Sum run{0};
      for (size_t x = 0; x < width; ++x) {
        run += Sum(row[x]);
        dst[x] = run;
      }
    }
  });
  // Columns are independent top to bottom; strips of columns go to the pool.
  constexpr size_t kStrip = 512;
  parallel_for(width, kStrip, [&](size_t x0, size_t x1) {
    for (size_t y = 1; y < height; ++y) {
      const Sum* above = out + y * stride + 1;
      Sum* dst = out + (y + 1) * stride + 1;
      for (size_t x = x0; x < x1; ++x) dst[x] = dst[x] + above[x];
    }
  });
  return table;
}

template <class Sum, class Value>
std::vector<uint8_t> adaptive_integral(const Value* values, size_t width, size_t height, uint32_t block,
                                       double offset) {
  if (width == 0 || height == 0) return {};
  const std::vector<Sum> table = integral_image<Sum>(values, width, height);
  const Sum* integral = table.data();
  const size_t stride = width + 1;
  const size_t half = block / 2;
  std::vector<uint8_t> result(width * height);
  uint8_t* out = result.data();
  parallel_for(height, rows_per_chunk(width), [&](size_t ya, size_t yb) {
    for (size_t y = ya; y < yb; ++y) {
      const size_t y0 = y > half ? y - half : 0;
      const size_t y1 = std::min(y + half + 1, height);
      const Sum* top = integral + y0 * stride;
      const Sum* bottom = integral + y1 * stride;
      const Value* row = values + y * width;
      uint8_t* dst = out + y * width;
      const size_t rows = y1 - y0;
      auto pixel = [&](size_t x, size_t x0, size_t x1) {
        const Sum sum = bottom[x1] + top[x0] - top[x1] - bottom[x0];
        const double mean = double(sum) / double((x1 - x0) * rows);
        dst[x] = double(row[x]) > mean - offset ? 1 : 0;
      };
      // Border columns have clipped windows; the interior has the full width 2*half+1.
      const size_t left = std::min(half, width);
      const size_t right_start = width > half ? std::max(width - half, left) : width;
      for (size_t x = 0; x < left; ++x) pixel(x, 0, std::min(x + half + 1, width));
      if (left < right_start) {
        const double area = double((2 * half + 1) * rows);
        for (size_t x = left; x < right_start; ++x) {
          const size_t x0 = x - half;
          const size_t x1 = x + half + 1;
          const Sum sum = bottom[x1] + top[x0] - top[x1] - bottom[x0];
          const double mean = double(sum) / area;
          dst[x] = double(row[x]) > mean - offset ? 1 : 0;
        }
      }
      for (size_t x = right_start; x < width; ++x) pixel(x, x - half, width);
    }
  });
  return result;
}

// out[x] = v[x] > (hi[x] - lo[x]) / area - offset, for windows of one area.
ZORQ_SIMD_CLONES void threshold_span(const uint8_t* __restrict v, const int32_t* hi, const int32_t* lo,
                                     uint8_t* __restrict out, size_t n, double area, double offset) {
  for (size_t x = 0; x < n; ++x) out[x] = double(v[x]) > double(hi[x] - lo[x]) / area - offset ? 1 : 0;
}
void threshold_span(const uint8_t* v, const int64_t* hi, const int64_t* lo, uint8_t* out, size_t n, double area,
                    double offset) {
  for (size_t x = 0; x < n; ++x) out[x] = double(v[x]) > double(hi[x] - lo[x]) / area - offset ? 1 : 0;
}

// The 8-bit adaptive threshold with exact integer window sums kept by sliding: per chunk
// of rows, column sums over the window rows move down one row at a time, and each row's
// prefix sums give the window sums. The sums equal the integral image's differences
// exactly, so the means and results are the same, with a few bytes per column of memory
// instead of an 8-byte table entry per pixel. Sum is a signed type wide enough for
// 255 * window area, which lets the conversions to double vectorise.
template <class Sum>
std::vector<uint8_t> adaptive_sliding(const uint8_t* values, size_t width, size_t height, uint32_t block,
                                      double offset) {
  if (width == 0 || height == 0) return {};
  const size_t half = block / 2;
  const size_t side = 2 * half + 1;
  std::vector<uint8_t> result(width * height);
  uint8_t* out = result.data();
  // Chunks of at least twice the window height keep the start-up sums a small share.
  const size_t chunk = std::max(rows_per_chunk(width), 2 * side);
  parallel_for(height, chunk, [&, width, height, half, offset](size_t ya, size_t yb) {
    const size_t w = width;
    std::vector<Sum> column(w, 0);
    std::vector<Sum> prefix(width + 1, 0);
    size_t r0 = ya > half ? ya - half : 0;
    size_t r1 = std::min(ya + half + 1, height);
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = values + r * width;
      for (size_t x = 0; x < width; ++x) column[x] += Sum(row[x]);
    }
    for (size_t y = ya; y < yb; ++y) {
      if (y > ya) {
        if (y + half < height) {
          const uint8_t* add = values + (y + half) * width;
          for (size_t x = 0; x < width; ++x) column[x] += Sum(add[x]);
          r1 = y + half + 1;
        }
        if (y > half) {
          const uint8_t* drop = values + (y - half - 1) * width;
          for (size_t x = 0; x < width; ++x) column[x] -= Sum(drop[x]);
          r0 = y - half;
        }
      }
      const Sum rows = Sum(r1 - r0);
      Sum run = 0;
      for (size_t x = 0; x < width; ++x) {
        run += column[x];
        prefix[x + 1] = run;
      }
      const uint8_t* row = values + y * width;
      uint8_t* dst = out + y * width;
      auto pixel = [&](size_t x, size_t x0, size_t x1) {
        const double mean = double(prefix[x1] - prefix[x0]) / double(Sum(x1 - x0) * rows);
        dst[x] = double(row[x]) > mean - offset ? 1 : 0;
      };
      const size_t left = std::min(half, width);
      const size_t right_start = width > half ? std::max(width - half, left) : width;
      for (size_t x = 0; x < left; ++x) pixel(x, 0, std::min(x + half + 1, width));
      if (left < right_start) {
        // x runs over left .. right_start - 1; the window is x - half .. x + half.
        const double area = double(Sum(2 * half + 1) * rows);
        threshold_span(row + left, prefix.data() + left + half + 1, prefix.data() + left - half, dst + left,
                       right_start - left, area, offset);
      }
      for (size_t x = right_start; x < width; ++x) pixel(x, x - half, width);
    }
  });
  return result;
}

}  // namespace

size_t otsu_level(std::span<const uint16_t> values, size_t bins) {
  if (values.empty()) return 0;
  if (bins == 0) throw Bug("otsu_level needs at least one bin");
  std::vector<uint64_t> hist(bins, 0);
  const size_t last = bins - 1;
  for (uint16_t v : values) ++hist[std::min<size_t>(v, last)];
  return otsu_from_histogram(hist, values.size());
}

uint8_t otsu_level_u8(std::span<const uint8_t> values) {
  if (values.empty()) return 0;
  // Counting is exact, so runs of the values are counted on the pool and added up.
  constexpr size_t kRun = size_t(1) << 16;
  const size_t n = values.size();
  std::vector<std::array<uint32_t, 256>> parts(chunk_count(n, kRun));
  const uint8_t* p = values.data();
  parallel_chunks(n, kRun, [&parts, p](size_t k, size_t b, size_t e) {
    ByteCounts t;
    t.add(p + b, e - b);
    for (size_t v = 0; v < 256; ++v) parts[k][v] = t[v];
  });
  std::array<uint64_t, 256> hist{};
  for (const auto& part : parts)
    for (size_t v = 0; v < 256; ++v) hist[v] += part[v];
  return static_cast<uint8_t>(otsu_from_histogram(hist, n));
}

std::vector<uint8_t> adaptive_threshold(const Gray& plane, uint32_t block, double offset) {
  require_plane(plane.pixels.size(), plane.width, plane.height, "adaptive_threshold");
  // 32-bit sums whenever 255 * window area fits; 64-bit ones for giant windows.
  const uint64_t side = uint64_t(block / 2) * 2 + 1;
  if (side <= 2048) return adaptive_sliding<int32_t>(plane.pixels.data(), plane.width, plane.height, block, offset);
  return adaptive_sliding<int64_t>(plane.pixels.data(), plane.width, plane.height, block, offset);
}

std::vector<uint8_t> adaptive_threshold_f32(std::span<const float> values, size_t width, size_t height,
                                            uint32_t block, double offset) {
  require_plane(values.size(), width, height, "adaptive_threshold_f32");
  return adaptive_integral<double>(values.data(), width, height, block, offset);
}

std::vector<uint8_t> hysteresis_mask(std::span<const float> values, size_t width, size_t height, float low,
                                     float high) {
  require_plane(values.size(), width, height, "hysteresis_mask");
  const size_t n = width * height;
  std::vector<uint8_t> out(n, 0);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (!(values[i] >= high)) continue;
    out[i] = 1;
    stack.push_back(i);
    // Seeds are taken in pixel order; each one's fill finishes before the next seed.
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      const size_t px = p % width;
      const size_t py = p / width;
      for (const auto& [dx, dy] : kNeighbours8) {
        if ((dx < 0 && px == 0) || (dx > 0 && px + 1 == width) || (dy < 0 && py == 0) ||
            (dy > 0 && py + 1 == height))
          continue;
        const size_t q = (py + dy) * width + (px + dx);
        if (out[q] == 0 && values[q] >= low) {
          out[q] = 1;
          stack.push_back(q);
        }
      }
    }
  }
  return out;
}

using detail::display_white;
using detail::for_rows;
using detail::RgbaOut;
using detail::whole;

Frame threshold_fixed(const Frame& frame, uint8_t level, bool invert) {
  // Row by row: the brightness goes into the mask row, which the black-or-white pass then
  // turns into the row's flags (white: set), so the mask comes from the same pass.
  const uint32_t W = std::max<uint32_t>(frame.width, 1), H = std::max<uint32_t>(frame.height, 1);
  auto mask = std::make_shared<Mask>();
  mask->width = W;
  mask->height = H;
  mask->pixels.resize(size_t(W) * H);
  RgbaOut out(W, H, !whole(frame));
  if (whole(frame)) {
    const size_t n = frame.width;
    const float white = display_white(frame);
    for_rows(W, H, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) {
        const uint8_t* s = frame.row(uint32_t(y)).data();
        uint8_t* o = out.row(y);
        uint8_t* f = mask->pixels.data() + y * W;
        switch (frame.format) {
          case PixelFormat::Rgb8:
            kernels::luma_rgb(s, n, f);
            kernels::binarise_rgba(f, n, level, invert, nullptr, o);
            break;
          case PixelFormat::Rgba8:  // the alpha stays as it was
            kernels::luma_rgba(s, n, f);
            kernels::binarise_rgba(f, n, level, invert, s, o);
            break;
          case PixelFormat::Gray16:
            kernels::gray16_to_rgba(s, n, white, o);
            kernels::luma_rgba(o, n, f);
            kernels::binarise_rgba(f, n, level, invert, nullptr, o);
            break;
        }
      }
    });
  }
  // A frame without columns gives black, transparent pixels: clear flags.
  Frame result = out.frame(frame);
  result.carried_mask = std::move(mask);
  return result;
}

}  // namespace zorq::imaging
