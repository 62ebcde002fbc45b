#pragma once
// Alignment by outline: the part's silhouette against a plain background and the pose that
// lays the reference silhouette best onto a picture's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/align_math.h"
#include "imaging/planes.h"

namespace zorq::geometry {

struct Silhouette {
  std::vector<uint8_t> mask;  // 0/1, width * height
  size_t width = 0;
  size_t height = 0;
  std::vector<Point2> points;  // a sample of the part's pixels, at most 5999
  Point2 centroid;
  double orientation = 0.0;  // degrees of the long axis, counter-clockwise on screen
  double elongation = 1.0;   // long axis over short axis
  double area = 0.0;         // pixels
};

struct OutlinePose {
  Mat3 transform;  // reference to picture
  double overlap = 0.0;
};

// The largest blob on the minority side of Otsu's level of the smoothed plane; none when
// the plane has no part that stands out.
std::optional<Silhouette> part_silhouette(const imaging::Gray& plane);

// Share (0..1) of the sample points that land on the other silhouette, both ways, averaged.
double overlap_score(const Silhouette& reference, const Silhouette& picture, const Mat3& m);

// The best pose of `kind` by a start from the axes and a greedy refinement; always a pose.
OutlinePose outline_candidates(const Silhouette& reference, const Silhouette& picture, MotionKind kind);

}  // namespace zorq::geometry
