// The vote's similarities run eight rows to a vector: every score must equal, bit for bit,
// the plain row-by-row loop kept here, whose sums run in index order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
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
