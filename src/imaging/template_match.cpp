#include "imaging/template_match.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"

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

// One placement, directly.
TemplateMatch score_one(const Gray& pic, const Gray& t, const Centred& c, size_t x, size_t y) {
  uint64_t s1 = 0, s2 = 0, dot = 0;
  for (size_t j = 0; j < c.h; ++j) {
    const uint8_t* row = pic.pixels.data() + (y + j) * pic.width + x;
    uint32_t a, b;
    sums_u8(row, c.w, a, b);
    s1 += a;
    s2 += b;
    dot += dot_u8(row, t.pixels.data() + j * c.w, c.w);
  }
  return {x, y, score_of(c, s1, s2, dot)};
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
  uint64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < c.w; ++i) {
    s1 += col1[i];
    s2 += col2[i];
  }
  for (size_t k = 0; k < n; ++k) {
    out[k] = {x0 + k, y, score_of(c, s1, s2, dot[k])};
    if (k + 1 < n) {
      s1 += uint64_t(col1[k + c.w]) - col1[k];
      s2 += uint64_t(col2[k + c.w]) - col2[k];
    }
  }
}

bool higher(float a, float b) { return std::strong_order(a, b) > 0; }

// The best placement of a window: the highest score, the first in raster order among equal
// scores.
TemplateMatch best_in_window(const Gray& p, const Gray& t, size_t x0, size_t x1, size_t y0, size_t y1) {
  const auto scores = ncc_scores(p, t, x0, x1, y0, y1);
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

TemplateMatch climb_at_full_size(const Gray& picture, const Gray& templ, TemplateMatch m) {
  const size_t lx = picture.width - templ.width, ly = picture.height - templ.height;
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

// Candidates followed down the pyramid: 8 per wanted match, and never fewer than this, since
// on repetitive scenes the true best can rank well below the eighth coarse peak.
constexpr size_t kMinCandidates = 32;

}  // namespace

std::vector<TemplateMatch> ncc_scores(const Gray& picture, const Gray& templ, size_t x0, size_t x1, size_t y0,
                                      size_t y1) {
  const size_t tw = templ.width, th = templ.height;
  if (tw == 0 || th == 0 || tw > picture.width || th > picture.height || x0 > x1 || y0 > y1 ||
      x1 > picture.width - tw || y1 > picture.height - th || picture.pixels.size() < picture.width * picture.height ||
      templ.pixels.size() < tw * th || tw > kMaxSide || th > kMaxSide)
    throw Bug(fmt::format("ncc_scores: window {}..={} x {}..={} does not fit a {}x{} template on a {}x{} picture", x0,
                          x1, y0, y1, tw, th, picture.width, picture.height));
  const Centred c = centre_template(templ);
  const size_t n = x1 - x0 + 1, rows = y1 - y0 + 1;
  std::vector<TemplateMatch> out(n * rows);
  const size_t per = std::max<size_t>(1, (kMinPlacementsPerTask + n - 1) / n);
  if (n >= kWideWindow) {
    parallel_for(rows, per, [&](size_t b, size_t e) {
      std::vector<uint32_t> part, col1, col2;
      std::vector<uint64_t> dot;
      for (size_t r = b; r < e; ++r) score_row(picture, templ, c, x0, x1, y0 + r, out.data() + r * n, part, dot, col1, col2);
    });
  } else {
    parallel_for(rows, per, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r)
        for (size_t k = 0; k < n; ++k) out[r * n + k] = score_one(picture, templ, c, x0 + k, y0 + r);
    });
  }
  return out;
}

std::vector<TemplateMatch> match_template(const Gray& picture, const Gray& templ, float min_score, size_t max) {
  const size_t tw = templ.width, th = templ.height;
  if (tw == 0 || th == 0 || tw > picture.width || th > picture.height) return {};
  if (tw > kMaxSide || th > kMaxSide)
    throw Error(fmt::format("a template of {}x{} pixels is too large to match (at most {} a side)", tw, th, kMaxSide));
  const size_t want = std::max<size_t>(max, 1);

  // Level 0 is the inputs themselves; each further level halves both planes.
  std::vector<TemplateLevel> halves;
  halves.reserve(4);
  auto level = [&](size_t k) -> std::pair<const Gray*, const Gray*> {
    if (k == 0) return {&picture, &templ};
    return {&halves[k - 1].picture, &halves[k - 1].templ};
  };
  while (halves.size() + 1 < 5) {
    const auto [p, t] = level(halves.size());
    if (t->width < 24 || t->height < 24) break;
    halves.push_back({half_gray(*p), half_gray(*t)});
  }
  const size_t top = halves.size();

  // Exhaustive search on the coarsest level; local maxima (ties allowed) are candidates.
  const auto [cp, ct] = level(top);
  const size_t mx = cp->width - ct->width, my = cp->height - ct->height;
  const std::vector<TemplateMatch> coarse = ncc_scores(*cp, *ct, 0, mx, 0, my);
  const float floor = min_score - 0.25f;
  std::vector<TemplateMatch> cands;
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
      if (best) cands.push_back(m);
    }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const TemplateMatch& a, const TemplateMatch& b) { return higher(a.score, b.score); });
  const size_t cap = std::max(kMinCandidates, want > SIZE_MAX / 8 ? SIZE_MAX : want * 8);
  if (cands.size() > cap) cands.resize(cap);

  // Each finer level moves every candidate to the best placement of a 5 x 5 window around
  // its doubled position. Candidates are independent, so they are refined in parallel.
  for (size_t k = top; k-- > 0;) {
    const auto [p, t] = level(k);
    const size_t lx = p->width - t->width, ly = p->height - t->height;
    parallel_for(cands.size(), 1, [&](size_t b, size_t e) {
      SerialLoops serial;  // the window is small: score it on this task's thread
      for (size_t i = b; i < e; ++i) {
        TemplateMatch& m = cands[i];
        const size_t cx = std::min<size_t>(2 * m.x, lx), cy = std::min<size_t>(2 * m.y, ly);
        m = best_in_window(*p, *t, cx >= 2 ? cx - 2 : 0, std::min(cx + 2, lx), cy >= 2 ? cy - 2 : 0,
                           std::min(cy + 2, ly));
      }
    });
  }
  // A single level was searched exhaustively already. Candidates that met at one placement
  // climb once.
  if (top > 0) {
    std::vector<size_t> first_at(cands.size());
    std::vector<size_t> climbers;
    std::unordered_map<uint64_t, size_t> seen;
    for (size_t i = 0; i < cands.size(); ++i) {
      const auto [it, fresh] = seen.try_emplace((cands[i].y << 32) | cands[i].x, i);
      first_at[i] = it->second;
      if (fresh) climbers.push_back(i);
    }
    parallel_for(climbers.size(), 1, [&](size_t b, size_t e) {
      SerialLoops serial;
      for (size_t k = b; k < e; ++k) cands[climbers[k]] = climb_at_full_size(picture, templ, cands[climbers[k]]);
    });
    for (size_t i = 0; i < cands.size(); ++i) cands[i] = cands[first_at[i]];
  }

  std::vector<TemplateMatch> found;
  for (const TemplateMatch& m : cands)
    if (m.score >= min_score) found.push_back(m);
  std::stable_sort(found.begin(), found.end(),
                   [](const TemplateMatch& a, const TemplateMatch& b) { return higher(a.score, b.score); });
  // Kept matches are filed by cell of hx x hy placements: any kept match close enough to
  // drop a candidate lies in one of the 3 x 3 cells around the candidate's cell.
  std::vector<TemplateMatch> kept;
  const uint64_t hx = tw / 2, hy = th / 2;
  std::unordered_map<uint64_t, std::vector<size_t>> cells;
  auto cell_key = [](uint64_t cx, uint64_t cy) { return (cx << 32) | cy; };
  for (const TemplateMatch& m : found) {
    if (kept.size() >= want) break;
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

}  // namespace zorq::imaging
