#include "imaging/blur.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pixel_bytes.h"
#include "imaging/plane_cache.h"
#include "imaging/prefault.h"
#include "imaging/rgba_out.h"

namespace zorq::imaging {

using detail::converted;
using detail::for_rows;
using detail::no_more;
using detail::RgbaOut;

Frame box_blur(const Frame& frame, uint32_t radius, uint32_t passes) {
  RgbaOut a = converted(frame, no_more);
  if (radius == 0) return a.frame(frame);
  const uint32_t r = std::min<uint32_t>(radius, 50), n = 2 * r + 1;
  const uint32_t pass_count = std::max<uint32_t>(passes, 1);
  // Window sum -> nearest mean (halves up): (s + r) / n, as an exact multiply and shift
  // checked once per call over every possible sum.
  const kernels::Divider div = kernels::make_divider(r, n);

  const size_t W = a.width, H = a.height, row_bytes = W * 4;
  // Every byte of the intermediate plane is written before it is read; from the pixel
  // recycle, it keeps its pages from frame to frame and goes back when a run ends.
  PixelBytes t(W * H * 4);
  auto clamp_row = [H](int64_t c) { return size_t(std::clamp<int64_t>(c, 0, int64_t(H) - 1)); };
  // Vertical chunks are taller than the pixel minimum so each chunk's initial window
  // sum is shared by many rows; the sizes depend only on the picture.
  const size_t v_chunk = std::max(rows_per_chunk(W), (H + 31) / 32);

  for (uint32_t p = 0; p < pass_count; ++p) {
    // Horizontal: running sums along each row, a -> t.
    for_rows(W, H, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) kernels::box_row(a.row(y), W, r, div, t.data() + y * row_bytes);
    });
    // Vertical: 16-bit column sums over 2r + 1 rows (at most 101 * 255), t -> a; the
    // window slides down the rows of a chunk.
    parallel_for(H, v_chunk, [&](size_t y0, size_t y1) {
      std::vector<uint16_t> sums(row_bytes, 0);
      for (int64_t k = -int64_t(r); k <= int64_t(r); ++k)
        kernels::box_accumulate(sums.data(), t.data() + clamp_row(int64_t(y0) + k) * row_bytes, row_bytes);
      for (size_t y = y0; y < y1; ++y) {
        kernels::box_divide(sums.data(), W, div, a.row(y));
        if (y + 1 == y1) break;
        kernels::box_slide(sums.data(), t.data() + clamp_row(int64_t(y) + r + 1) * row_bytes,
                           t.data() + clamp_row(int64_t(y) - r) * row_bytes, row_bytes);
      }
    });
  }
  return a.frame(frame);
}

std::vector<float> gaussian_kernel(float sigma, int64_t first, int64_t last) {
  std::vector<float> w;
  if (first > last) return w;
  w.reserve(size_t(last - first + 1));
  const float denom = (sigma * 2.f) * sigma;
  for (int64_t i = first; i <= last; ++i) w.push_back(std::exp(-float(i * i) / denom));
  return w;
}

std::vector<float> gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma) {
  if (height == 0) return {};
  if (width == 0 || plane.size() / width < height)
    throw Bug(fmt::format("gaussian_blur needs {}x{} values, got {}", width, height, plane.size()));
  std::vector<float> out = prefaulted_vector<float>(width * height);
  gaussian_blur(plane, width, height, sigma, out);
  return out;
}

void gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma, std::span<float> out) {
  if (height == 0) return;
  if (width == 0 || plane.size() / width < height || out.size() / width < height)
    throw Bug(fmt::format("gaussian_blur needs {}x{} values, got {} in and {} out", width, height, plane.size(),
                          out.size()));
  const int64_t r = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  std::vector<float> k = gaussian_kernel(sigma, -r, r);
  float sum = 0.f;
  for (float v : k) sum += v;
  for (float& v : k) v /= sum;
  const size_t taps = k.size();
  const float* w = k.data();
  const size_t pad = size_t(r);

  // Horizontal pass: the taps of the inner pixels lie in the row itself; the pixels within
  // `pad` of an end read a short line that holds the reflected pixels, so every tap is a
  // plain offset. A narrow row is copied whole into such a line.
  // The intermediate plane is written in full before it is read: no zero fill needed.
  const ScratchPlane<float> between(width * height);
  float* t = between.data();
  const bool inner = width > 4 * pad;
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<float> line(inner ? 3 * pad : width + 2 * pad);
    // line[i] = the row's pixel first + i - pad, reflected at the ends.
    const auto fill = [&](const float* s, size_t first, size_t count) {
      for (size_t i = 0; i < count; ++i)
        line[i] = s[detail::reflect_index(int64_t(first + i) - r, int64_t(width))];
    };
    for (size_t y = y0; y < y1; ++y) {
      const float* s = plane.data() + y * width;
      float* o = t + y * width;
      if (!inner) {
        fill(s, 0, line.size());
        kernels::fir_row(line.data(), w, taps, width, o);
        continue;
      }
      kernels::fir_row(s, w, taps, width - 2 * pad, o + pad);
      fill(s, 0, line.size());
      kernels::fir_row(line.data(), w, taps, pad, o);
      fill(s, width - pad, line.size());
      kernels::fir_row(line.data(), w, taps, pad, o + width - pad);
    }
  });

  // Vertical pass over whole rows of t, taps in order.
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<const float*> rows(taps);
    for (size_t y = y0; y < y1; ++y) {
      for (size_t j = 0; j < taps; ++j)
        rows[j] = t + detail::reflect_index(int64_t(y) + int64_t(j) - r, int64_t(height)) * width;
      kernels::fir_rows(rows.data(), w, taps, width, out.data() + y * width);
    }
  });
}

}  // namespace zorq::imaging
