#include "imaging/resize_bilinear.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/numeric.h"
#include "imaging/rgba_out.h"

namespace zorq::imaging {

using detail::RgbaOut;

Frame resize_bilinear(const Frame& frame, uint32_t width, uint32_t height) {
  // Blocks hand this 8-bit pictures; a Gray16 one is resized as it is shown.
  if (frame.format == PixelFormat::Gray16) return resize_bilinear(frame.to_display_rgb8(), width, height);
  const uint32_t W = frame.width, H = frame.height;
  const uint32_t w = std::max<uint32_t>(width, 1), h = std::max<uint32_t>(height, 1);
  const float sx = float(W) / float(w), sy = float(H) / float(h);
  RgbaOut out(w, h, W == 0);

  if (W > 0) {
    const size_t step = bytes_per_pixel(frame.format);
    // Column table, once per call: byte offsets of the two source pixels and the weight.
    std::vector<uint32_t> off0(w), off1(w);
    std::vector<float> wx(w);
    for (uint32_t i = 0; i < w; ++i) {
      float f = (float(i) + 0.5f) * sx - 0.5f;
      if (f < 0.f) f = 0.f;
      const uint32_t x0 = std::min(saturating_cast<uint32_t>(f), W - 1);
      const uint32_t x1 = std::min(x0 + 1, W - 1);
      off0[i] = uint32_t(x0 * step);
      off1[i] = uint32_t(x1 * step);
      wx[i] = f - float(x0);
    }
    // Output columns whose source pixels can be read as whole 4-byte words without
    // leaving the row (offsets only grow).
    const size_t row_bytes = frame.row_bytes();
    size_t whole = 0;
    while (whole < w && off1[whole] + 4 <= row_bytes) ++whole;

    // Chunks of at least 16 rows, so most source rows are interpolated once per call.
    parallel_for(h, std::max<size_t>(rows_per_chunk(w), 16), [&](size_t j0, size_t j1) {
      // Per task: two horizontally interpolated rows as R, G, B planes, kept while
      // consecutive output rows share them.
      std::vector<float> buf(size_t(w) * 6);
      float* planes_a[3] = {buf.data(), buf.data() + w, buf.data() + 2 * w};
      float* planes_b[3] = {buf.data() + 3 * w, buf.data() + 4 * w, buf.data() + 5 * w};
      float* const* top = planes_a;
      float* const* bot = planes_b;
      int64_t top_row = -1, bot_row = -1;
      auto interpolate = [&](uint32_t y, float* const* planes) {
        kernels::resize_columns(frame.row(y).data(), off0.data(), off1.data(), wx.data(), whole, w, planes[0],
                                planes[1], planes[2]);
      };
      for (size_t j = j0; j < j1; ++j) {
        float g = (float(j) + 0.5f) * sy - 0.5f;
        if (g < 0.f) g = 0.f;
        const uint32_t y0 = std::min(saturating_cast<uint32_t>(g), H - 1);
        const uint32_t y1 = std::min(y0 + 1, H - 1);
        const float wy = g - float(y0);
        if (top_row != y0) {
          if (bot_row == y0) {
            std::swap(top, bot);
            std::swap(top_row, bot_row);
          } else {
            interpolate(y0, top);
            top_row = y0;
          }
        }
        if (bot_row != y1) {
          interpolate(y1, bot);
          bot_row = y1;
        }
        kernels::resize_rows(top, bot, wy, w, out.row(j));
      }
    });
  }

  Frame result = out.frame(frame);
  if (result.calibration) result.calibration->pixel_size *= double(sx + sy) * 0.5;
  return result;
}

}  // namespace zorq::imaging
