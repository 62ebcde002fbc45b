#pragma once
// Brightness gradients of grey planes (3 x 3 Sobel over 4, optional Gaussian smoothing)
// and thin edge maps from them (non-maximum suppression and a two-level hysteresis).
#include <cstdint>
#include <vector>

#include "core/pixel_bytes.h"
#include "imaging/planes.h"

namespace zorq::imaging {

// A gradient plane, written whole before it is read: a large one comes from the pixel
// recycle, so frame after frame it keeps its pages instead of faulting them in again.
using GradientPlane = std::vector<float, UninitAllocator<float>>;

// Row-major planes of the source's size; gx grows to the right, gy downwards.
struct Gradients {
  GradientPlane magnitude;
  GradientPlane gx;
  GradientPlane gy;
};

// sigma <= 0: no smoothing. A sharp step of height H gives a magnitude of H beside it.
Gradients gradients(const Gray& plane, float sigma);

// The magnitude of `gradients` as bytes (rounded half away from zero, at most 255), made row
// by row without the float planes.
std::vector<uint8_t> gradient_strength(const Gray& plane, float sigma);

// 0/1 bytes: ridges of the magnitude that reach `high`, grown through ridges >= `low`.
std::vector<uint8_t> canny_edges(const Gray& plane, float sigma, float low, float high);
// The same into `out`, whose bytes are reused.
void canny_edges(const Gray& plane, float sigma, float low, float high, std::vector<uint8_t>& out);

struct EdgeGradients {
  std::vector<uint8_t> edges;
  std::vector<float> gx;
  std::vector<float> gy;
};

// canny_edges and the gx, gy planes of gradients() with the same sigma, from one pass over
// the smoothed picture.
EdgeGradients canny_with_gradients(const Gray& plane, float sigma, float low, float high);
// The same into `out`, whose gradient planes are reused.
void canny_with_gradients(const Gray& plane, float sigma, float low, float high, EdgeGradients& out);

}  // namespace zorq::imaging
