#include "imaging/watershed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/distance_transform.h"

namespace zorq::imaging {
namespace {

constexpr uint32_t L = WATERSHED_LINE;

TEST(WatershedSeeds, DepthDecidesWhichMinimaSeed) {
  const std::vector<float> e{-5, -1, -3, -1, -5};
  struct Case {
    float depth;
    std::vector<uint32_t> labels;
    uint32_t count;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{1.f, {1, 0, 2, 0, 3}, 3}, Case{2.f, {1, 0, 0, 0, 2}, 2}, Case{0.f, {1, 0, 2, 0, 3}, 3},
                        Case{-4.f, {1, 0, 2, 0, 3}, 3}, Case{nan, {1, 0, 2, 0, 3}, 3}, Case{1.99f, {1, 0, 2, 0, 3}, 3}}) {
    const auto s = watershed_seeds(e, 5, 1, c.depth);
    EXPECT_EQ(s.labels, c.labels) << "depth " << c.depth;
    EXPECT_EQ(s.count, c.count) << "depth " << c.depth;
  }
}

// A seeds record used before, larger and numbered, is filled as a fresh one would be.
TEST(WatershedSeeds, ReusedRecordGivesTheSameSeeds) {
  const std::vector<float> e{-5, -1, -3, -1, -5, 2};
  const std::vector<uint8_t> mask{1, 1, 1, 1, 0, 1};
  WatershedSeeds reused;
  reused.labels.assign(40, 7);
  reused.count = 9;
  watershed_seeds(e, 3, 2, 1.f, mask, reused);
  const WatershedSeeds fresh = watershed_seeds(e, 3, 2, 1.f, mask);
  EXPECT_EQ(reused.labels, fresh.labels);
  EXPECT_EQ(reused.count, fresh.count);
}

TEST(WatershedSeeds, PlateauIsOneSeedAndMaskExcludesMinima) {
  // A 2-D plateau of equal lowest pixels is one seed.
  const std::vector<float> plateau{5, 5, 5, 5, 5,  //
                                   5, 1, 1, 5, 5,  //
                                   5, 5, 1, 5, 5,  //
                                   5, 5, 5, 5, 5,  //
                                   5, 5, 5, 5, 0};
  const auto s = watershed_seeds(plateau, 5, 5, 0.5f);
  EXPECT_EQ(s.count, 2u);
  std::vector<uint32_t> want(25, 0);
  want[6] = want[7] = want[12] = 1;
  want[24] = 2;
  EXPECT_EQ(s.labels, want);
  // The deepest minimum lies outside the mask: it never seeds, the one inside does.
  const std::vector<float> e{0, 5, 1, 5, 9};
  const std::vector<uint8_t> mask{0, 1, 1, 1, 1};
  const auto m = watershed_seeds(e, 5, 1, 0.5f, mask);
  EXPECT_EQ(m.labels, (std::vector<uint32_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(m.count, 1u);
}

// The seeds by definition: erosion of the marker over g repeated until nothing changes, then
// every 8-connected plateau (inside the mask) with no lower neighbour, numbered in raster order.
WatershedSeeds fixpoint_seeds(const std::vector<float>& e, int w, int h, float depth, const std::vector<uint8_t>* mask) {
  const size_t n = size_t(w) * size_t(h);
  auto inside = [&](size_t i) { return !mask || (*mask)[i] != 0; };
  const float H = 8.5070587e37f;
  std::vector<float> g(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    g[i] = inside(i) ? e[i] : H;
    r[i] = g[i] >= H ? H : g[i] + depth;
  }
  auto around = [&](size_t i, auto&& fn) {
    const int x = int(i % size_t(w)), y = int(i / size_t(w));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dx || dy) && x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h) fn(size_t((y + dy) * w + x + dx));
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      float m = r[i];
      around(i, [&](size_t q) { m = std::min(m, r[q]); });
      const float v = std::max(m, g[i]);
      if (v != r[i]) r[i] = v, changed = true;
    }
  }
  WatershedSeeds out{std::vector<uint32_t>(n, 0), 0};
  std::vector<bool> seen(n, false);
  for (size_t s = 0; s < n; ++s) {
    if (seen[s] || !inside(s)) continue;
    std::vector<size_t> plateau{s}, todo{s};
    seen[s] = true;
    bool minimum = true;
    while (!todo.empty()) {
      const size_t p = todo.back();
      todo.pop_back();
      around(p, [&](size_t q) {
        if (r[q] < r[s]) minimum = false;
        if (!seen[q] && r[q] == r[s] && inside(q)) seen[q] = true, plateau.push_back(q), todo.push_back(q);
      });
    }
    if (!minimum) continue;
    ++out.count;
    for (size_t p : plateau) out.labels[p] = out.count;
  }
  return out;
}

// Few levels make wide plateaus, filled minima and ties at every pass.
TEST(WatershedSeeds, SameAsTheFixpointDefinition) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int w = 1 + int(rng() % 24), h = 1 + int(rng() % 18);
    std::vector<float> e(size_t(w) * size_t(h));
    for (auto& v : e) v = float(rng() % 5) - 2.f;
    // Every third mask is a grid of blocks apart from each other, which more threads seed
    // one block at a time.
    std::vector<uint8_t> mask(e.size());
    for (size_t i = 0; i < mask.size(); ++i)
      mask[i] = round % 3 == 0 ? (i % size_t(w)) % 5 != 2 && (i / size_t(w)) % 4 != 1 : rng() % 6 != 0;
    const float depth = std::vector<float>{0.f, 1.f, 2.5f}[rng() % 3];
    const bool masked = round % 3 == 0 || rng() % 2 != 0;
    const WatershedSeeds want = fixpoint_seeds(e, w, h, depth, masked ? &mask : nullptr);
    for (size_t threads : {size_t(1), size_t(4)}) {
      ComputeThreadLimit limit{threads};
      const WatershedSeeds got = masked ? watershed_seeds(e, size_t(w), size_t(h), depth, mask)
                                        : watershed_seeds(e, size_t(w), size_t(h), depth);
      ASSERT_EQ(got.labels, want.labels) << "round " << round << ", " << threads << " threads";
      ASSERT_EQ(got.count, want.count) << "round " << round << ", " << threads << " threads";
    }
  }
}

TEST(WatershedFlood, PinnedCases) {
  const std::vector<float> e{-5, -1, -3, -1, -5};
  struct Case {
    std::vector<uint32_t> seeds, flooded;
  };
  for (const Case& c : {Case{{1, 0, 2, 0, 3}, {1, L, 2, L, 3}},
                        // pixels 1 and 3 queue at one elevation, pixel 1 first: basin 1 takes the middle
                        Case{{1, 0, 0, 0, 2}, {1, 1, 1, L, 2}},
                        // existing lines stay and are flooded around
                        Case{{1, L, 0, 0, 2}, {1, L, 2, 2, 2}}}) {
    auto labels = c.seeds;
    watershed_flood(e, 5, 1, labels);
    EXPECT_EQ(labels, c.flooded);
  }
}

TEST(WatershedFlood, MaskedPixelsKeepZero) {
  const std::vector<float> e{0, 1, 2, 3, 2, 1, 0};
  const std::vector<uint8_t> mask{1, 1, 1, 0, 1, 1, 1};
  std::vector<uint32_t> labels{1, 0, 0, 0, 0, 0, 2};
  watershed_flood(e, 7, 1, labels, mask);
  EXPECT_EQ(labels, (std::vector<uint32_t>{1, 1, 1, 0, 2, 2, 2}));
  // Unreachable pixels (cut off by the mask) stay 0 too.
  std::vector<uint32_t> one{1, 0, 0, 0, 0, 0, 0};
  watershed_flood(e, 7, 1, one, mask);
  EXPECT_EQ(one, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 0}));
}

// The flooding as described, with a binary heap on (key, counter): the reference for the
// bucketed queue.
void heap_flood(const std::vector<float>& e, size_t w, size_t h, std::vector<uint32_t>& labels,
                const std::vector<uint8_t>* mask) {
  auto key = [](float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  };
  auto basin = [](uint32_t l) { return l != 0 && l != L; };
  using Entry = std::tuple<uint32_t, uint64_t, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q;
  std::vector<uint8_t> queued(w * h, 0);
  uint64_t counter = 0;
  auto around = [&](size_t i) {
    std::vector<size_t> out;
    const size_t x = i % w, y = i / w;
    if (y > 0) out.push_back(i - w);
    if (x > 0) out.push_back(i - 1);
    if (x + 1 < w) out.push_back(i + 1);
    if (y + 1 < h) out.push_back(i + w);
    return out;
  };
  auto push = [&](size_t i) {
    for (size_t n : around(i))
      if (labels[n] == 0 && !queued[n] && (!mask || (*mask)[n])) {
        queued[n] = 1;
        q.emplace(key(e[n]), counter++, n);
      }
  };
  for (size_t i = 0; i < w * h; ++i)
    if (basin(labels[i])) push(i);
  while (!q.empty()) {
    const size_t p = std::get<2>(q.top());
    q.pop();
    uint32_t label = 0;
    bool line = false;
    for (size_t n : around(p)) {
      if (!basin(labels[n])) continue;
      if (label == 0) label = labels[n];
      else if (labels[n] != label) line = true;
    }
    labels[p] = line ? L : label;
    if (!line) push(p);
  }
}

// Many ties, both zeros, negative and large values, keys that share their top 16 bits; then
// thousands of distinct keys in few top-bit buckets (large sorted runs), and a bumpy slope
// where the flood keeps stepping back down into the bucket it is reading; then a flat picture,
// terraced plateaus and rings of equal levels around a flat ground.
TEST(WatershedFlood, SameOrderAsAHeapOnKeyAndCounter) {
  const size_t w = 90, h = 70;
  std::mt19937 rng(5);
  const std::vector<float> levels{-3.f, -0.f, 0.f, 1.f, 1.0001f, 1.0002f, 2.5f, 1e30f, -1e-30f};
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  const std::vector<std::pair<const char*, std::function<float(size_t, size_t)>>> scenes{
      {"levels", [&](size_t, size_t) { return levels[rng() % levels.size()]; }},
      {"distinct", [&](size_t, size_t) { return 1.f + 0.01f * unit(rng); }},
      {"slope", [&](size_t x, size_t y) { return -40.f + 0.3f * float(x + y) + 2.f * unit(rng); }},
      // a gentle noisy climb within few top-bit buckets: pushes land just above and below the
      // highest key queued so far
      {"ramp", [&](size_t x, size_t y) { return 1.f + 2e-4f * float(x + y) + 1e-4f * unit(rng); }},
      // one level everywhere: the order is the queue order alone
      {"flat", [&](size_t, size_t) { return 7.f; }},
      // wide plateaus on rising and falling terraces, the flood climbing and stepping back down
      {"terraces", [&](size_t x, size_t y) { return float((x / 9 + y / 7) % 5) + (x % 23 == 0 ? -1.f : 0.f); }},
      // negated distances to a few centres, cut off flat: rings of equal keys and a plateau
      {"rings", [&](size_t x, size_t y) {
         const float d = std::min(std::hypot(float(x) - 30.f, float(y) - 25.f), std::hypot(float(x) - 60.f, float(y) - 40.f));
         return d < 20.f ? -std::floor(20.f - d) : -0.f;
       }},
  };
  for (const auto& [name, level] : scenes) {
    std::vector<float> e(w * h);
    for (size_t i = 0; i < e.size(); ++i) e[i] = level(i % w, i / w);
    std::vector<uint32_t> seeds(w * h, 0);
    for (uint32_t k = 1; k <= 40; ++k) seeds[rng() % seeds.size()] = k;
    for (int i = 0; i < 30; ++i) seeds[rng() % seeds.size()] = L;
    std::vector<uint8_t> mask(w * h);
    for (auto& m : mask) m = rng() % 5 != 0;
    // Squares that meet only at corners, some merged by bridges: many parts flooded apart.
    std::vector<uint8_t> squares(w * h);
    for (size_t i = 0; i < squares.size(); ++i) {
      const size_t x = i % w, y = i / w;
      squares[i] = ((x / 8 + y / 6) % 2 == 0 || (y % 6 == 3 && x % 24 < 12)) && rng() % 9 != 0;
    }
    for (const std::vector<uint8_t>* m : std::initializer_list<const std::vector<uint8_t>*>{nullptr, &mask, &squares}) {
      const char* what = !m ? " without mask" : m == &mask ? " with mask" : " with squares";
      auto ref = seeds;
      heap_flood(e, w, h, ref, m);
      // One thread floods the whole picture in one queue; more flood the mask's parts apart.
      for (size_t threads : {size_t(1), size_t(4)}) {
        ComputeThreadLimit limit{threads};
        auto ours = seeds;
        if (m) {
          watershed_flood(e, w, h, ours, *m);
        } else {
          watershed_flood(e, w, h, ours);
        }
        EXPECT_EQ(ours, ref) << name << what << ", " << threads << " threads";
      }
    }
  }
}

// The watershed block's split: two overlapping discs, negated distance, seeds, flood.
TEST(Watershed, SplitsTwoTouchingDiscs) {
  const size_t w = 60;
  const size_t h = 40;
  std::vector<uint8_t> mask(w * h, 0);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      mask[y * w + x] = (std::hypot(double(x) - 20, double(y) - 20) < 12 || std::hypot(double(x) - 40, double(y) - 20) < 12);
  auto dist = distance_transform(mask, w, h);
  for (auto& d : dist) d = -d;
  auto seeds = watershed_seeds(dist, w, h, 1.5f, mask);
  ASSERT_EQ(seeds.count, 2u);
  watershed_flood(dist, w, h, seeds.labels, mask);
  EXPECT_EQ(seeds.labels[20 * w + 20], 1u);
  EXPECT_EQ(seeds.labels[20 * w + 40], 2u);
  std::set<size_t> line_columns;
  for (size_t i = 0; i < w * h; ++i) {
    const uint32_t a = seeds.labels[i];
    EXPECT_EQ(a != 0, mask[i] != 0) << "pixel " << i;
    if (a == L) line_columns.insert(i % w);
    // basins meet only across a line
    const uint32_t b = i % w + 1 < w ? seeds.labels[i + 1] : 0;
    if (a != L && b != L && a != 0 && b != 0) {
      EXPECT_EQ(a, b) << "pixel " << i;
    }
  }
  EXPECT_EQ(line_columns, (std::set<size_t>{30}));
}

TEST(Watershed, RejectsBadPlanes) {
  std::vector<uint32_t> labels(4);
  EXPECT_THROW(watershed_seeds(std::vector<float>(5), 2, 2, 1.f), Bug);
  EXPECT_THROW(watershed_seeds(std::vector<float>(4), 2, 2, 1.f, std::vector<uint8_t>(3)), Bug);
  EXPECT_THROW(watershed_flood(std::vector<float>(4), 2, 2, std::span<uint32_t>(labels).first(3)), Bug);
}

}  // namespace
}  // namespace zorq::imaging
