#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/pool.h"
#include "infer/anomaly_backbone.h"

namespace zorq::infer {
namespace {

TEST(PatchMajor, TurnsChannelMajorFeaturesBitForBit) {
  // D = 2, P = 3: [a0, a1, a2, b0, b1, b2] becomes [a0, b0, a1, b1, a2, b2].
  const std::vector<float> small{1, 2, 3, 10, 20, 30};
  std::vector<float> turned(6);
  patch_major(small.data(), 2, 3, turned.data());
  EXPECT_EQ(turned, (std::vector<float>{1, 10, 2, 20, 3, 30}));

  // Whole tiles, ragged edges on either side, chunks of patches across threads; NaN payloads and
  // negative zero survive (compared as bits).
  struct Case {
    uint64_t dims, patches;
  };
  std::mt19937 rng(3);
  for (const Case& c : {Case{8, 8}, Case{13, 21}, Case{384, 784}, Case{7, 130}, Case{17, 5}}) {
    std::vector<uint32_t> bits(c.dims * c.patches);
    for (auto& b : bits) b = rng();
    bits[0] = 0x7fc00123u;  // a quiet NaN with a payload
    std::vector<float> in(bits.size());
    std::memcpy(in.data(), bits.data(), bits.size() * 4);
    for (size_t threads : {1, 8}) {
      ComputeThreadLimit limit(threads);
      std::vector<float> out(in.size());
      patch_major(in.data(), c.dims, c.patches, out.data());
      std::vector<uint32_t> got(out.size());
      std::memcpy(got.data(), out.data(), out.size() * 4);
      for (uint64_t p = 0; p < c.patches; ++p)
        for (uint64_t j = 0; j < c.dims; ++j)
          ASSERT_EQ(got[p * c.dims + j], bits[j * c.patches + p])
              << c.dims << "x" << c.patches << " patch " << p << " feature " << j << " threads " << threads;
    }
  }
}

}  // namespace
}  // namespace zorq::infer
