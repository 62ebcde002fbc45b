// Segment-test candidates of one pyramid level, their Harris response and the 3 x 3 maximum
// test. The picture's own level is tested on its bytes, which give the same answers as the
// float values they convert to.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/pool.h"
#include "geometry/keypoints_detect.h"
#include "imaging/lanes.h"
#include "imaging/vector_loop.h"

namespace zorq::geometry::detail {

namespace {

constexpr int kBorder = 18;

constexpr int kCircle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                                {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};

int32_t total_key(float v) noexcept {
  const int32_t i = std::bit_cast<int32_t>(v);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

// True when the set bits of the 16-bit ring hold 9 consecutive positions (wrapping).
bool has_arc9(uint32_t ring) noexcept {
  uint32_t m = ring | (ring << 16);
  uint32_t run = m;
  for (int k = 1; k < 9; ++k) run &= m >> k;
  return run != 0;
}

// Nine consecutive ring positions always hold two neighbouring ones of the four at the
// compass points, so a pixel without such a pair, both brighter or both darker, is no
// corner. flags[i] is 1 for the pixels that may be.
// Bytes: brighter is v > min(c + k, 255), darker v < max(c - k, 0).
ZORQ_VECTOR_LOOP void screen_bytes(const uint8_t* __restrict c, ptrdiff_t stride, size_t n, uint8_t k,
                              uint8_t* __restrict flags) {
  const uint8_t* __restrict up = c - 3 * stride;
  const uint8_t* __restrict down = c + 3 * stride;
  const uint8_t top = uint8_t(255 - k);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = c[i];
    const uint8_t hi = v > top ? uint8_t(255) : uint8_t(v + k);
    const uint8_t lo = v < k ? uint8_t(0) : uint8_t(v - k);
    const uint8_t n0 = up[i], n4 = c[i + 3], n8 = down[i], n12 = c[i - 3];
    const uint8_t b0 = n0 > hi, b4 = n4 > hi, b8 = n8 > hi, b12 = n12 > hi;
    const uint8_t d0 = n0 < lo, d4 = n4 < lo, d8 = n8 < lo, d12 = n12 < lo;
    flags[i] = uint8_t((b0 & b4) | (b4 & b8) | (b8 & b12) | (b12 & b0) | (d0 & d4) | (d4 & d8) | (d8 & d12) |
                       (d12 & d0));
  }
}

// Floats: brighter is v > c + t, darker c - t > v.
ZORQ_VECTOR_LOOP void screen_floats(const float* __restrict c, ptrdiff_t stride, size_t n, float t,
                               uint8_t* __restrict flags) {
  const float* __restrict up = c - 3 * stride;
  const float* __restrict down = c + 3 * stride;
  for (size_t i = 0; i < n; ++i) {
    const float hi = c[i] + t, lo = c[i] - t;
    const float n0 = up[i], n4 = c[i + 3], n8 = down[i], n12 = c[i - 3];
    const int b0 = n0 > hi, b4 = n4 > hi, b8 = n8 > hi, b12 = n12 > hi;
    const int d0 = lo > n0, d4 = lo > n4, d8 = lo > n8, d12 = lo > n12;
    flags[i] = uint8_t((b0 & b4) | (b4 & b8) | (b8 & b12) | (b12 & b0) | (d0 & d4) | (d4 & d8) | (d8 & d12) |
                       (d12 & d0));
  }
}

// The byte form of the float test v > c + t, c - t > v: the k with which screen_bytes'
// bounds agree with it for every c and v, when there is one (not for a negative t).
std::optional<uint8_t> byte_contrast(float t) {
  auto brighter = [t](int c, int v) { return float(v) > float(c) + t; };
  auto darker = [t](int c, int v) { return float(c) - t > float(v); };
  int first = 0;  // the darkest v brighter than c = 0
  while (first < 256 && !brighter(0, first)) ++first;
  if (first == 0) return std::nullopt;
  const int k = first - 1;
  for (int c = 0; c < 256; ++c) {
    const int hi = std::min(c + k, 255), lo = std::max(c - k, 0);
    for (int v = 0; v < 256; ++v)
      if (brighter(c, v) != (v > hi) || darker(c, v) != (v < lo)) return std::nullopt;
  }
  return uint8_t(k);
}

// The full ring test at the n pixels row + js[i] of a float row that passed the screen:
// pass[i] is 1 for a candidate. Bright is v > c + t, else dark c - t > v, both without
// branches (each circle pixel's side is as good as random). The pixels are taken side by
// side, so each circle position is one gathered load for several of them.
ZORQ_VECTOR_LOOP void ring_floats(const float* __restrict row, const int32_t* __restrict offs,
                                  const uint32_t* __restrict js, size_t n, float t, uint8_t* __restrict pass) {
  for (size_t i = 0; i < n; ++i) {
    const float* c = row + js[i];
    const float hi = c[0] + t, lo = c[0] - t;
    uint32_t b = 0, d = 0;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const float v = c[offs[q]];
      const uint32_t br = v > hi;
      b |= br << q;
      d |= (uint32_t(lo > v) & (br ^ 1u)) << q;
    }
    pass[i] = uint8_t(has_arc9(b) | has_arc9(d));
  }
}

// The same on bytes, brighter v > min(c + k, 255) and darker v < max(c - k, 0) (the
// vectoriser leaves this one scalar: there is no gather of single bytes).
void ring_bytes(const uint8_t* __restrict row, const int32_t* __restrict offs, const uint32_t* __restrict js,
                size_t n, int k, uint8_t* __restrict pass) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* c = row + js[i];
    const int hi = std::min(int(c[0]) + k, 255), lo = std::max(int(c[0]) - k, 0);
    uint32_t b = 0, d = 0;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const int v = c[offs[q]];
      const uint32_t br = v > hi;
      b |= br << q;
      d |= (uint32_t(v < lo) & (br ^ 1u)) << q;
    }
    pass[i] = uint8_t(has_arc9(b) | has_arc9(d));
  }
}

// Harris over the 7 x 7 window with plain differences, at the eight pixels c[0..7] of one row
// at once: each lane sums its own terms in the order a single pixel would (dv, then du), so
// every lane's float is that pixel's response. Candidates come in clusters along edges, so a
// block costs about what one pixel did. On bytes every sum is a whole number below 2^24, as
// the float sums of the same terms are, so both give the same floats.
using imaging::detail::F8;
using imaging::detail::I8;

[[gnu::always_inline]] inline void harris_lanes(const F8& fxx, const F8& fyy, const F8& fxy, float* out) {
  const F8 tr = fxx + fyy;
  const F8 resp = fxx * fyy - fxy * fxy - 0.04f * tr * tr;
  for (int j = 0; j < 8; ++j) out[j] = std::max(resp[j], 0.f);
}

// The window's sums of gradient products for the eight lanes; `at(p, v)` loads eight
// neighbours into v.
template <class V, class T, class Load>
[[gnu::always_inline]] inline void window_sums(const T* c, ptrdiff_t sw, Load at, V& sxx, V& syy, V& sxy) {
  for (int dv = -3; dv <= 3; ++dv) {
    const T* row = c + dv * sw;
    for (int du = -3; du <= 3; ++du) {
      V r1, l1, d1, u1;
      at(row + du + 1, r1), at(row + du - 1, l1), at(row + du + sw, d1), at(row + du - sw, u1);
      const V gx = r1 - l1, gy = d1 - u1;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
}

ZORQ_VECTOR_LOOP void harris_block(const uint8_t* c, ptrdiff_t sw, float* out) {
  I8 sxx = {}, syy = {}, sxy = {};
  const auto at = [](const uint8_t* p, I8& v) {
    F8 f;
    imaging::detail::load8_u8(f, p);
    v = __builtin_convertvector(f, I8);
  };
  window_sums(c, sw, at, sxx, syy, sxy);
  harris_lanes(__builtin_convertvector(sxx, F8), __builtin_convertvector(syy, F8), __builtin_convertvector(sxy, F8),
               out);
}

ZORQ_VECTOR_LOOP void harris_block(const float* c, ptrdiff_t sw, float* out) {
  F8 sxx = {}, syy = {}, sxy = {};
  const auto at = [](const float* p, F8& v) { imaging::detail::load8(v, p); };
  window_sums(c, sw, at, sxx, syy, sxy);
  harris_lanes(sxx, syy, sxy, out);
}

// Candidates with their responses, raster order, in the chunks' lists of `parts`.
// ring(row, offs, js, n, pass) is the full ring test at the screened pixels row + js[i].
template <class T, class Screen, class Ring>
void candidates(const T* P, size_t w, size_t h, Screen screen, Ring ring, std::vector<std::vector<Corner>>& parts) {
  const ptrdiff_t sw = ptrdiff_t(w);
  int32_t offs[16];
  for (int k = 0; k < 16; ++k) offs[k] = int32_t(kCircle[k][1] * sw + kCircle[k][0]);
  const size_t rows = h - 2 * kBorder, cols = w - 2 * kBorder;
  const size_t chunk = rows_per_chunk(w, 16384);
  parts.resize(chunk_count(rows, chunk));
  parallel_chunks(rows, chunk, [&](size_t part, size_t begin, size_t end) {
    std::vector<Corner>& mine = parts[part];
    mine.clear();
    std::vector<uint8_t> flags(cols + 8, 0);
    std::vector<uint32_t> js, xs;
    std::vector<uint8_t> pass(cols);
    for (size_t r = begin; r < end; ++r) {
      const size_t y = r + kBorder;
      const T* row = P + y * w + kBorder;
      screen(row, sw, cols, flags.data());
      js.clear();
      for (size_t i = 0; i < cols; i += 8) {
        uint64_t word;
        std::memcpy(&word, flags.data() + i, 8);
        while (word != 0) {  // flags are 0 or 1: one set bit per flagged byte
          js.push_back(uint32_t(i + size_t(std::countr_zero(word)) / 8));
          word &= word - 1;
        }
      }
      ring(row, offs, js.data(), js.size(), pass.data());
      xs.clear();
      for (size_t i = 0; i < js.size(); ++i)
        if (pass[i]) xs.push_back(js[i]);
      // Blocks of eight from each candidate not yet covered; the block's window stays inside
      // the plane, as the border is wider than its 11 columns past the candidate.
      float resp[8];
      for (size_t q = 0; q < xs.size();) {
        const uint32_t x0 = xs[q];
        harris_block(row + x0, sw, resp);
        for (; q < xs.size() && xs[q] < x0 + 8; ++q)
          mine.push_back({xs[q] + uint32_t(kBorder), uint32_t(y), resp[xs[q] - x0]});
      }
    }
  });
}

// Responses of a row's candidates [next, end) at x - 1, x, x + 1 (0 where there is none);
// `next` moves along as x grows.
void three(const Corner*& next, const Corner* end, uint32_t x, float r[3]) {
  while (next < end && next->x + 1 < x) ++next;
  r[0] = r[1] = r[2] = 0.f;
  for (const Corner* q = next; q < end && q->x <= x + 1; ++q) r[q->x + 1 - x] = q->response;
}

}  // namespace

std::vector<Corner> level_corners(const LevelView& lv, float t, CornerScratch& scratch) {
  std::vector<Corner> survivors;
  const size_t w = lv.w, h = lv.h;
  if (w <= size_t(2 * kBorder) || h <= size_t(2 * kBorder)) return survivors;

  auto& parts = scratch.parts;
  const std::optional<uint8_t> k = lv.bytes ? byte_contrast(t) : std::nullopt;
  if (k) {
    auto ring = [k](const uint8_t* row, const int32_t* offs, const uint32_t* js, size_t n, uint8_t* pass) {
      ring_bytes(row, offs, js, n, int(*k), pass);
    };
    candidates(
        lv.bytes, w, h,
        [k](const uint8_t* row, ptrdiff_t sw, size_t n, uint8_t* f) { screen_bytes(row, sw, n, *k, f); }, ring, parts);
  } else {
    std::vector<float> own;
    const float* P = lv.floats;
    if (!P) {  // a contrast without a byte form: test the first level as floats
      own.assign(lv.bytes, lv.bytes + w * h);
      P = own.data();
    }
    candidates(
        P, w, h, [t](const float* row, ptrdiff_t sw, size_t n, uint8_t* f) { screen_floats(row, sw, n, t, f); },
        [t](const float* row, const int32_t* offs, const uint32_t* js, size_t n, uint8_t* pass) {
          ring_floats(row, offs, js, n, t, pass);
        },
        parts);
  }

  // The response plane is zero but at candidates, so it stays sparse: each row's candidates
  // in order, walked beside the rows above and below.
  auto& rows = scratch.rows;
  rows.assign(h + 1, {nullptr, nullptr});
  for (const auto& part : parts)
    for (const Corner& c : part) {
      auto& span = rows[c.y];
      if (!span.first) span.first = &c;
      span.second = &c + 1;
    }
  for (size_t y = kBorder; y + kBorder < h; ++y) {
    const Corner *first = rows[y].first, *last = rows[y].second;
    const Corner *above = rows[y - 1].first, *above_end = rows[y - 1].second;
    const Corner *below = rows[y + 1].first, *below_end = rows[y + 1].second;
    for (const Corner* c = first; c < last; ++c) {
      const float v = c->response;
      if (!(v > 0.f)) continue;
      const float left = c > first && c[-1].x + 1 == c->x ? c[-1].response : 0.f;
      const float right = c + 1 < last && c[1].x == c->x + 1 ? c[1].response : 0.f;
      if (!(v > left && v >= right)) continue;
      float up[3], down[3];
      three(above, above_end, c->x, up);
      if (!(v > up[0] && v > up[1] && v > up[2])) continue;
      three(below, below_end, c->x, down);
      if (!(v >= down[0] && v >= down[1] && v >= down[2])) continue;
      survivors.push_back(*c);
    }
  }
  std::stable_sort(survivors.begin(), survivors.end(),
                   [](const Corner& a, const Corner& b) { return total_key(a.response) > total_key(b.response); });
  return survivors;
}

}  // namespace zorq::geometry::detail
