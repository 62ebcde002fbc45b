/*
 * Pins down three conversions, saturating_cast, round_saturate and to_u8, with exact expected
 * values at the edges of their target types. In all three a result beyond the target's range
 * becomes the nearest limit and NaN becomes 0. They differ inside the range: saturating_cast drops
 * the fraction, while the other two round halves away from zero before clamping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/numeric.h"

namespace zorq {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
template <class T>
using lim = std::numeric_limits<T>;

TEST(SaturatingCast, FloatToInteger) {
  // NaN, infinities and out-of-range values never reach the undefined plain cast.
  EXPECT_EQ(saturating_cast<int32_t>(kNaN), 0);
  // The sign of a NaN must not matter.
  EXPECT_EQ(saturating_cast<uint8_t>(-kNaN), 0);
  EXPECT_EQ(saturating_cast<uint64_t>(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_cast<int32_t>(kInf), lim<int32_t>::max());
  EXPECT_EQ(saturating_cast<int32_t>(-kInf), lim<int32_t>::min());
  EXPECT_EQ(saturating_cast<uint16_t>(-kInf), 0);
  // The range test has to allow for truncation: 255.9 still fits as 255, 256.0 is the first value
  // to clamp, and -0.9 becomes 0 without clamping.
  EXPECT_EQ(saturating_cast<uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(-0.9), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(-1.0), 0);
  EXPECT_EQ(saturating_cast<int8_t>(-128.9), -128);
  EXPECT_EQ(saturating_cast<int8_t>(-129.0), -128);
  EXPECT_EQ(saturating_cast<int8_t>(127.99), 127);
  EXPECT_EQ(saturating_cast<int32_t>(-2.7), -2);  // truncation toward zero
  EXPECT_EQ(saturating_cast<int32_t>(2.7f), 2);

  // Edges where the target's max is not a float: 2^31, 2^63 and 2^64 are the limits.
  EXPECT_EQ(saturating_cast<int32_t>(2147483647.0), lim<int32_t>::max());
  EXPECT_EQ(saturating_cast<int32_t>(2147483646.5), 2147483646);
  // As a float, the int32_t maximum rounds up to 2^31. A test of the form v > float(max) would let
  // 2^31 through to the undefined cast, so the upper limit itself must already saturate.
  EXPECT_EQ(saturating_cast<int32_t>(2147483648.0f), lim<int32_t>::max());
  // Floats just below 2^31 are 128 apart, so the largest one that fits is 2147483648 - 128 =
  // 2147483520. Doubles below 2^63 and 2^64 step by 1024 and 2048 in the checks further down.
  EXPECT_EQ(saturating_cast<int32_t>(std::nextafter(2147483648.0f, 0.0f)), 2147483520);
  EXPECT_EQ(saturating_cast<int32_t>(-2147483648.0f), lim<int32_t>::min());
  EXPECT_EQ(saturating_cast<int64_t>(9223372036854775808.0), lim<int64_t>::max());
  EXPECT_EQ(saturating_cast<int64_t>(std::nextafter(9223372036854775808.0, 0.0)), 9223372036854774784LL);
  EXPECT_EQ(saturating_cast<int64_t>(-9223372036854775808.0), lim<int64_t>::min());
  EXPECT_EQ(saturating_cast<int64_t>(-1e30), lim<int64_t>::min());
  EXPECT_EQ(saturating_cast<uint64_t>(18446744073709551616.0), lim<uint64_t>::max());
  EXPECT_EQ(saturating_cast<uint64_t>(std::nextafter(18446744073709551616.0, 0.0)), 18446744073709549568ULL);
  EXPECT_EQ(saturating_cast<uint64_t>(1e300), lim<uint64_t>::max());
  EXPECT_EQ(saturating_cast<uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0f), lim<uint32_t>::max());
  EXPECT_EQ(saturating_cast<int16_t>(lim<float>::max()), lim<int16_t>::max());
  EXPECT_EQ(saturating_cast<int16_t>(lim<float>::denorm_min()), 0);
}

TEST(SaturatingCast, IntegerToInteger) {
  // same signedness, narrowing and widening
  EXPECT_EQ(saturating_cast<int8_t>(int64_t{1000}), 127);
  EXPECT_EQ(saturating_cast<int8_t>(int64_t{-1000}), -128);
  EXPECT_EQ(saturating_cast<int8_t>(int32_t{-128}), -128);
  EXPECT_EQ(saturating_cast<int64_t>(int8_t{-5}), -5);
  EXPECT_EQ(saturating_cast<uint8_t>(uint64_t{256}), 255);
  EXPECT_EQ(saturating_cast<uint16_t>(uint32_t{65535}), 65535);
  EXPECT_EQ(saturating_cast<uint64_t>(uint8_t{200}), 200u);
  EXPECT_EQ(saturating_cast<int32_t>(lim<int32_t>::min()), lim<int32_t>::min());
  // signed to unsigned
  EXPECT_EQ(saturating_cast<uint8_t>(-1), 0);
  // Negative input must be caught before any conversion to unsigned, where it would wrap: int8_t
  // -1 would turn into 2^64 - 1 instead of 0.
  EXPECT_EQ(saturating_cast<uint64_t>(lim<int64_t>::min()), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(int8_t{-1}), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(lim<int64_t>::max()), uint64_t(lim<int64_t>::max()));
  EXPECT_EQ(saturating_cast<uint8_t>(int64_t{300}), 255);
  // Keeping only the low 32 bits of 2^40 would give 0, so this tells clamping from plain
  // narrowing.
  EXPECT_EQ(saturating_cast<uint32_t>(int64_t{1} << 40), lim<uint32_t>::max());
  EXPECT_EQ(saturating_cast<uint32_t>(int8_t{100}), 100u);
  // unsigned to signed
  EXPECT_EQ(saturating_cast<int8_t>(uint8_t{200}), 127);
  EXPECT_EQ(saturating_cast<int8_t>(uint64_t{127}), 127);
  // Reinterpreted as signed, these bits would read as -1.
  EXPECT_EQ(saturating_cast<int32_t>(lim<uint32_t>::max()), lim<int32_t>::max());
  EXPECT_EQ(saturating_cast<int64_t>(lim<uint64_t>::max()), lim<int64_t>::max());
  EXPECT_EQ(saturating_cast<int64_t>(uint8_t{255}), 255);
  EXPECT_EQ(saturating_cast<int64_t>(uint32_t{4000000000u}), 4000000000LL);
}

TEST(SaturatingCast, UsableInConstantExpressions) {
  // A constant expression may not contain undefined behaviour, so the -1e9 line compiles only if
  // the value is clamped before the cast is evaluated.
  static_assert(saturating_cast<uint8_t>(300) == 255);
  static_assert(saturating_cast<int8_t>(-1e9) == -128);
  static_assert(saturating_cast<uint16_t>(-0.5f) == 0);
}

TEST(RoundSaturate, HalfAwayFromZero) {
  struct Case {
    double v;
    int32_t want;
  };
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it gives exactly 1.0 in
  // double arithmetic, so rounding by floor(v + 0.5) would return 1 here instead of 0.
  const Case cases[] = {{0.5, 1},   {1.5, 2},   {2.5, 3},  {-0.5, -1}, {-1.5, -2}, {-2.5, -3},
                        {0.49999999999999994, 0}, {-0.49999999999999994, 0}, {2.4999, 2},
                        {-0.0, 0},  {1e10, lim<int32_t>::max()}, {-1e10, lim<int32_t>::min()},
                        {kNaN, 0},  {2147483647.4, 2147483647}, {2147483647.5, lim<int32_t>::max()},
                        {-2147483648.5, lim<int32_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(round_saturate<int32_t>(c.v), c.want) << c.v;
  EXPECT_EQ(round_saturate<int64_t>(-2.5f), -3);
  EXPECT_EQ(round_saturate<uint16_t>(65535.49f), 65535);
  // 65535.5f is exact as a float and rounds to 65536, one past the maximum, so the clamp has to
  // follow the rounding.
  EXPECT_EQ(round_saturate<uint16_t>(65535.5f), 65535);
  EXPECT_EQ(round_saturate<uint16_t>(-0.5f), 0);
}

TEST(ToU8, RoundsAndClamps) {
  struct Case {
    float v;
    uint8_t want;
  };
  const Case cases[] = {{0.49f, 0},   {0.5f, 1},      {127.5f, 128},         {254.5f, 255},
                        {255.49f, 255}, {1000.f, 255}, {-0.5f, 0},           {-3.f, 0},
                        {float(kNaN), 0}, {float(kInf), 255}, {float(-kInf), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_u8(c.v), c.want) << c.v;
  // Rounding halves to even would give 12.
  EXPECT_EQ(to_u8(12.5), 13);
  EXPECT_EQ(to_u8(-kInf), 0);
}

}  // namespace
}  // namespace zorq
