// The vote's similarities run eight rows to a vector: every score must equal, bit for bit,
// the plain row-by-row loop kept here, whose sums run in index order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "classifiers/knn_screen.h"
#include "core/pool.h"
#include "support/woken_threads.h"

namespace zorq::classifier {
namespace {

int32_t total_key(float v) {
  const auto i = std::bit_cast<int32_t>(v);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}

// The vote as it was written first: one row at a time, its sum in index order.
std::vector<float> plain_scores(std::span<const float> query, std::span<const float> stored,
                                std::span<const uint16_t> labels, size_t class_count, uint64_t dims) {
  std::vector<float> scores(class_count, 0.0f);
  const size_t rows = std::min<size_t>(labels.size(), stored.size() / dims);
  if (rows == 0) return scores;
  const size_t width = std::min<size_t>(query.size(), dims);
  struct Pair {
    float sim;
    uint16_t label;
  };
  std::vector<Pair> pairs(rows);
  for (size_t i = 0; i < rows; ++i) {
    float s = 0.0f;
    for (size_t k = 0; k < width; ++k) s += query[k] * stored[i * dims + k];
    pairs[i] = {s, labels[i]};
  }
  const size_t k = std::min<size_t>(rows, 7);
  std::nth_element(pairs.begin(), pairs.begin() + ptrdiff_t(k - 1), pairs.end(),
                   [](const Pair& a, const Pair& b) { return total_key(a.sim) > total_key(b.sim); });
  float best = -std::numeric_limits<float>::max();
  for (size_t i = 0; i < k; ++i)
    if (pairs[i].sim > best) best = pairs[i].sim;
  for (size_t i = 0; i < k; ++i)
    if (pairs[i].label < class_count) scores[pairs[i].label] += std::exp((pairs[i].sim - best) * 20.0f);
  float total = 0.0f;
  for (float v : scores) total += v;
  const float divisor = total >= 1e-12f ? total : 1e-12f;
  for (float& v : scores) v /= divisor;
  return scores;
}

enum class Fill { Random, Flat, Plateau, WithNaN, Huge };

std::vector<float> values(size_t n, Fill fill, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (fill) {
      case Fill::Random: v[i] = g(rng); break;
      case Fill::Flat: v[i] = 0.0f; break;
      case Fill::Plateau: v[i] = float(i % 3) * 0.25f; break;  // rows repeat: ties everywhere
      case Fill::WithNaN: v[i] = i % 97 == 5 ? std::numeric_limits<float>::quiet_NaN() : g(rng); break;
      case Fill::Huge: v[i] = g(rng) * 3e37f; break;  // sums overflow to infinities
    }
  }
  return v;
}

TEST(KnnVoteOrder, EqualsThePlainLoopBitForBit) {
  struct Case {
    const char* what;
    size_t rows, dims, query;  // query: its length, shorter or longer than dims
    Fill fill;
  };
  const std::vector<Case> cases{
      {"one row, one value", 1, 1, 1, Fill::Random},
      {"seven rows", 7, 9, 9, Fill::Random},
      {"eight rows of eight", 8, 8, 8, Fill::Random},
      {"fifteen rows, odd width", 15, 13, 13, Fill::Random},
      {"sixteen and one", 17, 24, 24, Fill::Random},
      {"query shorter than the rows", 40, 20, 11, Fill::Random},
      {"query longer than the rows", 40, 20, 31, Fill::Random},
      {"a stored set's size", 6000, 384, 384, Fill::Random},
      {"chunk edges, odd width", 2049, 385, 385, Fill::Random},
      {"flat", 100, 16, 16, Fill::Flat},
      {"plateaus and ties", 333, 12, 12, Fill::Plateau},
      {"NaN values", 500, 64, 64, Fill::WithNaN},
      {"overflowing sums", 64, 40, 40, Fill::Huge},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> stored = values(c.rows * c.dims, c.fill, rng);
    const std::vector<float> query = values(c.query, c.fill == Fill::WithNaN ? Fill::Random : c.fill, rng);
    const size_t classes = 5;
    std::vector<uint16_t> labels(c.rows);
    for (size_t i = 0; i < c.rows; ++i) labels[i] = uint16_t((i * 7 + i / 3) % classes);
    const std::vector<float> want = plain_scores(query, stored, labels, classes, c.dims);
    for (size_t threads : {size_t(1), size_t(8)}) {
      ComputeThreadLimit limit{threads};
      const std::vector<float> got = knn_class_scores(query, stored, labels, classes, c.dims);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < classes; ++k)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(want[k]))
            << "class " << k << ", " << threads << " threads: " << got[k] << " vs " << want[k];
    }
  }
}

// Rows for the screened vote: whole numbers its 8-bit copy keeps exactly, rows with one large
// value beside which it keeps the rest coarsely, near copies of one row, rows whose scales lie far apart, and rows
// so small that their products with the query fall below normal floats.
enum class Rows { Random, Whole, Lopsided, NearCopies, Scales, Tiny, Plateau, WithNaN, Huge, Flat };

std::vector<float> stored_rows(size_t rows, size_t dims, Rows kind, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> base(dims);
  for (float& v : base) v = g(rng);
  std::vector<float> v(rows * dims);
  for (size_t i = 0; i < rows; ++i)
    for (size_t k = 0; k < dims; ++k) {
      float& x = v[i * dims + k];
      switch (kind) {
        case Rows::Random: x = g(rng); break;
        case Rows::Whole: x = k == 0 ? 127.0f : float(int(rng() % 255) - 127); break;  // kept exactly
        case Rows::Lopsided: x = k == 0 ? 1000.0f : g(rng); break;  // the rest kept coarsely
        case Rows::NearCopies: x = base[k] * (1.0f + 1e-4f * g(rng)); break;
        case Rows::Scales: x = g(rng) * std::pow(10.0f, float(int(i % 21) - 10)); break;
        case Rows::Tiny: x = g(rng) * 1e-23f; break;
        case Rows::Plateau: x = float(k % 3) * 0.25f; break;
        case Rows::WithNaN: x = (i * dims + k) % 97 == 5 ? std::numeric_limits<float>::quiet_NaN() : g(rng); break;
        case Rows::Huge: x = g(rng) * 3e37f; break;
        case Rows::Flat: x = 0.0f; break;
      }
    }
  return v;
}

// The screened vote takes in full only the rows its screen picks: its scores must equal the
// plain loop's bit for bit. Which of several rows tied at the last place are chosen is not
// fixed, so rows with the same values share a label, and a query that ties the last place
// otherwise is passed over.
TEST(KnnVoteOrder, TheScreenedVoteEqualsThePlainLoop) {
  enum class Query { Normal, Lopsided, Whole };  // the last two as the rows of those kinds
  struct Case {
    const char* what;
    size_t rows, dims, query;
    Rows kind;
    float query_scale;
    Query shape = Query::Normal;
  };
  const std::vector<Case> cases{
      {"a stored set's size", 6000, 384, 384, Rows::Random, 1.0f},
      {"fewer rows than voters", 5, 16, 16, Rows::Random, 1.0f},
      {"rows its copy keeps exactly", 2000, 64, 64, Rows::Whole, 0.005f},
      {"a lopsided query, rows kept exactly", 2000, 64, 64, Rows::Whole, 2e-4f, Query::Lopsided},
      {"lopsided rows, a query kept exactly", 2000, 64, 64, Rows::Lopsided, 0x1p-9f, Query::Whole},
      {"near copies of one row", 200, 64, 64, Rows::NearCopies, 1.0f},
      {"rows of scales 1e-10 to 1e10", 300, 48, 48, Rows::Scales, 1.0f},
      {"products below normal floats", 60, 32, 32, Rows::Tiny, 1e-20f},
      {"a huge query", 200, 32, 32, Rows::Random, 1e25f},
      {"identical rows", 90, 12, 12, Rows::Plateau, 1.0f},
      {"query shorter than the rows", 100, 20, 11, Rows::Random, 1.0f},
      {"query longer than the rows", 100, 20, 31, Rows::Random, 1.0f},
      {"NaN values", 200, 64, 64, Rows::WithNaN, 1.0f},
      {"overflowing sums", 64, 40, 40, Rows::Huge, 1.0f},
      {"rows of zeros", 50, 16, 16, Rows::Flat, 1.0f},
  };
  std::mt19937 rng(21);
  std::normal_distribution<float> g;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> stored = stored_rows(c.rows, c.dims, c.kind, rng);
    const size_t classes = 7;
    std::vector<uint16_t> labels(c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      uint32_t h = 0;
      for (size_t k = 0; k < c.dims; ++k) h = h * 31 + std::bit_cast<uint32_t>(stored[i * c.dims + k]);
      labels[i] = uint16_t(h % classes);
    }
    const KnnScreen screen = make_knn_screen(stored, c.rows, c.dims);
    int tied = 0;
    for (int round = 0; round < 20; ++round) {
      std::vector<float> query(c.query);
      for (size_t k = 0; k < c.query; ++k)
        query[k] = c.kind == Rows::NearCopies && k < c.dims ? stored[k] * (1.0f + 1e-5f * g(rng))
                                                             : g(rng) * c.query_scale;
      // The scales keep the similarities' spread near 1, where the vote's weights tell the rows
      // apart.
      if (c.shape == Query::Lopsided) {  // the rest coded to a few steps of 1000 / 127
        for (float& v : query) v *= 8.0f;
        query[0] = 1000.0f * c.query_scale;
      }
      if (c.shape == Query::Whole)
        for (size_t k = 0; k < c.query; ++k)
          query[k] = (k == 0 ? 127.0f : float(int(rng() % 255) - 127)) * c.query_scale;
      std::vector<int32_t> keys(c.rows);
      for (size_t i = 0; i < c.rows; ++i) {
        float sim = 0.0f;
        for (size_t k = 0; k < std::min(c.query, c.dims); ++k) sim += query[k] * stored[i * c.dims + k];
        keys[i] = total_key(sim);
      }
      std::sort(keys.begin(), keys.end(), std::greater<>());
      if (screen.rows > 7 && keys[6] == keys[7] && c.kind != Rows::Plateau && c.kind != Rows::Flat) {
        ++tied;
        continue;
      }
      const std::vector<float> want = plain_scores(query, stored, labels, classes, c.dims);
      const std::vector<float> got = knn_class_scores(query, stored, labels, classes, c.dims, screen);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < classes; ++k)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(want[k]))
            << "round " << round << ", class " << k << ": " << got[k] << " vs " << want[k];
    }
    EXPECT_LT(tied, 10);
  }
}

// On a stored set's size the screen leaves few rows to read in full, and none where it cannot
// bound the vote.
// Both kernels of the screen's integer sums, at widths around their steps, with the codes'
// extremes: the bounds hold only if every sum is exact.
TEST(KnnVoteOrder, TheScreensIntegerSumsAreExact) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t dims : {1, 15, 16, 17, 31, 32, 33, 48, 384, 385}) {
    const size_t rows = 5;
    std::vector<int8_t> codes(rows * dims);
    std::vector<int16_t> q(dims);
    for (auto& c : codes) c = int8_t(code(rng));
    for (auto& v : q) v = int16_t(code(rng));
    std::fill(codes.begin(), codes.begin() + ptrdiff_t(dims), int8_t(-127));  // row 0 at the extremes
    std::vector<int32_t> want(rows);
    for (size_t i = 0; i < rows; ++i)
      for (size_t k = 0; k < dims; ++k) want[i] += int32_t(q[k]) * int32_t(codes[i * dims + k]);
    for (auto* kernel : {detail::code_dots_baseline, detail::code_dots_widest}) {
      std::vector<int32_t> got(rows, -1);
      kernel(q.data(), codes.data(), dims, 1, rows, got.data());  // a range that does not start at 0
      kernel(q.data(), codes.data(), dims, 0, 1, got.data());
      EXPECT_EQ(got, want) << dims << " values a row";
    }
  }
}

TEST(KnnVoteOrder, TheScreenPicksFewRows) {
  std::mt19937 rng(4);
  const std::vector<float> stored = stored_rows(6000, 384, Rows::Random, rng);
  const KnnScreen screen = make_knn_screen(stored, 6000, 384);
  ASSERT_EQ(screen.rows, 6000u);
  const std::vector<float> query = values(384, Fill::Random, rng);
  const std::vector<uint32_t> picked = knn_candidates(screen, query, 7);
  EXPECT_GE(picked.size(), 7u);
  EXPECT_LT(picked.size(), 600u);
  EXPECT_TRUE(knn_candidates(screen, std::vector<float>(384, 0.0f), 7).empty());
  EXPECT_TRUE(knn_candidates(screen, std::vector<float>(100, 1.0f), 7).empty());
  EXPECT_EQ(make_knn_screen(stored_rows(10, 8, Rows::WithNaN, rng), 10, 8).rows, 0u);
}

// A frame's vote over a stored set's 6000 x 384 values wakes two workers at most: each woken one
// yields for a while afterwards beside the backbone's session.
TEST(KnnVoteOrder, AFramesVoteWakesAtMostTwoWorkers) {
  ComputeThreadLimit limit(8);
  std::mt19937 rng(3);
  const std::vector<float> stored = values(6000 * 384, Fill::Random, rng), query = values(384, Fill::Random, rng);
  std::vector<uint16_t> labels(6000);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = uint16_t(i % 10);
  const std::vector<float> want = plain_scores(query, stored, labels, 10, 384);
  std::vector<float> got;
  EXPECT_LE(test::fewest_threads_woken([&] { got = knn_class_scores(query, stored, labels, 10, 384); }), 2u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zorq::classifier
