#pragma once
// Pairs reference keypoints with picture keypoints by descriptor distance.
#include <cstddef>
#include <utility>
#include <vector>

#include "geometry/keypoints_detect.h"

namespace zorq::geometry {

struct FeatureMatch {
  size_t reference = 0;
  size_t picture = 0;
};


// Distinct matches (nearest within 80 bits and clearly nearer than the second nearest by
// `ratio`), by ascending picture index, at most one per picture keypoint.
std::vector<FeatureMatch> match_features(const std::vector<Keypoint>& reference,
                                         const std::vector<Keypoint>& picture, float ratio);

}  // namespace zorq::geometry
