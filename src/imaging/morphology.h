#pragma once
// Grey-level morphology of whole frames (R, G and B as independent 8-bit levels): erode,
// dilate and the operations built from them, over ellipse, square or cross kernels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"
#include "core/stop_check.h"
#include "imaging/rgba.h"

namespace zorq::imaging {

enum class MorphOp : uint8_t {
  Erode = 0,
  Dilate = 1,
  Open = 2,
  Close = 3,
  Gradient = 4,
  TopHat = 5,
  BlackHat = 6,
  Thin = 7,
};
enum class KernelShape : uint8_t { Ellipse = 0, Square = 1, Cross = 2 };
enum class MorphMode : uint8_t { Erode, Dilate };

// The kernel pixels (dx, dy) with -half <= dx <= half on row dy.
struct KernelRow {
  int32_t dy = 0;
  int32_t half = 0;
};
using KernelRowList = std::vector<KernelRow>;

// Half-width of row dy (-r <= dy <= r) of a kernel of radius r.
int32_t kernel_row_extents(KernelShape shape, int32_t r, int32_t dy);

// The row lists one step runs one after the other: one list for the ellipse and the
// cross; a horizontal then a vertical segment for the square.
std::vector<KernelRowList> kernel_rows(KernelShape shape, int32_t r);

// `count` erosion (minimum) or dilation (maximum) steps over the kernel; pixels outside
// the picture never take part. Alpha is 255 in the result.
RgbaBuffer morphology_pass(const RgbaBuffer& buffer, std::span<const KernelRowList> kernel, MorphMode mode,
                           uint32_t count);

// The morphology operation on a frame, an Rgba8 frame of the size of to_rgba(frame).
// Radius size / 2; iterations 0 counts as 1. Thin ignores shape, size and iterations. A wide
// kernel repeated takes seconds: `stop` is asked before every step over the picture (and
// every thinning pass), and Stopped thrown once it is set.
Frame morphology(const Frame& frame, MorphOp op, KernelShape shape, uint32_t size, uint32_t iterations,
                 const StopCheck& stop = {});

}  // namespace zorq::imaging
