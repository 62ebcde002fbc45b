#pragma once
// Evaluate Segmentation ("logic.evaluate_segmentation"): predicted boundary pictures scored
// against expert masks paired by the number in the file name (precision, recall, F1 within a
// pixel tolerance), per picture and over the run, with an optional scores CSV.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "imaging/boundary_match.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Planes are one byte per pixel (0 or 1), rows packed.
using Plane = std::vector<uint8_t>;

using imaging::BoundaryCounts;
using imaging::boundary_match_counts;
using imaging::dilate_by_disc;

struct Scores {
  double precision = 0;
  double recall = 0;
  double f1 = 0;
};
Scores scores_of(uint64_t matched_predicted, uint64_t predicted, uint64_t matched_true, uint64_t truth);

// round(x * 10000) / 10000, halves away from zero.
double round4(double x);

// The colour picture of matches (green), false boundary (yellow) and missed truth (red);
// outside the valid area dimmed to a tenth, the rest to a quarter.
Frame draw_boundary_comparison(const Frame& picture, std::span<const uint8_t> predicted,
                               std::span<const uint8_t> expert, std::span<const uint8_t> valid,
                               std::span<const uint8_t> matched_predicted, std::span<const uint8_t> matched_true);

struct ScoreRow {
  std::string image;
  uint64_t matched_predicted = 0;
  uint64_t predicted = 0;
  uint64_t matched_true = 0;
  uint64_t truth = 0;
};

// Header, one line per row and the TOTAL line; picture names quoted as CSV fields.
std::string scores_csv(const std::vector<ScoreRow>& rows);

NodeSpec logic_evaluate_segmentation_spec();
runtime::NodeKind logic_evaluate_segmentation_kind();

}  // namespace zorq::nodes
