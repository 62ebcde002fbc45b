/*
 * Resamples a frame, packed RGB bytes or an 8-bit plane to packed RGB by copying one source pixel
 * for each output pixel. The entry points check or convert their input, then pass scale_rows a
 * lambda that writes a single output row. Column offsets are computed once and shared read-only by
 * the row tasks, which write separate rows of the result.
 */
#include "imaging/scale_nearest.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::imaging {

namespace {

// Source index of every output column (in units of `unit` bytes) or row.
std::vector<size_t> nearest_index(size_t out, size_t src, size_t unit) {
  std::vector<size_t> idx(out);
  // Multiplying before dividing keeps the ratio exact: 4 columns from 10 take 0, 2, 5, 7, or byte
  // offsets 0, 6, 15, 21 with unit 3.
  for (size_t i = 0; i < out; ++i) idx[i] = std::min(i * src / out, src - 1) * unit;
  return idx;
}

// Calls fill(output row, source row index) for every output row, one row per task.
template <class Fill>
PixelBytes scale_rows(size_t src_width, size_t src_height, size_t width, size_t height, size_t unit, Fill&& fill) {
  // Must come before nearest_index, where a source size of 0 would wrap src - 1. An empty source
  // still gives a full-size output of zero bytes.
  if (width == 0 || height == 0 || src_width == 0 || src_height == 0) return PixelBytes(width * height * 3, 0);
  PixelBytes out(width * height * 3);
  const std::vector<size_t> cols = nearest_index(width, src_width, unit);
  parallel_for(height, 1, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) fill(out.data() + y * width * 3, std::min(y * src_height / height, src_height - 1), cols);
  });
  return out;
}

void check_plane(size_t have, size_t w, size_t h, size_t unit, const char* what) {
  // Counts the whole rows held instead of multiplying by h, which could overflow: for 4x3 RGB, 35
  // bytes hold 2 rows and throw.
  if (h > 0 && have / std::max<size_t>(w * unit, 1) < h)
    throw Bug(fmt::format("{} needs {}x{} pixels of {} bytes, got {} bytes", what, w, h, unit, have));
}

}  // namespace

PixelBytes scale_frame_rgb_nearest(const Frame& frame, size_t width, size_t height) {
  if (frame.format == PixelFormat::Gray16) return scale_frame_rgb_nearest(frame.to_display_rgb8(), width, height);
  const size_t unit = bytes_per_pixel(frame.format);
  return scale_rows(frame.width, frame.height, width, height, unit,
                    [&](uint8_t* o, size_t sy, const std::vector<size_t>& cols) {
                      const uint8_t* s = frame.row(uint32_t(sy)).data();
                      // Offsets step by the frame's pixel size, so the alpha byte of Rgba8 is
                      // skipped.
                      for (size_t c : cols) {
                        o[0] = s[c];
                        o[1] = s[c + 1];
                        o[2] = s[c + 2];
                        o += 3;
                      }
                    });
}

PixelBytes scale_rgb_nearest(std::span<const uint8_t> rgb, size_t src_width, size_t src_height, size_t width,
                             size_t height) {
  check_plane(rgb.size(), src_width, src_height, 3, "scale_rgb_nearest");
  return scale_rows(src_width, src_height, width, height, 3, [&](uint8_t* o, size_t sy, const std::vector<size_t>& cols) {
    const uint8_t* s = rgb.data() + sy * src_width * 3;
    for (size_t c : cols) {
      o[0] = s[c];
      o[1] = s[c + 1];
      o[2] = s[c + 2];
      o += 3;
    }
  });
}

PixelBytes scale_gray_rgb_nearest(std::span<const uint8_t> gray, size_t src_width, size_t src_height, size_t width,
                                  size_t height) {
  check_plane(gray.size(), src_width, src_height, 1, "scale_gray_rgb_nearest");
  return scale_rows(src_width, src_height, width, height, 1, [&](uint8_t* o, size_t sy, const std::vector<size_t>& cols) {
    const uint8_t* s = gray.data() + sy * src_width;
    for (size_t c : cols) {
      // With unit 1 the offsets are plain column indexes.
      o[0] = o[1] = o[2] = s[c];
      o += 3;
    }
  });
}

}  // namespace zorq::imaging
