#include "imaging/plane_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/pool.h"

namespace zorq::imaging {
namespace {

// Planes held at once never share memory, also when one is borrowed inside another's
// parallel loop, and a plane given back is lent again whole.
TEST(ScratchPlane, PlanesHeldAtOnceAreApart) {
  for (int round = 0; round < 3; ++round) {
    const ScratchPlane<uint32_t> outer(1 << 20);
    std::fill(outer.data(), outer.data() + (1 << 20), 7u);
    std::vector<int> clean(64, 0);
    parallel_for(64, 1, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) {
        const ScratchPlane<uint32_t> inner(size_t(1) << (10 + k % 11));
        std::fill(inner.data(), inner.data() + (size_t(1) << (10 + k % 11)), uint32_t(k));
        clean[k] = std::all_of(inner.data(), inner.data() + (size_t(1) << (10 + k % 11)),
                               [k](uint32_t v) { return v == uint32_t(k); });
      }
    });
    EXPECT_TRUE(std::all_of(clean.begin(), clean.end(), [](int c) { return c == 1; })) << round;
    EXPECT_TRUE(std::all_of(outer.data(), outer.data() + (1 << 20), [](uint32_t v) { return v == 7u; })) << round;
  }
  const ScratchPlane<float> huge(size_t(20) << 20);  // 80 MB: lent, never kept
  huge.data()[(size_t(20) << 20) - 1] = 1.f;
  EXPECT_EQ(huge.data()[(size_t(20) << 20) - 1], 1.f);
}

}  // namespace
}  // namespace zorq::imaging
