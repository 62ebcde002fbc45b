#include "imaging/median_planes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "imaging/simd_clones.h"

namespace zorq::imaging::detail {

namespace {

// One window row (or column) of the clamped median window: a source index and how many
// window samples read it.
struct Tap {
  size_t index;
  uint64_t count;
};

// The distinct indices that offsets -r..r around `at` read on an axis of length n, clamped.
std::vector<Tap> clamped_taps(size_t at, size_t r, size_t n) {
  std::vector<Tap> taps;
  const size_t lo = at >= r ? at - r : 0, hi = std::min(n - 1, at + r);
  for (size_t i = lo; i <= hi; ++i) taps.push_back({i, 1});
  if (at < r) taps.front().count += r - at;
  if (at + r > n - 1) taps.back().count += at + r - (n - 1);
  return taps;
}

// One row of the median: a 256-level histogram slides along the row, and the median level
// m with the count of samples below it follows each step.
// Pixel (x, y) of the plane is pixels[(y * width + x) * step], and out[x * step] takes pixel x.
void median_row(const uint8_t* pixels, size_t step, size_t width, size_t y, size_t height, size_t r, uint8_t* out) {
  const std::vector<Tap> rows = clamped_taps(y, r, height);
  const uint64_t side = 2 * uint64_t(r) + 1;
  const uint64_t k = side * side / 2;
  std::array<uint64_t, 256> hist{};
  for (const Tap& c : clamped_taps(0, r, width))
    for (const Tap& row : rows) hist[pixels[(row.index * width + c.index) * step]] += c.count * row.count;
  size_t m = 0;
  uint64_t below = 0;
  while (below + hist[m] <= k) below += hist[m++];
  out[0] = uint8_t(m);
  const size_t l = width * step;
  for (size_t x = 1; x < width; ++x) {
    const size_t leave = x >= r + 1 ? x - r - 1 : 0, enter = std::min(x + r, width - 1);
    if (leave != enter) {
      for (const Tap& row : rows) {
        const uint8_t* p = pixels + row.index * l;
        const uint8_t a = p[leave * step], b = p[enter * step];
        hist[a] -= row.count;
        hist[b] += row.count;
        if (a < m) below -= row.count;
        if (b < m) below += row.count;
      }
      while (below > k) below -= hist[--m];
      while (below + hist[m] <= k) below += hist[m++];
    }
    out[x * step] = uint8_t(m);
  }
}

// From radius 5 on, every column keeps a histogram of its window rows, 256 levels in 16 groups
// of 16, as 16-bit counts; the window's histogram slides along the row by adding the column
// that enters and taking away the one that leaves. Only the group counts follow every step: a
// group's levels are brought up to date when the median falls in it, from where they were
// last or afresh, whichever adds fewer columns. A pixel then costs about the same at any
// radius; below 5 the row's 2r + 1 updates per step cost less. The window's counts must fit
// 16 bits.
constexpr size_t kMinColumnHistogramRadius = 5;
constexpr size_t kMaxColumnHistogramRadius = 127;

typedef uint16_t U16x16 __attribute__((vector_size(32)));

// Counts are kept as plain arrays, 16 to a group, and loaded into vectors where they add.
[[gnu::always_inline]] inline void add_counts(U16x16& sum, const uint16_t* counts, uint16_t times) {
  U16x16 v;
  std::memcpy(&v, counts, sizeof v);
  sum += v * times;
}
[[gnu::always_inline]] inline void slide_counts(U16x16& sum, const uint16_t* enter, const uint16_t* leave) {
  U16x16 a, b;
  std::memcpy(&a, enter, sizeof a);
  std::memcpy(&b, leave, sizeof b);
  sum += a - b;
}

// Output columns of one stripe: its column histograms (half a kilobyte each) stay in cache.
constexpr size_t kMedianStripe = 320;

// Rows [y0, y1) of the median of radius r of the plane whose pixel (x, y) is
// pixels[(y * width + x) * step]; out[(y * width + x) * step] takes it. The rows are done a
// stripe of columns at a time.
ZORQ_SIMD_CLONES void median_rows_by_columns(const uint8_t* pixels, size_t step, size_t width, size_t height,
                                             size_t r, size_t y0, size_t y1, uint8_t* out) {
  const size_t side = 2 * r + 1;
  const uint32_t k = uint32_t(side * side / 2);
  const size_t l = width * step;
  const size_t most = std::min(width, kMedianStripe + 2 * r);
  // Column x of the stripe's reach [h0, h1): its groups at coarse[(x - h0) * 16], its levels
  // at fine[(x - h0) * 256].
  std::vector<uint16_t> coarse(most * 16), fine(most * 256);
  U16x16 group[16];
  int64_t group_at[16];
  for (size_t s0 = 0; s0 < width; s0 += kMedianStripe) {
    const size_t s1 = std::min(width, s0 + kMedianStripe);
    const size_t h0 = s0 >= r ? s0 - r : 0, h1 = std::min(width, s1 + r);
    std::fill_n(coarse.begin(), (h1 - h0) * 16, uint16_t(0));
    std::fill_n(fine.begin(), (h1 - h0) * 256, uint16_t(0));
    auto column_add = [&](size_t y, uint16_t n) {
      const uint8_t* p = pixels + y * l;
      for (size_t x = h0; x < h1; ++x) {
        const uint8_t v = p[x * step];
        coarse[(x - h0) * 16 + (v >> 4)] += n;
        fine[(x - h0) * 256 + v] += n;
      }
    };
    for (const Tap& row : clamped_taps(y0, r, height)) column_add(row.index, uint16_t(row.count));
    // The histogram of the window's column x, edge columns repeated.
    const auto column = [&](int64_t x) { return size_t(std::clamp<int64_t>(x, 0, int64_t(width) - 1)) - h0; };
    const auto groups_of = [&](int64_t x) { return &coarse[column(x) * 16]; };
    const auto levels_of = [&](int64_t x, size_t g) { return &fine[column(x) * 256 + g * 16]; };
    const int64_t ri = int64_t(r);
    for (size_t y = y0; y < y1; ++y) {
      if (y > y0) {
        const size_t leave = y - 1 >= r ? y - 1 - r : 0, enter = std::min(y + r, height - 1);
        if (leave != enter) {
          column_add(leave, uint16_t(-1));  // wraps: one taken away
          column_add(enter, 1);
        }
      }
      U16x16 levels = {};
      for (int64_t d = -ri; d <= ri; ++d) add_counts(levels, groups_of(int64_t(s0) + d), 1);
      for (int64_t& at : group_at) at = INT64_MIN;
      uint8_t* o = out + y * l;
      for (size_t x = s0; x < s1; ++x) {
        const int64_t at = int64_t(x);
        if (x > s0) slide_counts(levels, groups_of(at + ri), groups_of(at - ri - 1));
        uint32_t below = 0;
        size_t g = 0;
        while (below + levels[g] <= k) below += levels[g++];
        U16x16& f = group[g];
        if (group_at[g] == INT64_MIN || 2 * uint64_t(at - group_at[g]) > side) {
          f = U16x16{};
          for (int64_t d = -ri; d <= ri; ++d) add_counts(f, levels_of(at + d, g), 1);
        } else {
          for (int64_t t = group_at[g] + 1; t <= at; ++t)
            slide_counts(f, levels_of(t + ri, g), levels_of(t - ri - 1, g));
        }
        group_at[g] = at;
        size_t m = 0;
        while (below + f[m] <= k) below += f[m++];
        o[x * step] = uint8_t(g * 16 + m);
      }
    }
  }
}

// The 5 x 5 window takes a sorting network instead: Batcher's odd-even merge sort of the
// 25 samples padded to 32 with 255s, cut down to the comparators that decide the median's
// wire and touch no padding. Any exact selection gives the same median; this one is built
// at compile time and runs 32 pixels at a time in registers.
struct Comparator {
  uint8_t lo, hi;
};
struct Median25 {
  std::array<Comparator, 256> c{};
  size_t count = 0;
};

constexpr size_t kMedianWire = 12;

constexpr Median25 median25_network() {
  constexpr size_t samples = 25, n = 32;
  std::array<Comparator, 256> all{};
  size_t count = 0;
  for (size_t p = 1; p < n; p *= 2)
    for (size_t q = p; q >= 1; q /= 2)
      for (size_t j = q % p; j + q < n; j += 2 * q)
        for (size_t i = 0; i < std::min(q, n - j - q); ++i)
          // A comparator into a padding wire leaves both wires as they are: padding holds 255.
          if ((i + j) / (2 * p) == (i + j + q) / (2 * p) && i + j + q < samples)
            all[count++] = {uint8_t(i + j), uint8_t(i + j + q)};
  std::array<bool, n> needed{};
  needed[kMedianWire] = true;
  std::array<Comparator, 256> kept{};
  size_t m = 0;
  for (size_t c = count; c-- > 0;)
    if (needed[all[c].lo] || needed[all[c].hi]) {
      needed[all[c].lo] = needed[all[c].hi] = true;
      kept[m++] = all[c];
    }
  Median25 net;
  for (size_t i = 0; i < m; ++i) net.c[i] = kept[m - 1 - i];
  net.count = m;
  return net;
}

constexpr Median25 kMedian25 = median25_network();

// 32 bytes as one GCC vector type, lowered to whatever the build target has; passed by
// reference, since by-value passing differs between the baseline and the AVX2 clone.
typedef uint8_t U8x32 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void compare_swap(U8x32& a, U8x32& b) {
  const U8x32 less = a < b ? a : b, more = a < b ? b : a;
  a = less;
  b = more;
}

template <size_t... I>
[[gnu::always_inline]] inline void run_median25(U8x32* w, std::index_sequence<I...>) {
  (compare_swap(w[kMedian25.c[I].lo], w[kMedian25.c[I].hi]), ...);
}

// 32 output bytes from five padded rows: sample (i, j) of byte x is rows[j][x + i * ch].
ZORQ_SIMD_CLONES void median25_block(const uint8_t* const* rows, size_t ch, uint8_t* out) {
  U8x32 w[25];
  for (size_t j = 0; j < 5; ++j)
    for (size_t i = 0; i < 5; ++i) std::memcpy(&w[j * 5 + i], rows[j] + i * ch, sizeof(U8x32));
  run_median25(w, std::make_index_sequence<kMedian25.count>{});
  std::memcpy(out, &w[kMedianWire], sizeof(U8x32));
}

// Row `src` of `width` pixels of `ch` interleaved bytes, with r copies of its end pixels on
// both sides: the windows of the small medians then step `ch` bytes per column in place.
void padded_row(const uint8_t* src, size_t ch, size_t width, size_t r, uint8_t* dst) {
  for (size_t i = 0; i < r; ++i) {
    std::memcpy(dst + i * ch, src, ch);
    std::memcpy(dst + (r + width + i) * ch, src + (width - 1) * ch, ch);
  }
  std::memcpy(dst + r * ch, src, width * ch);
}

// 32 bytes a step; vectors go to the helpers by reference, since by-value passing differs
// between the baseline and the AVX2 clone.
[[gnu::always_inline]] inline void load32(U8x32& v, const uint8_t* p) { std::memcpy(&v, p, sizeof v); }
// a, b, c into ascending order.
[[gnu::always_inline]] inline void sort3(U8x32& a, U8x32& b, U8x32& c) {
  compare_swap(a, b);
  compare_swap(b, c);
  compare_swap(a, b);
}

// 32 columns of three rows into ascending order: the lows, middles and highs.
[[gnu::always_inline]] inline void sort_columns(const uint8_t* a8, const uint8_t* b8, const uint8_t* c8, uint8_t* lo,
                                                uint8_t* mid, uint8_t* hi) {
  U8x32 a, b, c;
  load32(a, a8), load32(b, b8), load32(c, c8);
  sort3(a, b, c);
  std::memcpy(lo, &a, sizeof a);
  std::memcpy(mid, &b, sizeof b);
  std::memcpy(hi, &c, sizeof c);
}

// Rows [y0, y1) of the 3 x 3 median of `ch` interleaved planes: each column's three
// samples are sorted once, straight from the source rows, and a pixel's median is the median
// of the largest low, the middle middle and the smallest high of its three columns. The
// sorted columns get one copy of the end pixels on both sides.
ZORQ_SIMD_CLONES void median3x3_rows(const uint8_t* pixels, size_t ch, size_t width, size_t height, size_t y0,
                                     size_t y1, uint8_t* out) {
  const size_t v = sizeof(U8x32), bytes = width * ch, n = (bytes + v - 1) / v * v, len = n + v + 2 * ch;
  std::vector<uint8_t> buf(3 * len + 3 * v, 0);
  uint8_t *lo = buf.data(), *mid = lo + len, *hi = mid + len, *tail = hi + len;
  const size_t whole = bytes / v * v;
  for (size_t y = y0; y < y1; ++y) {
    const uint8_t* pa = pixels + (y == 0 ? 0 : y - 1) * bytes;
    const uint8_t* pb = pixels + y * bytes;
    const uint8_t* pc = pixels + std::min(y + 1, height - 1) * bytes;
    for (size_t i = 0; i < whole; i += v) sort_columns(pa + i, pb + i, pc + i, lo + ch + i, mid + ch + i, hi + ch + i);
    if (whole < bytes) {  // the last part block, through a copy: the rows end there
      std::memcpy(tail, pa + whole, bytes - whole);
      std::memcpy(tail + v, pb + whole, bytes - whole);
      std::memcpy(tail + 2 * v, pc + whole, bytes - whole);
      sort_columns(tail, tail + v, tail + 2 * v, lo + ch + whole, mid + ch + whole, hi + ch + whole);
    }
    for (uint8_t* col : {lo, mid, hi}) {
      std::memcpy(col, col + ch, ch);
      std::memcpy(col + ch + bytes, col + bytes, ch);
    }
    uint8_t* o = out + y * bytes;
    // The row the next one sorts in first is asked for while this one computes: left to the
    // hardware, that sort waits on memory.
    const uint8_t* next = pixels + std::min(y + 2, height - 1) * bytes;
    for (size_t x = 0; x < n; x += v) {
      if (x % 64 == 0 && x < bytes) __builtin_prefetch(next + x);
      U8x32 l0, l1, l2, m0, m1, m2, h0, h1, h2;
      load32(l0, lo + x), load32(l1, lo + x + ch), load32(l2, lo + x + 2 * ch);
      load32(m0, mid + x), load32(m1, mid + x + ch), load32(m2, mid + x + 2 * ch);
      load32(h0, hi + x), load32(h1, hi + x + ch), load32(h2, hi + x + 2 * ch);
      sort3(l0, l1, l2);  // the largest low: l2
      sort3(m0, m1, m2);  // the middle middle: m1
      sort3(h0, h1, h2);  // the smallest high: h0
      sort3(l2, m1, h0);
      if (x + v <= bytes)
        std::memcpy(o + x, &m1, v);
      else
        std::memcpy(o + x, &m1, bytes - x);
    }
  }
}

// Rows [y0, y1) of the 5 x 5 median of `ch` interleaved planes through the network.
void median5x5_rows(const uint8_t* pixels, size_t ch, size_t width, size_t height, size_t y0, size_t y1,
                    uint8_t* out) {
  const size_t bytes = width * ch, pw = bytes + 4 * ch + sizeof(U8x32);  // room for a last whole block
  std::vector<uint8_t> padded(5 * pw, 0);
  uint8_t block[sizeof(U8x32)];
  for (size_t y = y0; y < y1; ++y) {
    const uint8_t* rows[5];
    for (size_t j = 0; j < 5; ++j) {
      const size_t sy = size_t(std::clamp<int64_t>(int64_t(y + j) - 2, 0, int64_t(height) - 1));
      padded_row(pixels + sy * bytes, ch, width, 2, padded.data() + j * pw);
    }
    for (size_t x0 = 0; x0 < bytes; x0 += sizeof(U8x32)) {
      for (size_t j = 0; j < 5; ++j) rows[j] = padded.data() + j * pw + x0;
      const size_t n = std::min(sizeof(U8x32), bytes - x0);
      median25_block(rows, ch, block);
      std::memcpy(out + y * bytes + x0, block, n);
    }
  }
}

}  // namespace

// The median of radius r of `channels` interleaved planes, each pixel `channels` bytes
// apart; rows run in parallel, every channel of a row in the same task.
void median_planes(const uint8_t* pixels, size_t channels, size_t width, size_t height, size_t r, uint8_t* out) {
  if (r == 0) {
    std::copy_n(pixels, width * height * channels, out);
    return;
  }
  // The small windows take bands of rows, so each band's scratch rows are set up once; so do
  // the column histograms, whose first row reads the whole window.
  const size_t band = std::max(rows_per_chunk(width * channels), (height + 63) / 64);
  const bool by_columns = r >= kMinColumnHistogramRadius && r <= kMaxColumnHistogramRadius;
  const size_t histogram_band = std::max({rows_per_chunk(width * channels), (height + 31) / 32, 2 * r + 1});
  parallel_for(height, r <= 2 ? band : by_columns ? histogram_band : 1, [&](size_t y0, size_t y1) {
    if (r == 1) {
      median3x3_rows(pixels, channels, width, height, y0, y1, out);
      return;
    }
    if (r == 2) {
      median5x5_rows(pixels, channels, width, height, y0, y1, out);
      return;
    }
    if (by_columns) {
      for (size_t c = 0; c < channels; ++c)
        median_rows_by_columns(pixels + c, channels, width, height, r, y0, y1, out + c);
      return;
    }
    for (size_t c = 0; c < channels; ++c)
      for (size_t y = y0; y < y1; ++y)
        median_row(pixels + c, channels, width, y, height, r, out + c + y * width * channels);
  });
}


}  // namespace zorq::imaging::detail
