#pragma once
// k-means over the pixels of a picture: features by colour or by brightness, seeded
// k-means++ with a fixed generator (the same picture always gives the same centres), Lloyd
// refinement on a sample, centres ordered dark to bright, every pixel labelled.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

using Feature = std::array<float, 3>;

enum class KMeansBy : uint8_t { Colour, Brightness };

// One feature per pixel of an Rgb8 or Rgba8 frame, in raster order: (R, G, B), or the luma
// (L, L, L) with L = 0.299 R + 0.587 G + 0.114 B in floats.
std::vector<Feature> pixel_features(const Frame& frame, KMeansBy by);

// The index of the centre nearest to `f` (squared distance); the lower index on a tie.
size_t nearest_centre(const std::vector<Feature>& centres, const Feature& f);

// k centres fitted on every s-th pixel (s = max(n / 20000, 1)), k-means++ seeding, at most
// 30 Lloyd passes, ordered by brightness ascending (stable). All zero for an empty picture.
std::vector<Feature> fit_colour_centres(const Frame& frame, KMeansBy by, size_t k);

struct ClusterLabels {
  std::vector<uint8_t> labels;  // one per pixel, raster order
  std::vector<size_t> counts;   // pixels per centre
};

// Every pixel's nearest centre, on the compute pool.
ClusterLabels label_pixels(const Frame& frame, KMeansBy by, const std::vector<Feature>& centres);

// The mean colour of each cluster's pixels (rounded, clamped; black when empty).
std::vector<std::array<uint8_t, 3>> cluster_mean_colours(const Frame& frame, const ClusterLabels& labels);

}  // namespace zorq::imaging
