#pragma once
// Transforms from paired points (least squares and a seeded RANSAC) and resampling a
// picture through a transform.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/frame.h"
#include "geometry/align_math.h"

namespace zorq::geometry {

struct RansacFit {
  std::vector<size_t> inliers;  // ascending pair indexes
  Mat3 transform;               // source to destination
};

// The least-squares transform of `kind` taking source[i] to destination[i]; none when the
// points do not determine it. m8 is 1.
std::optional<Mat3> fit_transform(MotionKind kind, std::span<const Point2> source,
                                  std::span<const Point2> destination);

// Neither mirrors nor changes the area by a factor of 25 or more, and tilts only a little.
bool plausible_transform(const Mat3& m) noexcept;

// Robust fit: `iterations` minimal samples drawn from SplitMix64(seed), the plausible model
// with the most pairs within `tolerance` px, refitted twice on its inliers.
std::optional<RansacFit> ransac_transform(MotionKind kind, std::span<const Point2> source,
                                          std::span<const Point2> destination, double tolerance,
                                          size_t iterations, uint64_t seed);

// out_width x out_height packed RGB; output pixel (x, y) samples the source bilinearly at
// m(x, y); farther than one pixel outside the source is black.
PixelBytes warp_image(std::span<const uint8_t> source, size_t width, size_t height, const Mat3& m,
                                size_t out_width, size_t out_height);

}  // namespace zorq::geometry
