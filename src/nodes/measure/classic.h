#pragma once
// The classic finders: Blob Analysis, with the unit parameters every measuring block shares
// and the detections and event records it reports.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/planes.h"
#include "imaging/components.h"
#include "imaging/region_measure.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// One white object of a mask with its measures (pixels, box, centroid, perimeter,
// circularity, axes, angle, solidity, border contact).
using BlobMeasure = imaging::Region;

// Appends `pixel_size` and `unit`, the last two parameters of every block that reports
// lengths or areas.
NodeSpec pixel_size_params(NodeSpec spec);

// round(v * 1000) / 1000, halves away from zero, as a JSON float; null when not finite.
Json round3(double v);

// `each(i)` for every i of `components` on the compute pool, the largest first, one per task, so
// that no big one starts last and holds up the frame.
void largest_first(const std::vector<imaging::Component>& components, const std::function<void(size_t)>& each);

// `make(measure)` of every object of a 0/1 mask, measured on the compute pool; each result stands
// where a row-by-row scan meets its object.
template <class Make>
auto measure_regions(const imaging::Mask& mask, Make&& make) {
  std::vector<imaging::Component> components = imaging::connected_components(mask, true);
  std::vector<std::decay_t<decltype(make(std::declval<BlobMeasure>()))>> out(components.size());
  largest_first(components, [&](size_t i) {
    out[i] = make(imaging::measure_region(mask.pixels, mask.width, mask.height, std::move(components[i])));
  });
  return out;
}

// The objects of a 0/1 mask, measured on the compute pool, largest first (ties keep the
// order in which a row-by-row scan meets them).
std::vector<BlobMeasure> measure_blobs(const imaging::Mask& mask);

struct BlobLimits {
  double min_area = 20;
  double max_area = 0;  // 0: any
  double min_circularity = 0;
  double max_circularity = 1;
  bool exclude_edge = false;
};

struct BlobSplit {
  std::vector<BlobMeasure> kept;
  std::vector<BlobMeasure> ignored;
};

// Splits sorted objects by area (pixels * scale * scale) and roundness; both lists keep the
// order given.
BlobSplit filter_blobs(std::vector<BlobMeasure> sorted, const BlobLimits& limits, double scale);

// One detection per object: box (min_x, min_y, max_x + 1, max_y + 1), the label, score 1.
std::vector<Detection> blob_detections(std::span<const BlobMeasure> blobs, const std::string& label);
// One record per object: x, y, area, perimeter, length, width, angle, circularity, solidity,
// touches_edge, pixels.
Json blob_records(std::span<const BlobMeasure> blobs, double scale);

// The paint colour of the k-th kept object (k from 1): hue k * 137.508 degrees, every
// channel 60..240.
std::array<uint8_t, 3> blob_colour(size_t k);

// The "blobs" picture: black, kept objects in their colours, ignored ones gray (70, 70, 70).
std::vector<uint8_t> paint_blobs(const BlobSplit& split, size_t width, size_t height);

NodeSpec measure_blobs_spec();
runtime::NodeKind measure_blobs_kind();

}  // namespace zorq::nodes
