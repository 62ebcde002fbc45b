/*
 * Peels border pixels off a mask in rounds until one removes nothing. The deletion rule is
 * tabulated at compile time for all 256 neighbour patterns, so the loop only packs eight
 * neighbours into a byte and looks it up. Both sub-passes share one padded working copy and a
 * shrinking list of set pixels; the caller's mask is written only at the end.
 */
#include "imaging/thinning.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::imaging {
namespace {

// Bits 0..7 of a neighbourhood are P2 (above), P3, P4 (right), P5, P6 (below), P7, P8 (left), P9.
constexpr std::array<uint8_t, 256> thinning_table(int sub_pass) {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    auto p = [&](int k) { return (b >> (k - 2)) & 1u; };  // p(2)..p(9)
    unsigned count = 0;
    unsigned rises = 0;
    for (int k = 2; k <= 9; ++k) {
      count += p(k);
      const int next = k == 9 ? 2 : k + 1;
      // One rise around the ring means the set neighbours form a single run. With only P2 and P6
      // set (b = 0x11) there are two, so the pixel stays as their bridge.
      if (p(k) == 0 && p(next) == 1) ++rises;
    }
    bool keep_shape;
    // Sub-pass 0 needs P4 or P6 clear, or both P2 and P8; sub-pass 1 mirrors this, so opposite
    // sides are not peeled at once.
    if (sub_pass == 0)
      keep_shape = (p(2) & p(4) & p(6)) == 0 && (p(4) & p(6) & p(8)) == 0;
    else
      keep_shape = (p(2) & p(4) & p(8)) == 0 && (p(2) & p(6) & p(8)) == 0;
    // Fewer than two neighbours marks a line end or lone pixel, more than six an interior one;
    // both stay.
    t[b] = (count >= 2 && count <= 6 && rises == 1 && keep_shape) ? 1 : 0;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kThinSub0 = thinning_table(0);
constexpr std::array<uint8_t, 256> kThinSub1 = thinning_table(1);

void check_mask(size_t have, size_t width, size_t height, const char* what) {
  // Divides first, because a wrapped product could equal the size compared below.
  if (width != 0 && height > SIZE_MAX / width)
    throw Bug(fmt::format("{}: {}x{} mask is too large", what, width, height));
  if (have != width * height) throw Bug(fmt::format("{}: {} bytes for a {}x{} mask", what, have, width, height));
}

}  // namespace

void thin_mask(std::span<uint8_t> mask, size_t width, size_t height, const StopCheck& stop) {
  check_mask(mask.size(), width, height, "thin_mask");
  if (width == 0 || height == 0) return;
  // A framed copy: neighbours outside the picture read as 0 without bounds checks.
  const size_t pw = width + 2;
  std::vector<uint8_t> plane(pw * (height + 2), 0);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) plane[(y + 1) * pw + x + 1] = mask[y * width + x] ? 1 : 0;
  std::vector<size_t> alive;  // set pixels, framed indexes, ascending
  for (size_t i = 0; i < plane.size(); ++i)
    if (plane[i]) alive.push_back(i);
  const ptrdiff_t s = ptrdiff_t(pw);
  // P2..P9 offsets.
  const std::array<ptrdiff_t, 8> at{-s, -s + 1, 1, s + 1, s, s - 1, -1, -s - 1};
  std::vector<size_t> cleared;  // reused by every sub-pass
  uint8_t* p = plane.data();
  auto sub_pass = [&](const std::array<uint8_t, 256>& table) {
    cleared.clear();
    for (size_t i : alive) {
      unsigned b = 0;
      for (unsigned k = 0; k < 8; ++k) b |= unsigned(p[ptrdiff_t(i) + at[k]]) << k;
      if (table[b]) cleared.push_back(i);
    }
    // Cleared only after the scan, so every decision in a sub-pass sees the same plane whatever
    // the visiting order.
    for (size_t i : cleared) p[i] = 0;
    if (!cleared.empty())
      alive.erase(std::remove_if(alive.begin(), alive.end(), [&](size_t i) { return p[i] == 0; }), alive.end());
    return cleared.size();
  };
  while (true) {
    stop.check();
    const size_t first = sub_pass(kThinSub0);
    const size_t second = sub_pass(kThinSub1);
    // Both must be idle: removals in the second can open new pixels to the first.
    if (first == 0 && second == 0) break;
  }
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) mask[y * width + x] = plane[(y + 1) * pw + x + 1];
}

}  // namespace zorq::imaging
