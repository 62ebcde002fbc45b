#pragma once
// The inner loops of the image operations, one row (or run) at a time. They are built
// twice, for AVX2 and for the baseline, and the loader picks one at start-up, so the
// binary stays portable. Every kernel gives the same bytes on both paths: the float
// work has no contraction and no reordering.
#include <cstddef>
#include <cstdint>

namespace zorq::imaging::kernels {

// Turns the hand-written AVX2 paths on or off (tests compare both); returns whether the
// processor has them. They are on by default where available.
bool set_simd(bool enabled);
// Whether the AVX2 paths are in use now.
bool simd_enabled();
// Whether the AVX-512 paths are in use now: the AVX2 paths are, and the processor has AVX-512F.
bool avx512_enabled();

// n RGB pixels to RGBA with alpha 255.
void rgb_to_rgba(const uint8_t* src, size_t n, uint8_t* dst);
// n RGBA pixels to RGB (alpha dropped).
void rgba_to_rgb(const uint8_t* src, size_t n, uint8_t* dst);
// n little-endian 16-bit codes to grey RGBA: round(c / white * 255), alpha 255.
void gray16_to_rgba(const uint8_t* src, size_t n, float white, uint8_t* dst);
// Integer brightness (299 R + 587 G + 114 B + 500) / 1000 of n pixels, 3 or 4 bytes apart.
void luma_rgb(const uint8_t* src, size_t n, uint8_t* dst);
void luma_rgba(const uint8_t* src, size_t n, uint8_t* dst);
// 1 where 299 R + 587 G + 114 B > 127500, else 0.
void mask_rgb(const uint8_t* src, size_t n, uint8_t* dst);
void mask_rgba(const uint8_t* src, size_t n, uint8_t* dst);
// Black-and-white RGBA from a plane of n bytes: white (255, 255, 255) where
// (plane[x] > level) != invert, else black (0, 0, 0); alpha 255, or the alpha byte of pixel x
// of the RGBA row `alpha_from` when given. plane[x] becomes the pixel's flag (white: 1, black: 0).
void binarise_rgba(uint8_t* plane, size_t n, uint8_t level, bool invert, const uint8_t* alpha_from, uint8_t* rgba);

// Bilinear resize, horizontal step for n output columns: with p0, p1 the pixels at byte
// offsets off0[i], off1[i] of the source row, plane c gets (p1[c] - p0[c]) * wx[i] + p0[c]
// (c = R, G, B). The first `whole` columns may read 4 bytes at each offset.
void resize_columns(const uint8_t* row, const uint32_t* off0, const uint32_t* off1, const float* wx, size_t whole,
                    size_t n, float* r, float* g, float* b);
// Vertical step: RGBA pixel i = round((bot - top) * wy + top) per plane, alpha 255; the
// planes hold values in 0..255.
void resize_rows(const float* const top[3], const float* const bot[3], float wy, size_t n, uint8_t* rgba);

// Triangle resize, horizontal step. n pixels, `step` bytes apart (3 or 4), as four floats
// each: R, G, B, 0.
void widen_pixels(const uint8_t* src, size_t n, size_t step, float* dst);
// The weights w[x * stride + k] (k < taps) of n output pixels laid out for weigh_columns: each
// repeated 4 times, pixels in pairs, ((x / 2) * taps + k) * 8 + (x % 2) * 4. out holds
// (n + 1) / 2 * taps * 8 floats; the unused half of an odd last pair is left as it is.
void spread_column_weights(const float* w, size_t stride, size_t taps, size_t n, float* out);
// dst[3x + c] = sum over k < taps in order of weight(x, k) * px[4 * (first[x] + k) + c], from 0,
// with the weights spread by spread_column_weights. px holds every pixel read (pad with zero
// weights and pixels); dst has one float of room past 3n.
void weigh_columns(const float* px, const uint32_t* first, const float* w4, size_t taps, size_t n, float* dst);
// dst[i] = the byte nearest src[i], halves away from zero, clamped to 0..255.
void round_bytes(const float* src, size_t n, uint8_t* dst);

// Triangle resize of one plane, horizontal step over up to 8 rows at once. interleave_rows8
// lays the rows side by side: dst[8 * i + r] = src[r * stride + i] for r < rows, 0 above.
void interleave_rows8(const uint8_t* src, size_t stride, size_t rows, size_t n, float* dst);
// dst[r * pitch + x] = sum over k < taps in order of w[x * w_stride + k] * px[8 * (first[x] + k) + r],
// from 0, for r < rows. px holds every pixel read (pad with zero weights and pixels).
void weigh_columns8(const float* px, const uint32_t* first, const float* w, size_t w_stride, size_t taps, size_t n,
                    float* dst, size_t pitch, size_t rows);

// Brightness with the weights 0.2126, 0.7152, 0.0722: (2126 R + 7152 G + 722 B + 5000) / 10000
// of n pixels, `step` (3 or 4) bytes apart.
void luma709(const uint8_t* src, size_t n, size_t step, uint8_t* dst);

// Whole-number resampling, for weights that are multiples of 1 / 2^s: sums wrap at 2^16.
// dst[i] = sum over k < taps of w[k] * rows[k][i].
void sum_rows_u16(const uint8_t* const* rows, const uint16_t* w, size_t taps, size_t n, uint16_t* dst);
// dst[j] = sum over k < taps of w[k] * src[j + k * gap].
void fir_u16(const uint16_t* src, const uint16_t* w, size_t taps, size_t gap, size_t n, uint16_t* dst);
// dst[i] = min((src[i] + 2^shift / 2) >> shift, 255): the nearest byte, halves up.
void shift_bytes_u16(const uint16_t* src, size_t n, unsigned shift, uint8_t* dst);
// dst gets n RGB pixels, the first three of every `gap` (at least 3) bytes of src.
void pick_pixels(const uint8_t* src, size_t gap, size_t n, uint8_t* dst);

// Model input planes: plane c gets byte c of each of n pixels, `step` bytes apart, times
// scale[c] plus offset[c].
void normalise_pixels(const uint8_t* src, size_t n, size_t step, const float* scale, const float* offset, float* r,
                      float* g, float* b);
// dst[i] = ((bottom[i] - top[i]) * f + top[i]) * scale + offset.
void blend_normalise(const float* top, const float* bottom, float f, float scale, float offset, size_t n, float* dst);

// Gaussian taps: dst[x] = sum over j in order of w[j] * src[x + j], starting from 0.
void fir_row(const float* src, const float* w, size_t taps, size_t n, float* dst);
// The same down a column: dst[x] = sum over j in order of w[j] * rows[j][x].
void fir_rows(const float* const* rows, const float* w, size_t taps, size_t n, float* dst);
// fir_rows for two neighbouring rows at once, so that each source row is loaded once for
// both: o0 from rows[0 .. taps - 1], o1 from rows[1 .. taps]. For values that are never
// negative, where a sum may start at its first product instead of at zero.
void fir_rows2(const float* const* rows, const float* w, size_t taps, size_t n, float* o0, float* o1);

// Exact integer division of window sums by the window size, by multiply and shift.
struct Divider {
  uint32_t add = 0;  // r: halves round up
  uint32_t mul = 0;
  uint32_t shift = 0;
  uint32_t apply(uint32_t s) const { return ((s + add) * mul) >> shift; }
};
// The divider for (s + r) / n over 0 <= s <= n * 255, checked against plain division.
Divider make_divider(uint32_t r, uint32_t n);

// Horizontal box pass over one RGBA row of width w with clamped borders; alpha 255.
void box_row(const uint8_t* src, size_t w, uint32_t r, Divider d, uint8_t* dst);
// sums[i] += add[i] - sub[i]
void box_slide(uint16_t* sums, const uint8_t* add, const uint8_t* sub, size_t n);
// sums[i] += add[i]
void box_accumulate(uint16_t* sums, const uint8_t* add, size_t n);
// dst = divided sums for n RGBA pixels, alpha 255.
void box_divide(const uint16_t* sums, size_t n, Divider d, uint8_t* dst);

// out[i] = table[in[i]] for n bytes through a 256-entry table; `in` may be `out`.
void through_table(const uint8_t* in, size_t n, const uint8_t* table, uint8_t* out);

}  // namespace zorq::imaging::kernels
