#pragma once
// Align to Reference: every picture moved, turned and, when allowed, scaled or tilted so the
// part sits where it sits in a reference picture read when the block is built.
#include <cstddef>
#include <vector>

#include "core/descriptor.h"
#include "geometry/align_math.h"
#include "geometry/keypoints_match.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// The positions of the reference (a) or picture (b) keypoint of each match, in match order.
// An index outside its list is a broken invariant (Bug).
std::vector<geometry::Point2> matched_points_a(const std::vector<geometry::FeatureMatch>& matches,
                                               const std::vector<geometry::Keypoint>& reference);
std::vector<geometry::Point2> matched_points_b(const std::vector<geometry::FeatureMatch>& matches,
                                               const std::vector<geometry::Keypoint>& picture);

struct AlignMotion {
  double dx = 0.0;
  double dy = 0.0;
  double angle = 0.0;  // degrees, clockwise on screen
  double scale = 1.0;
};

// Shift, turn and scale of `t` (reference to picture) read at the reference's centre.
AlignMotion motion_at_centre(const geometry::Mat3& t, double reference_width, double reference_height);

NodeSpec transform_align_spec();
runtime::NodeKind transform_align_kind();

}  // namespace zorq::nodes
