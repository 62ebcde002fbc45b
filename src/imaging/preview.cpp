#include "imaging/preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/packet.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

constexpr std::array<std::array<uint8_t, 3>, 8> kBoxPalette{{
    {230, 57, 70},
    {42, 157, 143},
    {233, 196, 106},
    {69, 123, 157},
    {244, 162, 97},
    {131, 56, 236},
    {6, 214, 160},
    {255, 0, 110},
}};

// Glyphs for the codes 32 (space) to 58 (colon); characters without one are absent.
struct FontSlot {
  bool present;
  Glyph rows;
};

constexpr std::array<FontSlot, 27> make_font() {
  std::array<FontSlot, 27> f{};
  auto set = [&f](char c, Glyph g) { f[size_t(c - 32)] = FontSlot{true, g}; };
  set(' ', {0, 0, 0, 0, 0});
  set('#', {5, 7, 5, 7, 5});
  set('+', {0, 2, 7, 2, 0});
  set('-', {0, 0, 7, 0, 0});
  set('.', {0, 0, 0, 0, 2});
  set('0', {7, 5, 5, 5, 7});
  set('1', {2, 6, 2, 2, 7});
  set('2', {7, 1, 7, 4, 7});
  set('3', {7, 1, 7, 1, 7});
  set('4', {5, 5, 7, 1, 1});
  set('5', {7, 4, 7, 1, 7});
  set('6', {7, 4, 7, 5, 7});
  set('7', {7, 1, 1, 2, 2});
  set('8', {7, 5, 7, 5, 7});
  set('9', {7, 5, 7, 1, 7});
  set(':', {0, 2, 0, 2, 0});
  return f;
}
constexpr auto kFont = make_font();

// Paints the pixels of columns [x0, x1) and rows [y0, y1) that lie inside the image.
// Wide integers keep far-off coordinates from wrapping.
void fill_rect(RgbImage& img, __int128 x0, __int128 y0, __int128 x1, __int128 y1, std::array<uint8_t, 3> c) {
  x0 = std::max<__int128>(x0, 0);
  y0 = std::max<__int128>(y0, 0);
  x1 = std::min<__int128>(x1, img.width);
  y1 = std::min<__int128>(y1, img.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (auto y = size_t(y0); y < size_t(y1); ++y) {
    uint8_t* row = img.pixels.data() + y * img.width * 3;
    for (auto x = size_t(x0); x < size_t(x1); ++x) std::memcpy(row + x * 3, c.data(), 3);
  }
}

void draw_box(RgbImage& img, const Detection& d, uint64_t t, float sx, float sy) {
  const auto colour = kBoxPalette[d.class_id & 7];
  const uint64_t ow = img.width, oh = img.height;
  const uint64_t x1 = saturating_cast<uint64_t>(d.x1 * sx), y1 = saturating_cast<uint64_t>(d.y1 * sy);
  const uint64_t x2 = saturating_cast<uint64_t>(d.x2 * sx), y2 = saturating_cast<uint64_t>(d.y2 * sy);
  const uint64_t L = std::min(x1, ow - 1), T = std::min(y1, oh - 1);
  const uint64_t R = std::min(x2, ow - 1), B = std::min(y2, oh - 1);
  auto hline = [&](uint64_t row, uint64_t from, uint64_t to) {  // inclusive
    uint8_t* p = img.pixels.data() + row * ow * 3;
    for (uint64_t x = from; x <= to; ++x) std::memcpy(p + x * 3, colour.data(), 3);
  };
  auto vline = [&](uint64_t col, uint64_t from, uint64_t to) {
    for (uint64_t y = from; y <= to; ++y) std::memcpy(img.pixels.data() + (y * ow + col) * 3, colour.data(), 3);
  };
  for (uint64_t k = 0; k < t; ++k) {
    if (x2 >= L) {
      const uint64_t bottom = std::max(k > B ? 0 : B - k, T);
      hline(std::min(T + k, B), L, std::max(R, L));
      hline(bottom, L, std::max(R, L));
    }
    if (y2 >= T) {
      const uint64_t right = std::max(k > R ? 0 : R - k, L);
      vline(std::min(L + k, R), T, std::max(B, T));
      vline(right, T, std::max(B, T));
    }
  }
}

// One TurboJPEG compressor and output buffer per thread, reused across calls.
struct JpegEncoder {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  JpegEncoder() : handle(tjInitCompress()) {}
  ~JpegEncoder() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
};

}  // namespace

RgbImage render_preview(const Frame& frame_in, std::span<const Detection> detections, bool downscale,
                        uint32_t max_width) {
  // Previews show a Gray16 frame through its display levels.
  const Frame frame = frame_in.format == PixelFormat::Gray16 ? frame_in.to_display_rgb8() : frame_in;
  const uint64_t W = frame.width, H = frame.height;
  const uint64_t limit = std::max<uint32_t>(max_width, 1);
  uint64_t ow = W, oh = H;
  if (downscale && limit < W) {
    ow = limit;
    oh = std::max<uint64_t>(1, limit * H / W);
  }
  RgbImage img;
  img.width = uint32_t(ow);
  img.height = uint32_t(oh);
  img.pixels.assign(ow * oh * 3, 0);
  if (ow == 0 || oh == 0) return img;

  const size_t step = bytes_per_pixel(frame.format);
  std::vector<size_t> col(ow);
  for (uint64_t i = 0; i < ow; ++i) col[i] = size_t(i * W / ow) * step;
  const bool full_width = ow == W;
  size_t whole = ow == 0 ? 0 : ow - 1;  // the last output pixel has no room for a word
  while (whole > 0 && col[whole - 1] + 4 > frame.row_bytes()) --whole;
  detail::for_rows(ow, oh, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = frame.row(uint32_t(y * H / oh)).data();
      uint8_t* o = img.pixels.data() + y * ow * 3;
      if (full_width) {
        if (step == 3)
          std::memcpy(o, s, ow * 3);
        else
          kernels::rgba_to_rgb(s, ow, o);
        continue;
      }
      // Whole 4-byte words while both the source word and the output word stay inside
      // their rows; each output word's 4th byte is overwritten by the next pixel. Locals,
      // as the byte stores would otherwise make the captured sizes be read again each pixel.
      const size_t* c = col.data();
      const size_t words = whole, n = ow;
      size_t i = 0;
      for (; i < words; ++i) std::memcpy(o + 3 * i, s + c[i], 4);
      for (; i < n; ++i) std::memcpy(o + 3 * i, s + c[i], 3);
    }
  });

  uint64_t t = std::max(ow, oh) / 400;
  if (t < 3) t = 2;
  const float sx = float(ow) / float(W), sy = float(oh) / float(H);
  for (const Detection& d : detections) draw_box(img, d, t, sx, sy);
  return img;
}

std::vector<Glyph> text_glyphs(std::string_view text) {
  std::vector<Glyph> out;
  // Every byte of a multi-byte UTF-8 character is >= 0x80, so looking at single bytes
  // keeps exactly the ASCII characters the font has.
  for (unsigned char c : text) {
    if (c < 32 || c > 58) continue;
    const FontSlot& slot = kFont[c - 32];
    if (slot.present) out.push_back(slot.rows);
  }
  return out;
}

void draw_text(RgbImage& image, int64_t x, int64_t y, std::string_view text, uint32_t colour, uint32_t scale) {
  if (image.pixels.size() < size_t(image.width) * image.height * 3)
    throw Bug(fmt::format("RgbImage of {}x{} holds only {} bytes", image.width, image.height, image.pixels.size()));
  const __int128 s = std::max<uint32_t>(scale, 1);
  const auto glyphs = text_glyphs(text);
  const __int128 n = __int128(glyphs.size());
  const __int128 X = x, Y = y;
  fill_rect(image, X - s, Y - s, X + (4 * n + 1) * s, Y + 6 * s, {0, 0, 0});
  const std::array<uint8_t, 3> c{uint8_t(colour & 0xff), uint8_t((colour >> 8) & 0xff), uint8_t((colour >> 16) & 0xff)};
  for (size_t k = 0; k < glyphs.size(); ++k) {
    const __int128 left = X + 4 * __int128(k) * s;
    for (int r = 0; r < 5; ++r) {
      for (int cc = 0; cc < 3; ++cc) {
        if (!(glyphs[k][size_t(r)] & (4 >> cc))) continue;
        const __int128 px = left + cc * s, py = Y + r * s;
        fill_rect(image, px, py, px + s, py + s, c);
      }
    }
  }
}

std::vector<uint8_t> encode_jpeg(const RgbImage& image, uint8_t quality) {
  if (image.pixels.size() < size_t(image.width) * image.height * 3)
    throw Bug(fmt::format("RgbImage of {}x{} holds only {} bytes", image.width, image.height, image.pixels.size()));
  if (image.width > INT_MAX / 3 || image.height > INT_MAX)
    throw Error(fmt::format("a {}x{} picture is too large for JPEG", image.width, image.height));
  thread_local JpegEncoder enc;
  if (!enc.handle) throw Error(tjGetErrorStr2(nullptr));
  const int w = int(image.width), h = int(image.height);
  // Room for the worst case, so the encoder never reallocates our buffer.
  if (w > 0 && h > 0) {
    const unsigned long need = tjBufSize(w, h, TJSAMP_420);
    if (need == (unsigned long)-1) throw Error(tjGetErrorStr2(enc.handle));
    if (need > (unsigned long)INT_MAX)
      throw Error(fmt::format("a {}x{} picture is too large for JPEG", image.width, image.height));
    if (need > enc.capacity) {
      if (enc.buffer) tjFree(enc.buffer);
      enc.buffer = tjAlloc(int(need));
      enc.capacity = enc.buffer ? need : 0;
      if (!enc.buffer) throw Error("out of memory for the JPEG buffer");
    }
  }
  unsigned char* dst = enc.buffer;
  unsigned long size = enc.capacity;
  // The quality is held to the encoder's range so a 0 still gives a picture.
  const int q = std::clamp<int>(quality, 1, 100);
  if (tjCompress2(enc.handle, image.pixels.data(), w, w * 3, h, TJPF_RGB, &dst, &size, TJSAMP_420, q,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
    throw Error(tjGetErrorStr2(enc.handle));
  return std::vector<uint8_t>(dst, dst + size);
}

}  // namespace zorq::imaging
