// Frame stacks combined value by value, and the channel difference of two colour frames.
#include "geometry/motion_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/error.h"

namespace zorq::geometry {
namespace {

std::vector<uint8_t> combine(const std::vector<std::vector<uint8_t>>& frames, StackMode mode) {
  // The spans only refer to the frames, which stay alive in the caller for the whole call.
  std::vector<std::span<const uint8_t>> spans(frames.begin(), frames.end());
  const PixelBytes out = combine_frame_stack(spans, mode);
  return {out.begin(), out.end()};
}

TEST(CombineFrameStack, ModesOnSmallStacks) {
  using V = std::vector<uint8_t>;
  struct Case {
    std::vector<V> frames;
    StackMode mode;
    V want;
  };
  // Averages round to nearest with halves going up: 10 and 11 give (21 + 1) / 2 = 11, and 0, 200,
  // 255 give (455 + 1) / 3 = 152. The median of an even count is the upper middle value: 3, 5, 7,
  // 9 give 7.
  const Case cases[] = {
      {{{10}, {11}}, StackMode::Average, {11}},
      {{{10}, {11}}, StackMode::Median, {11}},
      {{{10}, {11}}, StackMode::Brightest, {11}},
      {{{10}, {11}}, StackMode::Darkest, {10}},
      {{{0}, {200}, {255}}, StackMode::Average, {152}},
      {{{0}, {200}, {255}}, StackMode::Median, {200}},
      {{{10}, {13}}, StackMode::Average, {12}},
      {{{10}, {11}, {13}}, StackMode::Average, {11}},
      {{{3}, {9}, {5}, {7}}, StackMode::Median, {7}},
      {{{3}, {9}}, StackMode::Median, {9}},
      // channels are combined apart: one output pixel from several frames
      {{{1, 200, 3}, {100, 2, 50}, {50, 100, 1}}, StackMode::Median, {50, 100, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(combine(c.frames, c.mode), c.want);
}

TEST(CombineFrameStack, OneFrameComesBackUnchangedInEveryMode) {
  // An odd length, so work done in even-sized blocks has a remainder to handle.
  std::vector<uint8_t> f(10007);
  std::mt19937 gen(3);
  for (auto& v : f) v = uint8_t(gen());
  for (StackMode m : {StackMode::Average, StackMode::Median, StackMode::Brightest, StackMode::Darkest})
    EXPECT_EQ(combine({f}, m), f);
}

TEST(CombineFrameStack, LongStacksAcrossChunksMatchThePerByteRule) {
  // Three runs of 4096 and a tail of 17. Nine frames can sum to 2295, far beyond a byte, so the
  // average needs a wider sum.
  const size_t n = 9, len = 3 * 4096 + 17;
  std::mt19937 gen(5);
  std::vector<std::vector<uint8_t>> frames(n, std::vector<uint8_t>(len));
  for (auto& f : frames)
    for (auto& v : f) v = uint8_t(gen());
  const auto avg = combine(frames, StackMode::Average), med = combine(frames, StackMode::Median);
  const auto hi = combine(frames, StackMode::Brightest), lo = combine(frames, StackMode::Darkest);
  for (size_t i = 0; i < len; ++i) {
    std::vector<uint8_t> v;
    unsigned sum = 0;
    for (const auto& f : frames) {
      v.push_back(f[i]);
      sum += f[i];
    }
    std::sort(v.begin(), v.end());
    // Adding n / 2 = 4 before dividing by 9 rounds to nearest.
    ASSERT_EQ(avg[i], (sum + n / 2) / n) << i;
    ASSERT_EQ(med[i], v[n / 2]) << i;
    ASSERT_EQ(hi[i], v.back()) << i;
    ASSERT_EQ(lo[i], v.front()) << i;
  }
}

TEST(CombineFrameStack, RefusesAnEmptyStackOrAShortFrame) {
  // An empty stack has no length to take for the output, and frames of unequal length cannot be
  // combined byte by byte.
  EXPECT_THROW(combine({}, StackMode::Average), Bug);
  EXPECT_THROW(combine({{1, 2, 3}, {1, 2}}, StackMode::Median), Bug);
}

TEST(MaxChannelDifference, LargestChannelChangePerPixel) {
  // Three bytes make a pixel. The first differs by 30, 10 and 0, the second by 30, 10 and 0 with
  // mixed signs, so absolute values must be taken.
  const std::vector<uint8_t> a{10, 20, 30, 10, 200, 30, 5, 5, 5};
  const std::vector<uint8_t> b{40, 10, 30, 40, 190, 30, 5, 5, 5};
  const PixelBytes d = max_channel_difference(a, b);
  EXPECT_EQ(d, (std::vector<uint8_t>{30, 30, 0}));
  EXPECT_EQ(max_channel_difference(a, a), (std::vector<uint8_t>{0, 0, 0}));
  // Four bytes hold one whole pixel; the stray 9 is ignored and |30 - 255| = 225 wins.
  EXPECT_EQ(max_channel_difference(a, std::vector<uint8_t>{0, 0, 255, 9}), (std::vector<uint8_t>{225}))
      << "as many pixels as the shorter list";
}

}  // namespace
}  // namespace zorq::geometry
