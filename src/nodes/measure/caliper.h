#pragma once
// Caliper: edges found to a tenth of a pixel along a measuring line across a part, and one
// measurement per picture from them (a width, an edge's position or the number of edges),
// checked against optional limits.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "core/json.h"
#include "imaging/line_profile.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct CaliperOutcome {
  std::optional<double> value;    // in the block's unit; a plain count for "count edges"
  std::optional<std::string> problem;  // why nothing was measured, or the limit crossed
  bool ok = false;
};

// The measurement named by `measure` from the edges (in profile order) at pixel size `scale`,
// judged against the limits (0 = none; a value equal to a limit is within it).
CaliperOutcome caliper_outcome(std::span<const imaging::ProfileEdge> edges, std::string_view measure, double scale,
                               double min, double max);

// One event entry per edge: distance along the line (scaled), its point in pixels (p0 +
// position * d), contrast and polarity.
Json caliper_edge_records(std::span<const imaging::ProfileEdge> edges, std::array<double, 2> p0,
                          std::array<double, 2> d, double scale);

NodeSpec measure_caliper_spec();
runtime::NodeKind measure_caliper_kind();

}  // namespace zorq::nodes
