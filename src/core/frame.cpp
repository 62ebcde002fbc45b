/*
 * Builds frames over shared pixel storage and converts their rows to other layouts. Construction
 * goes through make, which checks the storage against the geometry; derive and from_gray16 call it
 * and then replace the fields that come from a parent or a given scale. The converters lean on
 * that check: they address a row as stride times y in the storage without testing bounds again, so
 * code that changes the public fields by hand has to keep them consistent. Both ways from Gray16
 * to RGB share gray16_display_bytes and so give the same bytes. Chunks run by parallel_for write
 * disjoint parts of the output.
 */
#include "core/frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"

namespace zorq {

std::string_view to_string(PixelFormat f) noexcept {
  switch (f) {
    case PixelFormat::Rgb8: return "Rgb8";
    case PixelFormat::Rgba8: return "Rgba8";
    case PixelFormat::Gray16: return "Gray16";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

Frame Frame::make(SharedText source, uint64_t seq, uint32_t width, uint32_t height, size_t stride,
                  PixelFormat format, std::shared_ptr<const PixelStorage> pixels) {
  const uint64_t bpp = bytes_per_pixel(format);
  const uint64_t row = uint64_t(width) * bpp;
  auto fail = [&] {
    throw Bug(fmt::format("frame buffer too small for {}x{} {} with stride {}", width, height, to_string(format),
                          stride));
  };
  // Height 0 would wrap (height - 1); no picture has no rows, so refuse it like a short buffer.
  if (uint64_t(stride) < row || height == 0 || !pixels) fail();
  // The last row needs no padding after it, so it counts as row and not as stride. For Rgb8 at
  // 10x3 with stride 32 that is 30 + 2 * 32 = 94 bytes, where 3 * 32 would refuse a buffer ending
  // at its last pixel.
  const uint64_t need = row + uint64_t(height - 1) * uint64_t(stride);
  if (pixels->bytes().size() < need) fail();
  Frame f;
  // A null source becomes empty text, so readers of a frame made here need no null test.
  f.source = source ? std::move(source) : share_text("");
  f.seq = seq;
  f.captured_at = Clock::now();
  f.width = width;
  f.height = height;
  f.stride = stride;
  f.format = format;
  f.pixels = std::move(pixels);
  // A default for Gray16, white at 65535; derive and from_gray16 put a known scale over it.
  if (format == PixelFormat::Gray16) f.value_scale = ValueScale::make(16);
  return f;
}

// The child passes the same buffer check as a new frame, then takes over the parent's capture time
// in place of the one make has just set. The parent's carried mask is not copied, because it
// describes the old pixels.
Frame Frame::derive(const Frame& parent, uint32_t width, uint32_t height, size_t stride, PixelFormat format,
                    std::shared_ptr<const PixelStorage> pixels) {
  Frame f = make(parent.source, parent.seq, width, height, stride, format, std::move(pixels));
  f.captured_at = parent.captured_at;
  f.media_pts = parent.media_pts;
  f.picture_name = parent.picture_name;
  f.dataset_product = parent.dataset_product;
  f.truth_label = parent.truth_label;
  f.calibration = parent.calibration;
  // A 12-bit parent keeps white at 4095 in its Gray16 child. Without a parent scale the 16-bit
  // default stays, and other formats get none.
  if (format == PixelFormat::Gray16 && parent.value_scale) f.value_scale = parent.value_scale;
  return f;
}

// Stores codes low byte first whatever the host's byte order, as code_at reads them: 0x1234
// becomes 34 12. Too few values for the size make the call to make throw Bug; surplus ones stay
// behind the last row.
Frame Frame::from_gray16(SharedText source, uint64_t seq, uint32_t width, uint32_t height,
                         std::span<const uint16_t> values, ValueScale scale) {
  PixelBytes data(values.size() * 2);
  // At least 1, so that a width of 0 does not give parallel_for a chunk length of 0.
  const size_t run = std::max<size_t>(width, 1);
  parallel_for(values.size(), rows_per_chunk(run) * run, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      data[2 * i] = uint8_t(values[i] & 0xff);
      data[2 * i + 1] = uint8_t(values[i] >> 8);
    }
  });
  Frame f = make(std::move(source), seq, width, height, size_t(width) * 2, PixelFormat::Gray16,
                 own_pixels(std::move(data)));
  f.value_scale = std::move(scale);
  return f;
}

Frame Frame::with_picture_name(SharedText name) const& {
  Frame f = *this;
  f.picture_name = std::move(name);
  return f;
}

Frame Frame::with_picture_name(SharedText name) && {
  picture_name = std::move(name);
  // The move is needed: *this is an lvalue even here, and returning it plainly would copy the
  // frame.
  return std::move(*this);
}

std::span<const uint8_t> Frame::row(uint32_t y) const {
  auto all = bytes();
  const uint64_t start = uint64_t(stride) * y;
  const uint64_t len = row_bytes();
  // Only the row's own bytes have to fit, not a full stride, which matches the unpadded last row
  // that make accepts.
  if (start + len > all.size())
    throw Bug(fmt::format("frame row {} lies outside the pixel buffer ({} bytes)", y, all.size()));
  return all.subspan(start, len);
}

namespace {

uint16_t code_at(const uint8_t* row, uint32_t x) noexcept { return uint16_t(row[2 * x] | (row[2 * x + 1] << 8)); }

// The display byte of one code: divide first, then scale, rounded half away from zero.
uint8_t display_byte(uint32_t v, double white) noexcept { return to_u8(double(v) / white * 255.0); }

// Gray16 rows as packed grey RGB bytes, by the display rule.
template <class Bytes>
Bytes gray16_display_bytes(const Frame& f) {
  // max_code is at least 1, so the division in display_byte never meets zero.
  const double white = f.value_scale ? double(f.value_scale->max_code()) : 65535.0;
  const uint32_t w = f.width;
  const size_t pixels = size_t(w) * f.height;
  // A table pays for itself only when there are more pixels than codes up to white;
  // codes above white all show as 255.
  const size_t table_size = size_t(white) + 1;
  // Left empty, it tells the loop below to compute each pixel directly. With white at 65535 a
  // 256x256 picture has 65536 pixels, no more than the table would have entries, so it goes
  // without.
  std::vector<uint8_t> lut;
  if (pixels > table_size) {
    lut.resize(table_size);
    for (size_t v = 0; v < table_size; ++v) lut[v] = display_byte(uint32_t(v), white);
  }
  Bytes out(pixels * 3);
  auto all = f.bytes();
  parallel_for(f.height, rows_per_chunk(w), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* r = all.data() + f.stride * y;
      uint8_t* o = out.data() + size_t(w) * 3 * y;
      for (uint32_t x = 0; x < w; ++x) {
        const uint16_t v = code_at(r, x);
        // The bound test keeps a code above white from reading past the table: 5000 with white
        // 4095 gives 255. Within range, 2048 gives 2048 / 4095 * 255 = 127.53, hence 128.
        const uint8_t g = lut.empty() ? display_byte(v, white) : v < table_size ? lut[v] : uint8_t(255);
        o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = g;
      }
    }
  });
  return out;
}

}  // namespace

// Raw codes in packed rows, with stride padding dropped and neither gain nor offset applied; other
// formats give none.
std::optional<std::vector<uint16_t>> Frame::gray16_values() const {
  if (format != PixelFormat::Gray16) return std::nullopt;
  std::vector<uint16_t> out(size_t(width) * height);
  auto all = bytes();
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* r = all.data() + stride * y;
      uint16_t* o = out.data() + size_t(width) * y;
      for (uint32_t x = 0; x < width; ++x) o[x] = code_at(r, x);
    }
  });
  return out;
}

// Only Gray16 is converted. An Rgba8 frame comes back as Rgba8, sharing its pixels, so callers
// that need three bytes per pixel use to_rgb8_bytes.
Frame Frame::to_display_rgb8() const {
  if (format != PixelFormat::Gray16) return *this;
  return derive(*this, width, height, size_t(width) * 3, PixelFormat::Rgb8,
                own_pixels(gray16_display_bytes<PixelBytes>(*this)));
}

std::vector<uint8_t> Frame::to_rgb8_bytes() const {
  if (format == PixelFormat::Gray16) return gray16_display_bytes<std::vector<uint8_t>>(*this);
  std::vector<uint8_t> out(size_t(width) * height * 3);
  auto all = bytes();
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* r = all.data() + stride * y;
      uint8_t* o = out.data() + size_t(width) * 3 * y;
      if (format == PixelFormat::Rgb8) {
        // Copied row by row because the source rows may be padded while the output is packed.
        std::memcpy(o, r, size_t(width) * 3);
      } else {
        for (uint32_t x = 0; x < width; ++x) {
          // Alpha is dropped without blending, so a transparent pixel shows its stored colour.
          o[3 * x] = r[4 * x];
          o[3 * x + 1] = r[4 * x + 1];
          o[3 * x + 2] = r[4 * x + 2];
        }
      }
    }
  });
  return out;
}

Box clamp_box(Box b, float width, float height) noexcept {
  // Each coordinate is clamped alone and corners are not reordered. At width 640 a box from x 700
  // to 800 becomes 640 to 640, an empty box and not a rejected one.
  auto clamp = [](float v, float hi) { return std::isnan(v) ? v : v < 0.f ? 0.f : v > hi ? hi : v; };
  return {clamp(b[0], width), clamp(b[1], height), clamp(b[2], width), clamp(b[3], height)};
}

}  // namespace zorq
