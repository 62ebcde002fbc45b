#pragma once
// Drawn areas on pictures: a polygon given as fractions of the picture rasterised on pixel
// centres, the raster kept while neither the points nor the picture size change (blocks that
// take an area parameter re-read it for every picture), and blanking the pixels outside it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"
#include "imaging/planes.h"
#include "imaging/draw.h"

namespace zorq::imaging {

// A point as a fraction of the picture's width and height (0 left/top, 1 right/bottom).
struct FractionPoint {
  float x = 0.f;
  float y = 0.f;
};

// Fractions to pixels as 64-bit floats: x * width, y * height (no half-pixel shift, no clamp).
template <class Points>
std::vector<std::array<double, 2>> polygon_pixels(const Points& points, uint32_t width, uint32_t height) {
  std::vector<std::array<double, 2>> out;
  out.reserve(std::size(points));
  for (const auto& p : points) out.push_back({double(p.x) * double(width), double(p.y) * double(height)});
  return out;
}

// The inside plane of one area, rasterised again only when the points (compared as 32-bit
// floats; NaN never equal) or the picture size differ from the last call's. Owned by one
// block thread; not for sharing between threads.
class PolygonRaster {
 public:
  // Points: any list of values with float members x and y (fractions).
  template <class Points>
  const Mask& plane(const Points& points, uint32_t width, uint32_t height) {
    if (!matches(points, width, height)) {
      std::vector<FractionPoint> copy;
      copy.reserve(std::size(points));
      for (const auto& p : points) copy.push_back({float(p.x), float(p.y)});
      rebuild(std::move(copy), width, height);
    }
    return plane_;
  }

  // Rasterisations so far (a steady area costs one).
  uint64_t builds() const noexcept { return builds_; }

 private:
  template <class Points>
  bool matches(const Points& points, uint32_t width, uint32_t height) const {
    if (builds_ == 0 || width != plane_.width || height != plane_.height || std::size(points) != points_.size())
      return false;
    size_t i = 0;
    for (const auto& p : points) {
      if (!(float(p.x) == points_[i].x) || !(float(p.y) == points_[i].y)) return false;
      ++i;
    }
    return true;
  }
  void rebuild(std::vector<FractionPoint> points, uint32_t width, uint32_t height);

  std::vector<FractionPoint> points_;
  Mask plane_;
  uint64_t builds_ = 0;
};

// How pixels outside the kept area are blanked.
enum class BlankFill : uint8_t { Black, White, Gray, Dimmed };

// An Rgb8 frame derived from `frame` (stride width * 3; alpha dropped, a Gray16 frame taken
// in its display form) in which every pixel whose plane value differs from `kept` is
// replaced: black 0, white 255, gray 128, dimmed each byte >> 2. The plane holds width *
// height values (Bug otherwise). Rows run on the pool.
Frame blank_area(const Frame& frame, std::span<const uint8_t> plane, uint8_t kept, BlankFill fill);

}  // namespace zorq::imaging
