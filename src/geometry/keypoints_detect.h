#pragma once
// Corner keypoints with steered 256-bit binary descriptors, found on a small pyramid:
// segment-test corners ranked by the Harris measure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/planes.h"

namespace zorq::geometry {

struct Keypoint {
  std::array<uint64_t, 4> descriptor{};  // bit k is bit (k % 64) of word k / 64
  float x = 0.f;                         // full-resolution pixels
  float y = 0.f;
  float angle = 0.f;  // radians
  float score = 0.f;  // corner response at its own level
};

// The descriptor's 256 point pairs ((a1, b1), (a2, b2)), all within 13 px of the origin;
// drawn once per process from a fixed seed.
using PatternPair = std::array<float, 4>;
const std::array<PatternPair, 256>& descriptor_pattern();

// Strongest first, at most `features`; empty for a plane under 52 px on a side.
// `detail` is the segment-test contrast in grey levels.
std::vector<Keypoint> detect_corners(const imaging::Gray& plane, size_t features, float detail);

namespace detail {

// One pyramid level: the picture's own bytes at the first level, floats above it.
struct LevelView {
  const uint8_t* bytes = nullptr;
  const float* floats = nullptr;
  size_t w = 0, h = 0;
  float at(size_t x, size_t y) const { return bytes ? float(bytes[y * w + x]) : floats[y * w + x]; }
};

// The pyramid's next plane: each side divided by sqrt(2), bilinear samples, written to out
// (nw * nh values).
void shrink_level(const LevelView& src, size_t nw, size_t nh, float* out);

// Segment-test corners of one level that survive the 3 x 3 maximum test, strongest first,
// as (x, y, response).
struct Corner {
  uint32_t x = 0;
  uint32_t y = 0;
  float response = 0.f;
};
// Working lists kept between calls.
struct CornerScratch {
  std::vector<std::vector<Corner>> parts;
  std::vector<std::pair<const Corner*, const Corner*>> rows;
};
std::vector<Corner> level_corners(const LevelView& level, float detail, CornerScratch& scratch);

// The level blurred with sigma 2 (as imaging::gaussian_blur, value for value) around (x, y):
// out[(v + 13) * kPatchStride + (u + 13)] is the blurred pixel (x + u, y + v) for
// -13 <= u, v <= 13, all of which must lie inside the level. Each row holds a few more
// columns, so that the rows fill whole vectors.
constexpr int kPatchRadius = 13;
constexpr size_t kPatchSide = 2 * kPatchRadius + 1;
constexpr size_t kPatchStride = 32;
void blurred_patch(const LevelView& level, size_t x, size_t y, float* out);

}  // namespace detail

}  // namespace zorq::geometry
