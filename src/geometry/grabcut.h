#pragma once
// GrabCut: the object inside a loosely drawn area, separated from its surroundings by colour
// models of both and a minimum cut of the 8-neighbour pixel graph, re-learnt over rounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"
#include "core/stop_check.h"
#include "geometry/align_math.h"

namespace zorq::geometry {

using Colour = std::array<double, 3>;

inline constexpr size_t kMixtureSlots = 5;

struct ColourComponent {
  double weight = 0.0;
  Colour mean{};
  std::array<double, 9> inverse{};  // of the regularised covariance, row by row
  double log_const = 0.0;           // ln(weight) - ln(det) / 2; -inf for an empty slot
};

struct ColourMixture {
  std::array<ColourComponent, kMixtureSlots> slots;
};

// k-means (k-means++ seeding, 10 passes) of non-empty `samples` into at most `k` (1..5)
// clusters; one cluster index per sample. Advances `random`.
std::vector<uint8_t> cluster_colours(std::span<const Colour> samples, size_t k, SplitMix64& random);

// The mixture of the samples grouped by `indices` (0..4; pairs up to the shorter list).
// Throws Bug for an index above 4.
ColourMixture fit_colour_mixture(std::span<const Colour> samples, std::span<const uint8_t> indices);

// Log-density of `colour` in each slot, without the common Gaussian constant.
std::array<double, kMixtureSlots> component_scores(const ColourMixture& mixture, const Colour& colour);

// The flow graph of one cut: a node per grid cell, edges to the 8 neighbours, residual
// capacities in flat arrays. Direction j = (dx, dy) in the order (-1,-1), (0,-1), (1,-1),
// (-1,0), (1,0), (-1,1), (0,1), (1,1); 7 - j is its opposite.
struct GridGraph {
  static constexpr uint8_t kFree = 0, kSourceTree = 1, kSinkTree = 2;
  static constexpr uint8_t kTerminalParent = 8, kNoParent = 9;

  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> terminal;   // > 0: from the source; < 0: to the sink
  std::vector<float> neighbour;  // node * 8 + direction
  std::vector<uint8_t> tree;
  std::vector<uint8_t> parent;
  std::vector<uint32_t> timestamp;
  std::vector<uint32_t> distance;
  double flow = 0.0;

  GridGraph(uint32_t width, uint32_t height);

  // The neighbour of `node` in direction `j`, or -1 outside the grid.
  int64_t neighbour_of(size_t node, unsigned j) const noexcept;

  // Growth steps between two looks at the stop check: a cut of a large picture takes seconds.
  static constexpr size_t kStepsPerStopCheck = 16384;

  // Boykov-Kolmogorov augmenting paths; afterwards `tree` holds kSourceTree exactly for the
  // nodes the source still reaches through residual capacity. Asks `stop` every
  // kStepsPerStopCheck growth steps and throws Stopped when it is set.
  void max_flow(const StopCheck& stop = {});
};

// Object pixels (1) of `frame` inside `area` (W x H bytes, 1 inside), after `rounds` (0 as
// 1) of learning and cutting. Deterministic. Throws Bug when `area` is too short. Asks `stop`
// before each round and within each cut; throws Stopped when it is set.
std::vector<uint8_t> grabcut_segment(const Frame& frame, std::span<const uint8_t> area, unsigned rounds,
                                     const StopCheck& stop = {});

}  // namespace zorq::geometry
