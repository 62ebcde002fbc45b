#pragma once
// gaussian_blur (imgops.h) into a plane the caller keeps, for passes run on every picture.
#include <cstddef>
#include <span>

namespace zorq::imaging {

// As gaussian_blur, into `out` (width * height values), which may be the plane itself.
void gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma, std::span<float> out);

}  // namespace zorq::imaging
