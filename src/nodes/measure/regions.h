#pragma once
// The region blocks: Watershed (split touching objects, or close cells between lines),
// Superpixels (SLIC) and Active Contour (a snake settling on an object's edges).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "imaging/points.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class NodeContext;
}

namespace zorq::nodes {

// Packed RGB of a watershed label map: lines white, 0 black, region k in the hue
// k * 137.508 degrees (every channel 60..240).
PixelBytes label_colours(std::span<const uint32_t> labels);

// The watershed loop over `port`: a black-and-white result on "frames" for every picture and,
// when `labels_wanted`, the coloured regions on "labels".
void transform_watershed_body(runtime::NodeContext& ctx, std::string_view port, bool labels_wanted);

// Area (shoelace) and length of a closed outline; both 0 without points.
struct OutlineMeasures {
  double area = 0.0;
  double perimeter = 0.0;
};
OutlineMeasures outline_measures(std::span<const imaging::Point> outline);

NodeSpec transform_watershed_spec();
NodeSpec transform_superpixels_spec();
NodeSpec transform_active_contour_spec();

runtime::NodeKind transform_watershed_kind();
runtime::NodeKind transform_superpixels_kind();
runtime::NodeKind transform_active_contour_kind();

}  // namespace zorq::nodes
