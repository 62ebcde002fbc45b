#include "imaging/template_match.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/row_kernels.h"

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_NCC_VNNI 1
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_NCC_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_NCC_KERNEL
#endif

namespace zorq::imaging {
namespace {

// Windows at least this wide are scored a placement row at a time, each template pixel
// multiplied into the whole row (long vector loops); narrower ones one placement at a
// time along the template's rows. Both sum whole numbers, so they agree exactly.
constexpr size_t kWideWindow = 16;
constexpr size_t kMinPlacementsPerTask = 64;
// Products of one template row, and column sums of pixels and squares, are summed in
// 32 bits: 66051 * 255 * 255 still fits.
constexpr size_t kMaxSide = 66051;
// A template is halved for a coarser level while both its sides are at least this long.
constexpr size_t kMinHalvedSide = 16;

// The template's part of the score, once per call. Sums of pixels and products are whole
// numbers and kept exact; only the final score formula rounds.
struct Centred {
  size_t w = 0, h = 0;
  double n = 0.0;
  double mean = 0.0;
  double norm = 0.0;  // sqrt of the sum of (T - mean)^2
};

Centred centre_template(const Gray& t) {
  Centred c;
  c.w = t.width;
  c.h = t.height;
  const size_t n = t.width * t.height;
  c.n = double(n);
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += t.pixels[i];
  c.mean = double(sum) / c.n;
  double sq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(t.pixels[i]) - c.mean;
    sq += d * d;
  }
  c.norm = std::sqrt(sq);
  return c;
}

float score_of(const Centred& c, uint64_t s1, uint64_t s2, uint64_t dot) {
  // sum I * (T - mean) = sum I * T - mean * sum I
  const double corr = double(dot) - c.mean * double(s1);
  const double fs1 = double(s1);
  const double spread = std::max(double(s2) - fs1 * fs1 / c.n, 0.0);
  if (!(spread > 1e-9 && c.norm > 1e-9)) return 0.f;
  return float(corr / (std::sqrt(spread) * c.norm));
}

ZORQ_NCC_KERNEL uint32_t dot_u8(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += uint32_t(a[i]) * uint32_t(b[i]);
  return s;
}

ZORQ_NCC_KERNEL void sums_u8(const uint8_t* __restrict a, size_t n, uint32_t& s1, uint32_t& s2) {
  uint32_t p = 0, q = 0;
  for (size_t i = 0; i < n; ++i) {
    p += a[i];
    q += uint32_t(a[i]) * a[i];
  }
  s1 = p;
  s2 = q;
}

// acc[x] += v * row[x] for x < n.
ZORQ_NCC_KERNEL void scaled_add(uint32_t* __restrict acc, const uint8_t* __restrict row, uint32_t v, size_t n) {
  for (size_t x = 0; x < n; ++x) acc[x] += v * uint32_t(row[x]);
}

ZORQ_NCC_KERNEL void widen_add(uint64_t* __restrict acc, const uint32_t* __restrict part, size_t n) {
  for (size_t x = 0; x < n; ++x) acc[x] += part[x];
}

ZORQ_NCC_KERNEL void column_add(uint32_t* __restrict s1, uint32_t* __restrict s2, const uint8_t* __restrict row,
                                size_t n) {
  for (size_t x = 0; x < n; ++x) {
    s1[x] += row[x];
    s2[x] += uint32_t(row[x]) * row[x];
  }
}

ZORQ_NCC_KERNEL void column_take(uint32_t* __restrict s1, uint32_t* __restrict s2, const uint8_t* __restrict row,
                                 size_t n) {
  for (size_t x = 0; x < n; ++x) {
    s1[x] -= row[x];
    s2[x] -= uint32_t(row[x]) * row[x];
  }
}

// Scores of placements x0 .. x0 + n - 1 of row y from the column sums over the rows they
// cover, slid along the row; dot(k, s1) is placement k's product with the template, s1 its
// pixel sum.
template <class Dot>
void slide_scores(const Centred& c, const std::vector<uint32_t>& col1, const std::vector<uint32_t>& col2, size_t x0,
                  size_t n, size_t y, TemplateMatch* out, Dot dot) {
  uint64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < c.w; ++i) {
    s1 += col1[i];
    s2 += col2[i];
  }
  for (size_t k = 0; k < n; ++k) {
    out[k] = {x0 + k, y, score_of(c, s1, s2, dot(k, s1))};
    if (k + 1 < n) {
      s1 += uint64_t(col1[k + c.w]) - col1[k];
      s2 += uint64_t(col2[k + c.w]) - col2[k];
    }
  }
}

// Products of the template with 16 placements side by side at once, four template pixels
// into each lane per instruction (unsigned picture bytes times signed bytes). The template
// goes in less 128, as signed bytes; the sum of the window's pixels times 128 gives the
// products back. Whole numbers throughout, so the result is the plain loops' exactly.
#ifdef ZORQ_NCC_VNNI
#define ZORQ_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni,avx512vbmi")))

bool vnni_on() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni") &&
           __builtin_cpu_supports("avx512vbmi");
  }();
  return has && kernels::avx512_enabled();
}

// The lane sums of 16 x 128 products stay inside 32 bits up to this many template pixels.
constexpr size_t kVnniMaxPixels = 65536;

// The template less 128 in words of four signed bytes, each row padded with zeros to whole words.
struct PackedTemplate {
  size_t words_per_row = 0;
  std::vector<int32_t> words;
};

PackedTemplate pack_template(const Gray& t) {
  PackedTemplate p;
  p.words_per_row = (t.width + 3) / 4;
  p.words.assign(p.words_per_row * t.height, 0);
  for (size_t j = 0; j < t.height; ++j)
    for (size_t i = 0; i < t.width; ++i) {
      const int8_t v = int8_t(int(t.pixels[j * t.width + i]) - 128);
      reinterpret_cast<uint8_t*>(p.words.data() + j * p.words_per_row)[i] = uint8_t(v);
    }
  return p;
}

// dot[k] = sum over the template of (T - 128) * I at placement (x + k, y), k < n. Only the
// window's own pixels are read.
ZORQ_VNNI_TARGET void shifted_dots(const Gray& pic, const PackedTemplate& t, size_t tw, size_t th, size_t x, size_t y,
                                   size_t n, int32_t* dot) {
  // Lane l takes the picture bytes l .. l + 3 of the loaded run.
  alignas(64) uint8_t order[64];
  for (int l = 0; l < 16; ++l)
    for (int b = 0; b < 4; ++b) order[4 * l + b] = uint8_t(l + b);
  const __m512i idx = _mm512_load_si512(order);
  const size_t words = t.words_per_row, last_taps = tw - 4 * (words - 1);
  for (size_t k = 0; k < n; k += 16) {
    const size_t lanes = std::min<size_t>(16, n - k);
    const __mmask64 full = (uint64_t(1) << (lanes + 3)) - 1, last = (uint64_t(1) << (lanes - 1 + last_taps)) - 1;
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    for (size_t j = 0; j < th; ++j) {
      const uint8_t* row = pic.pixels.data() + (y + j) * pic.width + x + k;
      const int32_t* tr = t.words.data() + j * words;
      for (size_t q = 0; q < words; ++q) {
        const __m512i run = _mm512_maskz_loadu_epi8(q + 1 < words ? full : last, row + 4 * q);
        const __m512i a = _mm512_maskz_permutexvar_epi8(~__mmask64(0), idx, run);  // no undefined source
        acc[q & 3] = _mm512_dpbusd_epi32(acc[q & 3], a, _mm512_set1_epi32(tr[q]));
      }
    }
    const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(acc[0], acc[1]), _mm512_add_epi32(acc[2], acc[3]));
    _mm512_mask_storeu_epi32(dot + k, __mmask16((1u << lanes) - 1), sum);
  }
}

// Placements x0..x1 of placement row y, written to out[0..]: the products as above, the
// window sums from column sums slid along the row.
void score_row_vnni(const Gray& pic, const PackedTemplate& t, const Centred& c, size_t x0, size_t x1, size_t y,
                    TemplateMatch* out, std::vector<int32_t>& dot, std::vector<uint32_t>& col1,
                    std::vector<uint32_t>& col2) {
  const size_t n = x1 - x0 + 1, span = n + c.w - 1;
  dot.resize(n);
  shifted_dots(pic, t, c.w, c.h, x0, y, n, dot.data());
  col1.assign(span, 0);
  col2.assign(span, 0);
  for (size_t j = 0; j < c.h; ++j)
    column_add(col1.data(), col2.data(), pic.pixels.data() + (y + j) * pic.width + x0, span);
  slide_scores(c, col1, col2, x0, n, y, out,
               [&](size_t k, uint64_t s1) { return uint64_t(int64_t(dot[k]) + 128 * int64_t(s1)); });
}
#endif

// The window's sum, sum of squares and product with the template at one placement.
struct WindowSums {
  uint64_t s1 = 0, s2 = 0, dot = 0;
};

WindowSums window_sums(const Gray& pic, const Gray& t, const Centred& c, size_t x, size_t y) {
  WindowSums s;
  for (size_t j = 0; j < c.h; ++j) {
    const uint8_t* row = pic.pixels.data() + (y + j) * pic.width + x;
    uint32_t a, b;
    sums_u8(row, c.w, a, b);
    s.s1 += a;
    s.s2 += b;
    s.dot += dot_u8(row, t.pixels.data() + j * c.w, c.w);
  }
  return s;
}

// One placement, directly.
TemplateMatch score_one(const Gray& pic, const Gray& t, const Centred& c, size_t x, size_t y) {
  const WindowSums s = window_sums(pic, t, c, x, y);
  return {x, y, score_of(c, s.s1, s.s2, s.dot)};
}

// Placements x0..x1 of placement row y, written to out[0..]. Per-template-row products
// stay below 2^32 for rows up to 66051 pixels; they are widened before summing rows.
void score_row(const Gray& pic, const Gray& t, const Centred& c, size_t x0, size_t x1, size_t y, TemplateMatch* out,
               std::vector<uint32_t>& part, std::vector<uint64_t>& dot, std::vector<uint32_t>& col1,
               std::vector<uint32_t>& col2) {
  const size_t n = x1 - x0 + 1, span = n + c.w - 1;
  part.assign(n, 0);
  dot.assign(n, 0);
  col1.assign(span, 0);
  col2.assign(span, 0);
  for (size_t j = 0; j < c.h; ++j) {
    const uint8_t* row = pic.pixels.data() + (y + j) * pic.width + x0;
    std::fill(part.begin(), part.end(), 0u);
    const uint8_t* trow = t.pixels.data() + j * c.w;
    for (size_t i = 0; i < c.w; ++i) scaled_add(part.data(), row + i, trow[i], n);
    widen_add(dot.data(), part.data(), n);
    // Column sums of pixels and squares stay below 2^32 for templates up to 66051 rows.
    column_add(col1.data(), col2.data(), row, span);
  }
  slide_scores(c, col1, col2, x0, n, y, out, [&](size_t k, uint64_t) { return dot[k]; });
}

// What a template brings to every score, made once per template and level.
struct Prepared {
  const Gray* templ = nullptr;
  Centred c;
#ifdef ZORQ_NCC_VNNI
  bool vnni = false;
  PackedTemplate packed;
#endif
};

Prepared prepare(const Gray& t) {
  Prepared p;
  p.templ = &t;
  p.c = centre_template(t);
#ifdef ZORQ_NCC_VNNI
  p.vnni = t.width * t.height <= kVnniMaxPixels && vnni_on();
  if (p.vnni) p.packed = pack_template(t);
#endif
  return p;
}

// ncc_scores of a window known to fit; `stop` is asked for every row.
std::vector<TemplateMatch> scores_of(const Gray& picture, const Prepared& pt, size_t x0, size_t x1, size_t y0,
                                     size_t y1, const StopCheck& stop = {}) {
  const Gray& templ = *pt.templ;
  const Centred& c = pt.c;
  const size_t n = x1 - x0 + 1, rows = y1 - y0 + 1;
  std::vector<TemplateMatch> out(n * rows);
  const size_t per = std::max<size_t>(1, (kMinPlacementsPerTask + n - 1) / n);
#ifdef ZORQ_NCC_VNNI
  if (pt.vnni) {
    parallel_for(rows, per, [&](size_t b, size_t e) {
      std::vector<int32_t> dot;
      std::vector<uint32_t> col1, col2;
      for (size_t r = b; r < e; ++r) {
        stop.check();
        score_row_vnni(picture, pt.packed, c, x0, x1, y0 + r, out.data() + r * n, dot, col1, col2);
      }
    });
    return out;
  }
#endif
  if (n >= kWideWindow) {
    parallel_for(rows, per, [&](size_t b, size_t e) {
      std::vector<uint32_t> part, col1, col2;
      std::vector<uint64_t> dot;
      for (size_t r = b; r < e; ++r) {
        stop.check();
        score_row(picture, templ, c, x0, x1, y0 + r, out.data() + r * n, part, dot, col1, col2);
      }
    });
  } else {
    parallel_for(rows, per, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        stop.check();
        for (size_t k = 0; k < n; ++k) out[r * n + k] = score_one(picture, templ, c, x0 + k, y0 + r);
      }
    });
  }
  return out;
}


bool higher(float a, float b) { return std::strong_order(a, b) > 0; }

// The best placement of a window: the highest score, the first in raster order among equal
// scores.
TemplateMatch best_in_window(const Gray& p, const Prepared& t, size_t x0, size_t x1, size_t y0, size_t y1) {
  const auto scores = scores_of(p, t, x0, x1, y0, y1);
  TemplateMatch best = scores.front();
  for (const TemplateMatch& s : scores)
    if (s.score > best.score) best = s;
  return best;
}

// Coarse levels blur away the detail that tells neighbouring placements apart, so a winner
// can end a few pixels beside its peak. Full-resolution windows of +-4 placements follow the
// scores uphill until the best lies inside the window (or at the picture's limit).
constexpr size_t kFinalReach = 4;
constexpr int kFinalRounds = 8;

TemplateMatch climb_at_full_size(const Gray& picture, const Prepared& templ, TemplateMatch m) {
  const size_t lx = picture.width - templ.templ->width, ly = picture.height - templ.templ->height;
  for (int round = 0; round < kFinalRounds; ++round) {
    const size_t x0 = m.x >= kFinalReach ? m.x - kFinalReach : 0, x1 = std::min(m.x + kFinalReach, lx);
    const size_t y0 = m.y >= kFinalReach ? m.y - kFinalReach : 0, y1 = std::min(m.y + kFinalReach, ly);
    const TemplateMatch best = best_in_window(picture, templ, x0, x1, y0, y1);
    const bool moved = best.x != m.x || best.y != m.y;
    const bool on_edge =
        (best.x == x0 && x0 > 0) || (best.x == x1 && x1 < lx) || (best.y == y0 && y0 > 0) || (best.y == y1 && y1 < ly);
    m = best;
    if (!moved || !on_edge) break;
  }
  return m;
}

// Seeds followed down the pyramid: 8 per wanted match, and never fewer than this. They set
// the score that the bounds below must beat; whatever they miss, the bounds find.
constexpr size_t kMinSeeds = 8;
// The bounds hold for placements on a level's grid, but for the rounding of the halved
// planes; this much is allowed for that.
constexpr float kBoundSlack = 0.02f;
// A placement between grid points has its own bound checked when a neighbouring point's bound
// comes this near the bar.
constexpr float kNearMargin = 0.15f;
// On the finest level such a placement is scored outright, which costs less than checking it,
// when a neighbouring point's bound comes this near: a flat template in noise can score a
// little above the bounds of all four.
constexpr float kFinestNearMargin = 0.03f;

// The spread (sum of squared deviations from the mean) of each w x h window of `g` whose
// corner is (min(i << shift, lx), min(j << shift, ly)), for i <= nx and j <= ny, row by row.
// Column sums slide down the picture, each row added and taken once per band of rows.
std::vector<float> window_spreads(const Gray& g, size_t w, size_t h, unsigned shift, size_t nx, size_t ny) {
  const size_t lx = g.width - w, ly = g.height - h, cols = nx + 1;
  const size_t span = std::min(nx << shift, lx) + w;
  const double n = double(w * h);
  std::vector<float> out(cols * (ny + 1));
  parallel_for(ny + 1, std::max<size_t>(4, (2 * h) >> shift), [&](size_t j0, size_t j1) {
    std::vector<uint32_t> c1(span), c2(span);
    std::vector<uint64_t> p1(span + 1), p2(span + 1);
    size_t first = 0, end = 0;  // the rows [first, end) are in the column sums
    for (size_t j = j0; j < j1; ++j) {
      const size_t y = std::min(j << shift, ly);
      if (j == j0 || y >= end) {
        std::fill(c1.begin(), c1.end(), 0u);
        std::fill(c2.begin(), c2.end(), 0u);
        first = end = y;
      }
      for (; first < y; ++first) column_take(c1.data(), c2.data(), g.pixels.data() + first * g.width, span);
      for (; end < y + h; ++end) column_add(c1.data(), c2.data(), g.pixels.data() + end * g.width, span);
      for (size_t x = 0; x < span; ++x) {
        p1[x + 1] = p1[x] + c1[x];
        p2[x + 1] = p2[x] + c2[x];
      }
      for (size_t i = 0; i < cols; ++i) {
        const size_t x = std::min(i << shift, lx);
        const double s1 = double(p1[x + w] - p1[x]), s2 = double(p2[x + w] - p2[x]);
        out[j * cols + i] = float(std::max(0.0, s2 - s1 * s1 / n));
      }
    }
  });
  return out;
}

// How much of a full-size spread its level-k block means keep, as a ratio of norms.
double kept_share(double full, double coarse, size_t k) {
  return full > 0 ? std::min(1.0, std::sqrt(double(size_t(1) << (2 * k)) * coarse / full)) : 1.0;
}

// The most a full-size placement can score whose level-k copy scores `score`: picture and
// template split into their block means, which correlate as the level says, and the rest,
// which at best correlate fully.
float score_bound(float score, double picture_share, double templ_share) {
  const double rest = std::sqrt(std::max(0.0, 1 - picture_share * picture_share)) *
                      std::sqrt(std::max(0.0, 1 - templ_share * templ_share));
  return float(std::max(0.f, score) * picture_share * templ_share + rest);
}

using Level = std::pair<const Gray*, const Gray*>;

// Moves every candidate down the pyramid: on each finer level to the best placement of a
// 5 x 5 window around its doubled position. Candidates that met at one placement then climb
// once at full size. `stop` is asked for every candidate moved.
void refine(const std::vector<Level>& levels, const std::vector<Prepared>& prepared,
            std::vector<TemplateMatch>& cands, const StopCheck& stop) {
  const size_t top = levels.size() - 1;
  for (size_t k = top; k-- > 0;) {
    const auto [p, t] = levels[k];
    const size_t lx = p->width - t->width, ly = p->height - t->height;
    parallel_for(cands.size(), 1, [&](size_t b, size_t e) {
      SerialLoops serial;  // the window is small: score it on this task's thread
      for (size_t i = b; i < e; ++i) {
        stop.check();
        TemplateMatch& m = cands[i];
        const size_t cx = std::min<size_t>(2 * m.x, lx), cy = std::min<size_t>(2 * m.y, ly);
        m = best_in_window(*p, prepared[k], cx >= 2 ? cx - 2 : 0, std::min(cx + 2, lx), cy >= 2 ? cy - 2 : 0,
                           std::min(cy + 2, ly));
      }
    });
  }
  if (top == 0) return;
  std::vector<size_t> first_at(cands.size());
  std::vector<size_t> climbers;
  std::unordered_map<uint64_t, size_t> seen;
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto [it, fresh] = seen.try_emplace((cands[i].y << 32) | cands[i].x, i);
    first_at[i] = it->second;
    if (fresh) climbers.push_back(i);
  }
  const Gray& picture = *levels[0].first;
  parallel_for(climbers.size(), 1, [&](size_t b, size_t e) {
    SerialLoops serial;
    for (size_t k = b; k < e; ++k) {
      stop.check();
      cands[climbers[k]] = climb_at_full_size(picture, prepared[0], cands[climbers[k]]);
    }
  });
  for (size_t i = 0; i < cands.size(); ++i) cands[i] = cands[first_at[i]];
}

// Best first, the first in raster order among equal scores; then at most `want` places, each
// dropped that lies closer than half the template to a better one in x and in y at once.
std::vector<TemplateMatch> keep_apart(std::vector<TemplateMatch> found, size_t want, size_t tw, size_t th) {
  std::sort(found.begin(), found.end(), [](const TemplateMatch& a, const TemplateMatch& b) {
    if (a.score != b.score) return higher(a.score, b.score);
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  // Kept matches are filed by cell of hx x hy placements: any kept match close enough to
  // drop a candidate lies in one of the 3 x 3 cells around the candidate's cell.
  std::vector<TemplateMatch> kept;
  const uint64_t hx = tw / 2, hy = th / 2;
  std::unordered_map<uint64_t, std::vector<size_t>> cells;
  auto cell_key = [](uint64_t cx, uint64_t cy) { return (cx << 32) | cy; };
  for (size_t f = 0; f < found.size() && kept.size() < want; ++f) {
    const TemplateMatch& m = found[f];
    if (f > 0 && m.x == found[f - 1].x && m.y == found[f - 1].y) continue;  // one place, found twice
    bool overlaps = false;
    if (hx > 0 && hy > 0) {
      const uint64_t cx = m.x / hx, cy = m.y / hy;
      for (uint64_t ky = cy == 0 ? 0 : cy - 1; ky <= cy + 1 && !overlaps; ++ky)
        for (uint64_t kx = cx == 0 ? 0 : cx - 1; kx <= cx + 1 && !overlaps; ++kx) {
          const auto it = cells.find(cell_key(kx, ky));
          if (it == cells.end()) continue;
          for (size_t i : it->second) {
            const TemplateMatch& k = kept[i];
            const uint64_t dx = m.x > k.x ? m.x - k.x : k.x - m.x, dy = m.y > k.y ? m.y - k.y : k.y - m.y;
            if (dx < hx && dy < hy) {
              overlaps = true;
              break;
            }
          }
        }
      if (!overlaps) cells[cell_key(cx, cy)].push_back(kept.size());
    }
    if (!overlaps) kept.push_back(m);
  }
  return kept;
}

// Marks of a level's placements for the level below: the bound reaches the bar (kOpen), or
// comes near it (kNear: within kNearMargin, or kFinestNearMargin above the finest level).
constexpr uint8_t kOpen = 1, kNear = 2;
// What a placement of the level below does: nothing, follow, or first check its own bound on
// the level above, halved from its own offset (kCheck).
constexpr uint8_t kFollow = 1, kCheck = 2;

// A placement on a grid point of the level above (a gx x gy grid) follows it when it is
// open. A placement between two or four points is covered by none of their bounds: a sharp
// edge across the blocks can score far above them all. With `check`, it has its own bound
// checked when one of them is near (past the last point, where no shifted copy fits, it
// follows at once); without, it follows when one of them is near.
std::vector<uint8_t> followed_below(const std::vector<uint8_t>& marks, size_t gx, size_t gy, size_t kx, size_t ky,
                                    bool check) {
  std::vector<uint8_t> out((kx + 1) * (ky + 1));
  parallel_for(ky + 1, 16, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* r0 = marks.data() + std::min(y / 2, gy) * (gx + 1);
      const uint8_t* r1 = y % 2 && y / 2 < gy ? r0 + (gx + 1) : r0;
      const bool grid_y = y % 2 == 0 && y / 2 <= gy, inside_y = y / 2 < gy || (y / 2 == gy && grid_y);
      uint8_t* o = out.data() + y * (kx + 1);
      for (size_t x = 0; x <= kx; ++x) {
        const size_t px = std::min(x / 2, gx), qx = x % 2 && x / 2 < gx ? px + 1 : px;
        const uint8_t around = r0[px] | r0[qx] | r1[px] | r1[qx];
        const bool grid_x = x % 2 == 0 && x / 2 <= gx, inside_x = x / 2 < gx || (x / 2 == gx && grid_x);
        if (grid_x && grid_y) o[x] = around & kOpen ? kFollow : 0;
        else if (around & kNear) o[x] = check && inside_x && inside_y ? kCheck : kFollow;
      }
    }
  });
  return out;
}

}  // namespace

std::vector<TemplateMatch> ncc_scores(const Gray& picture, const Gray& templ, size_t x0, size_t x1, size_t y0,
                                      size_t y1) {
  const size_t tw = templ.width, th = templ.height;
  if (tw == 0 || th == 0 || tw > picture.width || th > picture.height || x0 > x1 || y0 > y1 ||
      x1 > picture.width - tw || y1 > picture.height - th || picture.pixels.size() < picture.width * picture.height ||
      templ.pixels.size() < tw * th || tw > kMaxSide || th > kMaxSide)
    throw Bug(fmt::format("ncc_scores: window {}..={} x {}..={} does not fit a {}x{} template on a {}x{} picture", x0,
                          x1, y0, y1, tw, th, picture.width, picture.height));
  return scores_of(picture, prepare(templ), x0, x1, y0, y1);
}

std::vector<TemplateMatch> match_template(const Gray& picture, const Gray& templ, float min_score, size_t max,
                                          const StopCheck& stop) {
  const size_t tw = templ.width, th = templ.height;
  if (tw == 0 || th == 0 || tw > picture.width || th > picture.height) return {};
  if (tw > kMaxSide || th > kMaxSide)
    throw Error(fmt::format("a template of {}x{} pixels is too large to match (at most {} a side)", tw, th, kMaxSide));
  const size_t want = std::max<size_t>(max, 1);

  // Level 0 is the inputs themselves; each further level halves both planes.
  std::vector<TemplateLevel> halves;
  halves.reserve(4);
  std::vector<Level> levels{{&picture, &templ}};
  while (levels.size() < 5) {
    const auto [p, t] = levels.back();
    if (t->width < kMinHalvedSide || t->height < kMinHalvedSide) break;
    halves.push_back({half_gray(*p), half_gray(*t)});
    levels.push_back({&halves.back().picture, &halves.back().templ});
  }
  const size_t top = levels.size() - 1;
  std::vector<Prepared> prepared;
  for (const auto& level : levels) prepared.push_back(prepare(*level.second));

  // Exhaustive search on the coarsest level; its local maxima (ties allowed) are the seeds.
  const auto [cp, ct] = levels[top];
  const size_t mx = cp->width - ct->width, my = cp->height - ct->height;
  const std::vector<TemplateMatch> coarse = scores_of(*cp, prepared[top], 0, mx, 0, my, stop);
  const float floor = min_score - 0.25f;
  std::vector<TemplateMatch> seeds;
  for (size_t y = 0; y <= my; ++y)
    for (size_t x = 0; x <= mx; ++x) {
      const TemplateMatch& m = coarse[y * (mx + 1) + x];
      if (!(m.score >= floor)) continue;
      bool best = true;
      for (size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, my) && best; ++yy)
        for (size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, mx); ++xx)
          if (coarse[yy * (mx + 1) + xx].score > m.score) {
            best = false;
            break;
          }
      if (best) seeds.push_back(m);
    }
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const TemplateMatch& a, const TemplateMatch& b) { return higher(a.score, b.score); });
  const size_t cap = std::max(kMinSeeds, want > SIZE_MAX / 8 ? SIZE_MAX : want * 8);
  if (seeds.size() > cap) seeds.resize(cap);
  refine(levels, prepared, seeds, stop);
  std::vector<TemplateMatch> found;
  for (const TemplateMatch& m : seeds)
    if (m.score >= min_score) found.push_back(m);
  if (top == 0) return keep_apart(std::move(found), want, tw, th);

  // Where noise outweighs the template's own detail (sky, a wall, any flat patch) the coarse
  // levels rank places unlike the full size does, and the seeds may miss the best place. Every
  // placement whose bound still reaches what the seeds found is followed down, level by level,
  // and scored at full size.
  const std::vector<TemplateMatch> kept = keep_apart(found, want, tw, th);
  const float bar = std::max(kept.size() >= want ? kept[want - 1].score : -1.f, min_score) - kBoundSlack;
  const double templ_spread = window_spreads(templ, tw, th, 0, 0, 0)[0];
  const auto templ_share = [&](size_t k) {
    const Gray& t = *levels[k].second;
    return kept_share(templ_spread, window_spreads(t, t.width, t.height, 0, 0, 0)[0], k);
  };
  const auto mark = [&](float bound, size_t level) {
    const float near = level == 1 ? kFinestNearMargin : kNearMargin;
    return uint8_t((bound >= bar ? kOpen : 0) | (bound >= bar - near ? kNear : 0));
  };
  // Marks of the coarsest level; `full` holds the full-size spreads of a level's placements.
  std::vector<uint8_t> marks(coarse.size());
  std::vector<float> full = window_spreads(picture, tw, th, unsigned(top), mx, my);
  {
    const double share = templ_share(top);
    const std::vector<float> part = window_spreads(*cp, ct->width, ct->height, 0, mx, my);
    parallel_for(coarse.size(), 1024, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) marks[i] = mark(score_bound(coarse[i].score, kept_share(full[i], part[i], top), share), top);
    });
  }
  size_t gx = mx, gy = my;
  for (size_t k = top; k-- > 0;) {
    const auto [p, t] = levels[k];
    const size_t kx = p->width - t->width, ky = p->height - t->height;
    // On the coarser levels a placement between grid points is checked on copies of the level
    // above halved from its own offset, where its bound holds. On the finest, scoring it costs
    // less than checking it.
    std::vector<uint8_t> follow = followed_below(marks, gx, gy, kx, ky, k > 0);
    if (k > 0) full = window_spreads(picture, tw, th, unsigned(k), kx, ky);
    if (k > 0 && std::find(follow.begin(), follow.end(), kCheck) != follow.end()) {
      std::vector<Gray> shifted;
      for (const auto& [ox, oy] : {std::pair<size_t, size_t>{1, 0}, {0, 1}, {1, 1}}) {
        Gray g{std::vector<uint8_t>((p->width - ox) * (p->height - oy)), p->width - ox, p->height - oy};
        for (size_t y = 0; y < g.height; ++y)
          std::copy_n(p->pixels.data() + (y + oy) * p->width + ox, g.width, g.pixels.data() + y * g.width);
        shifted.push_back(half_gray(g));
      }
      const Gray& up = *levels[k + 1].second;
      const Centred c = centre_template(up);
      const double share = templ_share(k + 1);
      parallel_for(ky + 1, 1, [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
          stop.check();
          for (size_t x = 0; x <= kx; ++x) {
            uint8_t& f = follow[y * (kx + 1) + x];
            if (f != kCheck) continue;
            const Gray& g = shifted[(x % 2) + 2 * (y % 2) - 1];
            const size_t hx = x / 2, hy = y / 2;
            if (hx + up.width > g.width || hy + up.height > g.height) {
              f = kFollow;
              continue;
            }
            const WindowSums w = window_sums(g, up, c, hx, hy);
            const double part = std::max(0.0, double(w.s2) - double(w.s1) * double(w.s1) / c.n);
            const float bound =
                score_bound(score_of(c, w.s1, w.s2, w.dot), kept_share(full[y * (kx + 1) + x], part, k + 1), share);
            f = bound >= bar ? kFollow : 0;
          }
        }
      });
    }
    // Runs of followed placements along each row, scored together; on the finest level the
    // best of every stretch of half the template's width is a match to keep.
    std::vector<std::vector<TemplateMatch>> rows(ky + 1);
    const size_t stretch = std::max<size_t>(1, tw / 2);
    parallel_for(ky + 1, 1, [&](size_t b, size_t e) {
      SerialLoops serial;
      for (size_t y = b; y < e; ++y) {
        stop.check();
        const uint8_t* f = follow.data() + y * (kx + 1);
        for (size_t x = 0; x <= kx; ++x) {
          if (!f[x]) continue;
          size_t end = x;
          while (end < kx && f[end + 1]) ++end;
          std::vector<TemplateMatch> run = scores_of(*p, prepared[k], x, end, y, y);
          if (k > 0) {
            rows[y].insert(rows[y].end(), run.begin(), run.end());
          } else {
            for (size_t s = 0; s < run.size(); s += stretch) {
              TemplateMatch best = run[s];
              for (size_t i = s; i < std::min(run.size(), s + stretch); ++i)
                if (run[i].score > best.score) best = run[i];
              if (best.score >= min_score) rows[y].push_back(best);
            }
          }
          x = end;
        }
      }
    });
    std::vector<TemplateMatch> scored;
    for (const auto& r : rows) scored.insert(scored.end(), r.begin(), r.end());
    if (k == 0) {
      found.insert(found.end(), scored.begin(), scored.end());
      break;
    }
    const double share = templ_share(k);
    const std::vector<float> part = window_spreads(*p, t->width, t->height, 0, kx, ky);
    marks.assign((kx + 1) * (ky + 1), 0);
    parallel_for(scored.size(), 1024, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const size_t at = scored[i].y * (kx + 1) + scored[i].x;
        marks[at] = mark(score_bound(scored[i].score, kept_share(full[at], part[at], k), share), k);
      }
    });
    gx = kx;
    gy = ky;
  }
  return keep_apart(std::move(found), want, tw, th);
}

}  // namespace zorq::imaging
