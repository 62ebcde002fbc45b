#include "core/pixel_recycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/frame.h"
#include "core/pixel_bytes.h"

namespace zorq {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;  // a 1080p RGB picture, about 6 MB

// A frame whose pixels are computed into a fresh result buffer, every byte `fill`.
Frame picture(uint8_t fill) {
  PixelBytes bytes(size_t(kWidth) * kHeight * 3);
  std::fill(bytes.begin(), bytes.end(), fill);
  return Frame::make("cam", 0, kWidth, kHeight, size_t(kWidth) * 3, PixelFormat::Rgb8, own_pixels(std::move(bytes)));
}

bool all_bytes_are(const Frame& f, uint8_t fill) {
  const auto bytes = f.pixels->bytes();
  return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == fill; });
}

class PixelRecycle : public ::testing::Test {
 protected:
  void SetUp() override { empty_pixel_recycle(); }
  void TearDown() override { empty_pixel_recycle(); }
};

// Pictures made while others are held, some from kept blocks and some fresh, and while a
// copy of a frame outlives the frame it came from: each keeps a block of its own.
TEST_F(PixelRecycle, ABlockStillReferencedIsNeverHandedOut) {
  { std::vector<Frame> gone{picture(0), picture(0), picture(0)}; }
  ASSERT_EQ(pixel_recycle_holding().blocks, 3u) << "the freed pictures were kept";

  std::vector<Frame> held;
  for (uint8_t i = 1; i <= 5; ++i) held.push_back(picture(i));
  const Frame copy = held[0];
  held.erase(held.begin());  // the copy still refers to picture 1's block
  for (uint8_t i = 6; i <= 8; ++i) held.push_back(picture(i));
  held.push_back(copy);

  std::set<const uint8_t*> blocks;
  for (const Frame& f : held) blocks.insert(f.pixels->bytes().data());
  EXPECT_EQ(blocks.size(), held.size()) << "two live pictures share a block";
  EXPECT_TRUE(all_bytes_are(copy, 1)) << "the copy's pixels were overwritten by a later picture";
  for (size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(all_bytes_are(held[i], uint8_t(i + 2)));
}

// What is kept stays within the bounds whatever is freed, a small buffer is never kept, a
// taken block leaves the recycle, and emptying lets everything go.
TEST_F(PixelRecycle, KeepsWithinItsBoundsAndEmpties) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t freed;
    size_t kept;
  };
  const Case cases[] = {
      {"more pictures than it keeps", PIXEL_RECYCLE_MIN_BYTES, PIXEL_RECYCLE_MAX_BLOCKS + 4, PIXEL_RECYCLE_MAX_BLOCKS},
      {"more bytes than it keeps", size_t(24) << 20, 4, PIXEL_RECYCLE_MAX_BYTES / (size_t(24) << 20)},
      {"small buffers", PIXEL_RECYCLE_MIN_BYTES - 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::vector<PixelBytes> freed;
      for (size_t i = 0; i < c.freed; ++i) freed.emplace_back(c.bytes);
    }
    const PixelRecycleHolding holding = pixel_recycle_holding();
    EXPECT_EQ(holding.blocks, c.kept);
    EXPECT_EQ(holding.bytes, c.kept * c.bytes);
    EXPECT_LE(holding.bytes, PIXEL_RECYCLE_MAX_BYTES);
    if (c.kept > 0) {
      const PixelBytes taken(c.bytes);
      EXPECT_EQ(pixel_recycle_holding().blocks, c.kept - 1);
    }
    empty_pixel_recycle();
    EXPECT_EQ(pixel_recycle_holding().blocks, 0u);
    EXPECT_EQ(pixel_recycle_holding().bytes, 0u);
  }
}

// A block taken from the recycle holds the bytes of the buffer before; only elements whose
// construction does nothing are left that way.
TEST_F(PixelRecycle, ElementsWithDefaultsOfTheirOwnAreConstructedInARecycledBlock) {
  struct Tally {
    int32_t count = 7;
  };
  using Tallies = std::vector<Tally, UninitAllocator<Tally>>;
  const size_t n = 2 * PIXEL_RECYCLE_MIN_BYTES / sizeof(Tally);
  {
    Tallies before(n);
    for (Tally& t : before) t.count = -1;
  }
  const Tallies again(n);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const Tally& t) { return t.count != 7; }), 0);
}

}  // namespace
}  // namespace zorq
