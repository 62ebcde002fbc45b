/*
 * Pins which rows the coreset selection picks and how it reports and stops. coreset_picks gives
 * row indices and coreset_subsample gives the rows themselves, so the first test checks them
 * against each other as well as against a table. The others cover equal results across thread
 * counts, targets that need no selection, progress calls, equal rows and an early stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "anomaly/coreset.h"
#include "core/error.h"
#include "core/pool.h"

namespace zorq::anomaly {
namespace {

// Stays false, so a run given it goes on to its end.
const std::atomic<bool> kGo{false};

// The fixed input of bench/coreset_numpy.py, whose plain numpy picks pin the table below.
std::vector<float> fixed_rows(uint64_t n, uint64_t dims) {
  std::vector<float> rows(n * dims);
  // Values run from -5.0 to 5.0 in steps of 0.1: row 1, column 1 gives 37 + 11 + 1 = 49, so 4.9 -
  // 5.0 = -0.1. Row i + 101 equals row i, so the cases of 300 and 1000 rows also pin that a tie
  // goes to the lowest index: their picks are all below 101.
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t d = 0; d < dims; ++d)
      rows[i * dims + d] = float(double((i * 37 + d * 11 + i * d) % 101) / 10.0 - 5.0);
  return rows;
}

TEST(Coreset, PicksArePinned) {
  struct Case {
    uint64_t rows, dims, target;
    std::vector<uint64_t> picks;
  };
  const std::vector<Case> cases = {
      {50, 3, 6, {0, 2, 8, 10, 33, 48}},
      {300, 16, 10, {0, 90, 66, 88, 16, 30, 1, 94, 47, 27}},
      {1000, 5, 12, {0, 90, 98, 19, 74, 32, 85, 2, 77, 26, 21, 95}},
      {7, 2, 1, {0}},
  };
  for (const Case& c : cases) {
    const auto rows = fixed_rows(c.rows, c.dims);
    EXPECT_EQ(coreset_picks(rows, c.dims, c.target, {}, kGo), c.picks) << c.rows << " rows";
    const auto bank = coreset_subsample(rows, c.dims, c.target, {}, kGo);
    ASSERT_EQ(bank.size(), c.target * c.dims);
    for (size_t i = 0; i < c.picks.size(); ++i)
      EXPECT_EQ(std::vector<float>(bank.begin() + long(i * c.dims), bank.begin() + long((i + 1) * c.dims)),
                std::vector<float>(rows.begin() + long(c.picks[i] * c.dims), rows.begin() + long((c.picks[i] + 1) * c.dims)));
  }
}

TEST(Coreset, SamePicksOnOneAndEightThreads) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> rows(130000 * 4);  // above the candidate limit: jittered candidates
  for (float& v : rows) v = normal(rng);
  std::vector<uint64_t> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = coreset_picks(rows, 4, 300, {}, kGo);
  }
  {
    ComputeThreadLimit limit(8);
    eight = coreset_picks(rows, 4, 300, {}, kGo);
  }
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one.size(), 300u);
  for (uint64_t p : one) EXPECT_LT(p, 130000u);
}

TEST(Coreset, SmallTargetsCopyAndProgressComesEvery256Picks) {
  const auto rows = fixed_rows(20, 2);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  const CoresetProgress record = [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  for (uint64_t target : {20u, 25u}) EXPECT_EQ(coreset_subsample(rows, 2, target, record, kGo), rows);
  EXPECT_TRUE(calls.empty());

  const auto many = fixed_rows(1000, 2);
  // One call comes before the first pick and one at the end, though 600 is no multiple of 256.
  coreset_subsample(many, 2, 600, record, kGo);
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 600}, {256, 600}, {512, 600}, {600, 600}}));
}

TEST(Coreset, EqualRowsRepeatTheFirstAndAStopEndsIt) {
  const std::vector<float> same(40 * 3, 1.5f);
  // All distances are zero here, and index 0 wins each tie.
  EXPECT_EQ(coreset_picks(same, 3, 4, {}, kGo), (std::vector<uint64_t>{0, 0, 0, 0}));
  const std::atomic<bool> stop{true};
  try {
    coreset_subsample(fixed_rows(100, 2), 2, 5, {}, stop);
    ADD_FAILURE() << "not stopped";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "training stopped");
  }
}

}  // namespace
}  // namespace zorq::anomaly
