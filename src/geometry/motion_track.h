#pragma once
// Image pyramids and pyramidal Lucas-Kanade point tracking between two frames of a video.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorq::geometry {

// One level of a pyramid: the smoothed picture and its central-difference gradients.
struct PyramidLevel {
  std::vector<float> pixels;  // width * height, row order
  std::vector<float> grad_x;
  std::vector<float> grad_y;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A tracked point: where it was (level-0 pixels of the previous frame) and how far it moved.
struct PointFlow {
  float x = 0.f;
  float y = 0.f;
  float dx = 0.f;
  float dy = 0.f;
};

// Levels finest first: level 0 the picture blurred with sigma 1, each next level the 2 x 2
// mean of the one before, made while that one is at least 64 x 64 and fewer than 4 exist.
// Throws Error when `gray` holds fewer than width * height bytes. An empty picture gives one
// empty level.
std::vector<PyramidLevel> build_pyramid(std::span<const uint8_t> gray, size_t width, size_t height);
// The same into `levels`, reusing their storage: a picture of the size of the last one built
// there allocates nothing. Bad sizes throw before `levels` is touched.
void build_pyramid(std::span<const uint8_t> gray, size_t width, size_t height, std::vector<PyramidLevel>& levels);

// The next level's pixels: (width / 2) x (height / 2) means of 2 x 2 blocks.
std::vector<float> pyramid_downsample(const PyramidLevel& level);

// Follows (x, y) from `prev` into `next`, coarse to fine from level `top`. None when the
// window has too little texture on level 0, the motion is not finite, the moved point leaves
// the picture, or the pyramids do not fit together (a missing level, sizes that differ).
std::optional<PointFlow> lucas_kanade_point(std::span<const PyramidLevel> prev, std::span<const PyramidLevel> next,
                                            size_t top, float x, float y);

}  // namespace zorq::geometry
