/*
 * Does per-pixel colour arithmetic: a table lookup for brightness and contrast, extraction of one
 * channel as bytes, conversion to HSV and L*a*b*, and replacement of a pixel's brightness. The
 * functions on packed bytes split their pixels into ranges with for_pixel_runs, and a range writes
 * only its own pixels, so the ranges need no order among themselves. A channel name is resolved
 * once, before the ranges start. Brightness replacement handles eight pixels at a time and hands
 * the rest to a one-pixel routine with the same formula.
 */
#include "imaging/colour.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/lanes.h"
#include "imaging/rgba_out.h"

namespace zorq::imaging {

using detail::converted;
using detail::for_pixel_runs;
using detail::luma_of;
using detail::round_u8;

Frame adjust_colour(const Frame& frame, bool grayscale, float brightness, float contrast) {
  uint8_t table[256];
  // Contrast pivots on 128 and brightness is added after it, unscaled: with contrast 2 and
  // brightness 10, code 100 becomes (100 - 128) * 2 + 128 + 10 = 82.
  for (int v = 0; v < 256; ++v) table[v] = round_u8(((float(v) - 128.f) * contrast + 128.f) + brightness);
  // A local table and one loop per case: the byte stores may alias a captured table or flag,
  // which would be loaded again for every pixel.
  auto adjust = [&table, grayscale](uint8_t* __restrict o, size_t n) {
    uint8_t t[256];
    std::memcpy(t, table, sizeof t);
    if (grayscale) {
      // The luma is taken from the unadjusted bytes and then looked up once, so the table acts on
      // the grey value, not on the channels before mixing.
      for (size_t x = 0; x < n; ++x) {
        uint8_t* p = o + 4 * x;
        p[0] = p[1] = p[2] = t[luma_of(p[0], p[1], p[2])];
      }
      return;
    }
    for (size_t x = 0; x < n; ++x) {
      uint8_t* p = o + 4 * x;
      const uint8_t r = t[p[0]], g = t[p[1]], b = t[p[2]];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  };
  // The callback works in place on four-byte pixels and leaves the fourth byte as it was.
  return converted(frame, adjust).frame(frame);
}

namespace {

enum class Channel { Red, Green, Blue, Hue, Saturation, Value, Lightness, A, B, Luma };

// The match is exact: "a" alone, or a plain hyphen in place of the en dash, falls through to Luma.
Channel channel_named(std::string_view name) {
  if (name == "red") return Channel::Red;
  if (name == "green") return Channel::Green;
  if (name == "blue") return Channel::Blue;
  if (name == "hue") return Channel::Hue;
  if (name == "saturation") return Channel::Saturation;
  if (name == "value") return Channel::Value;
  if (name == "lightness") return Channel::Lightness;
  if (name == "a (green\u2013red)") return Channel::A;
  if (name == "b (blue\u2013yellow)") return Channel::B;
  return Channel::Luma;
}

// Undoes the sRGB transfer curve. Code 10 (0.0392) is the last on the straight segment; code 11
// (0.0431) already takes the power branch.
float linearise(uint8_t v) {
  const float c = float(v) / 255.f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The two branches meet at about 0.2069 near the threshold. The constant is 16/116, which makes L*
// come out as 0 for black.
float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

std::array<float, 3> lab_from_linear(float r, float g, float b) {
  const float X = 0.4124f * r + 0.3576f * g + 0.1805f * b;
  const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float Z = 0.0193f * r + 0.1192f * g + 0.9505f * b;
  // X and Z are divided by the white point, whose Y is 1, so white gives three values of about 1:
  // L* = 100 with a* and b* near 0.
  const float fx = lab_f(X / 0.95047f), fy = lab_f(Y), fz = lab_f(Z / 1.08883f);
  return {116.f * fy - 16.f, 500.f * (fx - fy), 200.f * (fy - fz)};
}

}  // namespace

std::array<float, 3> rgb_to_hsv(std::array<uint8_t, 3> p) {
  const float r = float(p[0]) / 255.f, g = float(p[1]) / 255.f, b = float(p[2]) / 255.f;
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const float d = mx - mn;
  float h = 0.f;
  if (d > 0.f) {
    // mx is a copy of one of the three values, so exact comparison is sound. On a tie red wins
    // over green, and green over blue.
    if (r == mx) {
      // fmod keeps the sign of its first argument, so hues between magenta and red come out
      // negative: (255, 0, 128) gives -0.502, then 5.498 after the addition, hence about 330
      // degrees.
      float m = std::fmod((g - b) / d, 6.f);
      if (m < 0.f) m += 6.f;
      h = 60.f * m;
    } else if (g == mx) {
      h = 60.f * ((b - r) / d + 2.f);
    } else {
      h = 60.f * ((r - g) / d + 4.f);
    }
  }
  // Black has no maximum to divide by and gets saturation 0; greys get hue 0 because d is 0.
  const float s = mx > 0.f ? d / mx : 0.f;
  return {h, s, mx};
}

std::array<float, 3> rgb_to_lab(std::array<uint8_t, 3> p) {
  return lab_from_linear(linearise(p[0]), linearise(p[1]), linearise(p[2]));
}

std::vector<uint8_t> colour_channel(std::span<const uint8_t> rgb, std::string_view name) {
  const Channel ch = channel_named(name);
  // One or two trailing bytes that do not make a whole pixel are ignored.
  const size_t count = rgb.size() / 3;
  std::vector<uint8_t> out(count, 0);
  // Linear values of the 256 codes: the same float rule as rgb_to_lab, evaluated once.
  std::array<float, 256> lin{};
  if (ch == Channel::Lightness || ch == Channel::A || ch == Channel::B)
    for (int v = 0; v < 256; ++v) lin[size_t(v)] = linearise(uint8_t(v));
  const uint8_t* s = rgb.data();
  uint8_t* o = out.data();
  for_pixel_runs(count, [&](size_t b, size_t e) {
    switch (ch) {
      case Channel::Red:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i];
        break;
      case Channel::Green:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i + 1];
        break;
      case Channel::Blue:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i + 2];
        break;
      case Channel::Value:
        for (size_t i = b; i < e; ++i) o[i] = std::max({s[3 * i], s[3 * i + 1], s[3 * i + 2]});
        break;
      case Channel::Hue:
        // A full turn is spread over the byte range: 120 degrees (pure green) becomes 85.
        for (size_t i = b; i < e; ++i)
          o[i] = round_u8(rgb_to_hsv({s[3 * i], s[3 * i + 1], s[3 * i + 2]})[0] / 360.f * 255.f);
        break;
      case Channel::Saturation:
        for (size_t i = b; i < e; ++i) o[i] = round_u8(rgb_to_hsv({s[3 * i], s[3 * i + 1], s[3 * i + 2]})[1] * 255.f);
        break;
      case Channel::Lightness:
      case Channel::A:
      case Channel::B:
        for (size_t i = b; i < e; ++i) {
          const auto lab = lab_from_linear(lin[s[3 * i]], lin[s[3 * i + 1]], lin[s[3 * i + 2]]);
          // L* runs from 0 to 100 and is stretched by 2.55; a* and b* are signed and shifted by
          // 128, so a neutral grey lands at about 128 in both.
          o[i] = ch == Channel::Lightness ? round_u8(lab[0] * 2.55f)
                 : ch == Channel::A       ? round_u8(lab[1] + 128.f)
                                          : round_u8(lab[2] + 128.f);
        }
        break;
      case Channel::Luma:
        for (size_t i = b; i < e; ++i) o[i] = luma_of(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
        break;
    }
  });
  return out;
}

namespace {

// apply_luma's rule for one pixel.
void apply_luma_pixel(const uint8_t* s, uint8_t y2, uint8_t* o) {
  const uint8_t R = s[0], G = s[1], Bv = s[2];
  if (R == G && G == Bv) {
    o[0] = o[1] = o[2] = y2;
    return;
  }
  const float r = float(R), g = float(G), bb = float(Bv), Y2 = float(y2);
  const float Y = 0.299f * r + 0.587f * g + 0.114f * bb;
  // Red and blue move by the same Y2 - Y, and green is solved so that the weighted sum is Y2
  // again. For (200, 100, 50), Y is 124.2; with y2 = 150 the result is (225.8, 125.8, 75.8) before
  // rounding.
  const float r2 = (r - Y) + Y2;
  const float b2 = (bb - Y) + Y2;
  const float g2 = ((Y2 - 0.299f * r2) - 0.114f * b2) / 0.587f;
  o[0] = round_u8(r2);
  o[1] = round_u8(g2);
  o[2] = round_u8(b2);
}

// Byte k * 3 + c of 32 source bytes as lane k (8 lanes).
template <uint8_t a>
[[gnu::always_inline]] inline void rgb_lane(const detail::U8x32& bytes, detail::F8& v) {
  const detail::U8x32 zero = {};
  constexpr uint8_t z = 32;
  // Index 32 picks a byte of `zero`, so each 32-bit lane gets one colour byte in its low position
  // and zeros above it, an integer from 0 to 255. With a = 1 the lanes read bytes 1, 4, 7 up to
  // 22.
  const detail::U8x32 spread = __builtin_shuffle(
      bytes, zero,
      detail::U8x32{a, z, z, z, uint8_t(a + 3), z, z, z, uint8_t(a + 6), z, z, z, uint8_t(a + 9), z, z, z,
                    uint8_t(a + 12), z, z, z, uint8_t(a + 15), z, z, z, uint8_t(a + 18), z, z, z, uint8_t(a + 21), z,
                    z, z});
  detail::I8 ints;
  std::memcpy(&ints, &spread, sizeof ints);
  v = __builtin_convertvector(ints, detail::F8);
}

// apply_luma over n pixels, eight at a time: the same float steps lane by lane, grey
// pixels taking the new brightness as it is (a whole number, so rounding keeps it).
ZORQ_VECTOR_LOOP void apply_luma_run(const uint8_t* __restrict s, const uint8_t* __restrict l, size_t n,
                                     uint8_t* __restrict o) {
  using detail::F8;
  size_t i = 0;
  // Eight pixels take 24 bytes but the load takes 32, and 11 pixels (33 bytes) are the fewest that
  // cover it.
  for (; i + 11 <= n; i += 8) {  // the last 32-byte read stays within the n pixels
    detail::U8x32 bytes;
    std::memcpy(&bytes, s + 3 * i, sizeof bytes);
    F8 r, g, bb, Y2;
    rgb_lane<0>(bytes, r);
    rgb_lane<1>(bytes, g);
    rgb_lane<2>(bytes, bb);
    detail::load8_u8(Y2, l + i);
    const F8 Y = 0.299f * r + 0.587f * g + 0.114f * bb;
    const F8 r2 = (r - Y) + Y2;
    const F8 b2 = (bb - Y) + Y2;
    const F8 g2 = ((Y2 - 0.299f * r2) - 0.114f * b2) / 0.587f;
    // Equal lanes compare to all ones, and the selections below choose lane by lane, matching the
    // early return of apply_luma_pixel.
    const detail::I8 grey = (r == g) & (g == bb);
    const F8 rs = grey ? Y2 : r2, gs = grey ? Y2 : g2, bs = grey ? Y2 : b2;
    // The three planes' bytes interleaved in registers: a round trip through memory would
    // stall on every load that spans smaller stores.
    typedef uint64_t U64x4 __attribute__((vector_size(32)));
    // One word per plane, eight bytes each; the fourth word stays zero and only fills the vector.
    U64x4 words = {};
    detail::round_u8_word(rs, words[0]);
    detail::round_u8_word(gs, words[1]);
    detail::round_u8_word(bs, words[2]);
    detail::U8x32 planes;
    std::memcpy(&planes, &words, sizeof planes);
    // Byte k of each plane lies at k, k + 8 and k + 16, so 0, 8, 16 form the first pixel. The
    // repeated 24 is padding.
    const detail::U8x32 packed = __builtin_shuffle(
        planes, detail::U8x32{0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23, 24,
                              24, 24, 24, 24, 24, 24, 24});
    U64x4 out;
    std::memcpy(&out, &packed, sizeof out);
    // Three words are the 24 bytes of these eight pixels; the padding word is not stored.
    for (size_t k = 0; k < 3; ++k) {
      const uint64_t word = out[k];
      std::memcpy(o + 3 * i + 8 * k, &word, sizeof word);
    }
  }
  // Takes the at most ten pixels left over, or the whole range when it is shorter than 11.
  for (; i < n; ++i) apply_luma_pixel(s + 3 * i, l[i], o + 3 * i);
}

}  // namespace

// `out` must hold three bytes for each covered pixel and must not overlap either input, since the
// loop below declares its pointers __restrict.
void apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma, uint8_t* out) {
  const size_t count = std::min(rgb.size() / 3, luma.size());
  const uint8_t* s = rgb.data();
  const uint8_t* l = luma.data();
  for_pixel_runs(count, [&](size_t b, size_t e) { apply_luma_run(s + 3 * b, l + b, e - b, out + 3 * b); });
}

std::vector<uint8_t> apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma) {
  // The same minimum as in the overload above, so the buffer fits exactly what that one writes.
  std::vector<uint8_t> out(std::min(rgb.size() / 3, luma.size()) * 3);
  apply_luma(rgb, luma, out.data());
  return out;
}

}  // namespace zorq::imaging
