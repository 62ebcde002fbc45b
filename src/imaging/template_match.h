#pragma once
// Template matching by the zero-mean normalised correlation coefficient, searched
// exhaustively on the coarsest level of an image pyramid, refined level by level and settled
// on its peak at full resolution.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stop_check.h"
#include "imaging/planes.h"

namespace zorq::imaging {

struct TemplateMatch {
  uint64_t x = 0;  // top-left corner of the placement
  uint64_t y = 0;
  float score = 0.f;  // -1..1
};

// One pyramid level: the picture and the template at the same scale.
struct TemplateLevel {
  Gray picture;
  Gray templ;
};

// Scores of every placement (x0..=x1, y0..=y1) of the template on the picture, in raster
// order. The window must lie within the valid placements.
std::vector<TemplateMatch> ncc_scores(const Gray& picture, const Gray& templ, size_t x0, size_t x1, size_t y0,
                                      size_t y1);

// At most max(max, 1) non-overlapping placements scoring at least min_score, best first.
// A large template can take seconds: `stop` is asked for every row of placements and every
// candidate followed (from the compute pool's threads), and Stopped thrown once it is set.
std::vector<TemplateMatch> match_template(const Gray& picture, const Gray& templ, float min_score, size_t max,
                                          const StopCheck& stop = {});

}  // namespace zorq::imaging
