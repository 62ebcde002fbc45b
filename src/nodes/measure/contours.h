#pragma once
// Contours: the outline of every white object of a mask, its corners, the plain shape they
// make, its holes and turned rectangle; kept objects become detections and event entries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/outline_shapes.h"
#include "imaging/planes.h"
#include "imaging/points.h"
#include "nodes/measure/classic.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// One white object: its simplified outer outline (pixel corners, picture coordinates), its
// measures, its shape name, the turned rectangle of its outline's hull, its holes, and the
// roundness and solidity of the outline.
struct ContourShape {
  std::vector<imaging::Point> corners;
  BlobMeasure blob;
  std::string shape;
  imaging::RotatedRect rect;
  size_t holes = 0;
  double circularity = 0.0;
  double solidity = 0.0;
};

// The outer boundary of the set pixels of a `width` x `height` 0/1 grid along pixel edges,
// clockwise on screen, from the top-left corner of the first set pixel in raster order: the
// corners where the heading turns. Empty when no pixel is set.
std::vector<imaging::Point> trace_outline(std::span<const uint8_t> grid, size_t width, size_t height);

// One record per 8-connected object, in the raster order of the objects' first pixels;
// measured and named on the compute pool.
std::vector<ContourShape> analyse_mask_shapes(const imaging::Mask& mask, double detail);

// Names one measured object of a mask `width` pixels wide. `detail`: corner tolerance in
// percent of the outline's length (at least one pixel).
ContourShape classify_shape(BlobMeasure blob, size_t width, double detail);

// The drawing colour of a shape name (red, green, blue); unknown names as "other".
std::array<uint8_t, 3> shape_colour(std::string_view shape);

// One detection per object: box of its pixels, the label or, when empty, the shape name.
std::vector<Detection> shape_detections(std::span<const ContourShape> kept, const std::string& label);

// The entries of the "contours" event: lengths and areas at pixel size `scale`, corners in
// pixels.
Json contour_json(std::span<const ContourShape> kept, double scale);

// "{count} {name}" per entry, in name order.
std::vector<std::string> shape_count_texts(const std::map<std::string, size_t>& counts);

// Packed RGB of a mask: set pixels dark gray (90, 90, 90), clear ones black.
PixelBytes dim_mask_rgb(const imaging::Mask& mask);

NodeSpec measure_contours_spec();
runtime::NodeKind measure_contours_kind();

}  // namespace zorq::nodes
