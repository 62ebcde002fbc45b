#pragma once
// Code pictures for the code-reading tests: made by the reader library's own writer or by
// the zint and qrencode programs, then placed, turned, blurred or inverted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "imaging/planes.h"
#include "media/pictures.h"
#include "support/test_util.h"

namespace zorq::nodes::code_test {

using imaging::Gray;

// A code from the writer: `module` pixels per module, a white quiet zone of `quiet` modules.
inline Gray written_code(ZXing::BarcodeFormat format, const std::string& text, int module, int quiet,
                         int bar_height = 40) {
  const bool linear = (ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes)).testFlag(format);
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(format).setMargin(0).setEncoding(ZXing::CharacterSet::UTF8).encode(text, 0, linear ? 1 : 0);
  const int mh = linear ? 1 : m.height();
  Gray g;
  g.width = size_t((m.width() + 2 * quiet) * module);
  g.height = linear ? size_t(bar_height + 2 * quiet * module) : size_t((mh + 2 * quiet) * module);
  g.pixels.assign(g.width * g.height, 255);
  for (size_t y = 0; y < g.height; ++y)
    for (size_t x = 0; x < g.width; ++x) {
      const int mx = int(x) / module - quiet;
      const int my = linear ? 0 : int(y) / module - quiet;
      const bool inside_y = linear ? (int(y) >= quiet * module && int(y) < quiet * module + bar_height)
                                   : (my >= 0 && my < mh);
      if (mx >= 0 && mx < m.width() && inside_y && m.get(mx, my)) g.pixels[y * g.width + x] = 0;
    }
  return g;
}

// A code drawn by an outside program into a PNG (argument vector, no shell), read back gray.
inline Gray program_code(std::vector<std::string> argv, const test::TempDir& dir) {
  const auto png = dir / "code.png";
  for (std::string& a : argv)
    if (a == "{out}") a = png.string();
  EXPECT_EQ(test::run_program(argv), 0) << argv[0];
  const media::Picture8 p = media::read_picture(png);
  Gray g;
  g.width = p.width;
  g.height = p.height;
  const size_t channels = p.samples.size() / (size_t(p.width) * p.height);
  g.pixels.resize(g.width * g.height);
  for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = p.samples[i * channels];
  return g;
}

// The code on a plain canvas at (x, y).
inline Gray placed(const Gray& code, size_t width, size_t height, size_t x, size_t y, uint8_t background = 255) {
  Gray g{std::vector<uint8_t>(width * height, background), width, height};
  for (size_t r = 0; r < code.height && y + r < height; ++r)
    for (size_t c = 0; c < code.width && x + c < width; ++c) g.pixels[(y + r) * width + x + c] = code.at(c, r);
  return g;
}

// Turned about its centre by `degrees` (bilinear), corners filled white, on a canvas that
// holds the whole turned picture.
inline Gray turned(const Gray& src, double degrees) {
  const double a = degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  const double w = double(src.width), h = double(src.height);
  const auto side = size_t(std::ceil(std::abs(w * ca) + std::abs(h * sa))) + 2;
  const auto tall = size_t(std::ceil(std::abs(w * sa) + std::abs(h * ca))) + 2;
  Gray g{std::vector<uint8_t>(side * tall, 255), side, tall};
  for (size_t y = 0; y < tall; ++y)
    for (size_t x = 0; x < side; ++x) {
      const double dx = double(x) - side / 2.0, dy = double(y) - tall / 2.0;
      const double sx = ca * dx + sa * dy + w / 2.0, sy = -sa * dx + ca * dy + h / 2.0;
      if (sx < 0 || sy < 0 || sx > w - 1 || sy > h - 1) continue;
      const auto x0 = size_t(sx), y0 = size_t(sy);
      const size_t x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
      const double fx = sx - double(x0), fy = sy - double(y0);
      const double v = (1 - fy) * ((1 - fx) * src.at(x0, y0) + fx * src.at(x1, y0)) +
                       fy * ((1 - fx) * src.at(x0, y1) + fx * src.at(x1, y1));
      g.pixels[y * side + x] = uint8_t(std::lround(v));
    }
  return g;
}

// `passes` of a 3 x 3 box blur.
inline Gray blurred(Gray g, int passes) {
  for (int p = 0; p < passes; ++p) {
    std::vector<uint8_t> out(g.pixels.size());
    for (size_t y = 0; y < g.height; ++y)
      for (size_t x = 0; x < g.width; ++x) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const size_t xx = size_t(std::clamp<long>(long(x) + dx, 0, long(g.width) - 1));
            const size_t yy = size_t(std::clamp<long>(long(y) + dy, 0, long(g.height) - 1));
            sum += g.at(xx, yy);
          }
        out[y * g.width + x] = uint8_t((sum + 4) / 9);
      }
    g.pixels = std::move(out);
  }
  return g;
}

inline Gray inverted(Gray g) {
  for (uint8_t& v : g.pixels) v = uint8_t(255 - v);
  return g;
}

// Low contrast with speckles: values squeezed into 110..150, every 7th pixel salted.
inline Gray faded(Gray g) {
  for (size_t i = 0; i < g.pixels.size(); ++i) {
    g.pixels[i] = uint8_t(110 + g.pixels[i] * 40 / 255);
    if (i % 7 == 3) g.pixels[i] = (i / 7) % 2 ? 255 : 0;
  }
  return g;
}

}  // namespace zorq::nodes::code_test
