#pragma once
// Points, outlines and line ends of the image library: pixels as 64-bit floats,
// x to the right, y downwards from the top-left corner.
namespace zorq::imaging {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

}  // namespace zorq::imaging
