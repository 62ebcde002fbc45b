#pragma once
// Matching a predicted mask against a true one within a pixel tolerance: the counts behind
// boundary precision and recall, shared by segmentation scoring and pixel classifier training.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::imaging {

// Every pixel within `radius` (dx² + dy² ≤ r²) of a set pixel; a copy for radius 0. Planes are
// one byte per pixel (0 or 1), rows packed.
std::vector<uint8_t> dilate_by_disc(std::span<const uint8_t> plane, size_t width, size_t height, uint32_t radius);

struct BoundaryCounts {
  uint64_t matched_predicted = 0;
  uint64_t predicted = 0;
  uint64_t matched_true = 0;
  uint64_t truth = 0;
  std::vector<uint8_t> matched_predicted_plane;  // P and the disc around T
  std::vector<uint8_t> matched_true_plane;       // T and the disc around P
};

// P = B and V, T = E and V; planes of different lengths are combined over the shortest.
BoundaryCounts boundary_match_counts(std::span<const uint8_t> predicted, std::span<const uint8_t> expert,
                                     std::span<const uint8_t> valid, size_t width, size_t height, uint32_t tolerance);

}  // namespace zorq::imaging
