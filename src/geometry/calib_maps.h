#pragma once
// Picture corrections from a calibration: the lens-corrected view and the flat view of the
// board's plane, both as source-position maps applied by one bilinear resampler.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/pixel_bytes.h"
#include "geometry/calib_model.h"

namespace zorq::geometry {

// One (x, y) input position per output pixel, row-major; NaN: shows nothing. A frame-sized
// map is made without a clearing pass, in a recycled block (every entry is written).
using SourceMap = std::vector<std::pair<float, float>, UninitAllocator<std::pair<float, float>>>;

struct FlatView {
  double origin_x = 0, origin_y = 0;  // board point at the top-left corner of pixel (0, 0)
  double scale = 1;                   // board units per output pixel
  uint32_t width = 1, height = 1;
};

// Where the distortion-free view's pixel (u, v) lies in the camera picture.
std::pair<float, float> lens_source_position(const CameraModel& cam, double u, double v);

SourceMap lens_map(const CameraModel& cam, uint32_t width, uint32_t height);

// The window of the board plane that the frame's border sees, at about the picture's own
// resolution at the board's centre, the longer side held to max_side pixels.
FlatView flat_view_scale(const CameraModel& cam, const BoardPose& pose, uint32_t frame_width, uint32_t frame_height,
                         double board_width, double board_height, uint32_t max_side);

SourceMap flat_view_map(const CameraModel& cam, const BoardPose& pose, const FlatView& view);

// Bilinear resampling of packed RGB8 through a map; 3 bytes per map entry, black outside.
PixelBytes undistort_image(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, const SourceMap& map,
                           uint32_t out_width);

}  // namespace zorq::geometry
