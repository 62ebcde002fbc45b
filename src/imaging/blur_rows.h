#pragma once
// gaussian_blur a band of rows at a time, from rows made on demand: a band holds exactly the
// values of those rows of the whole blur (same weights, reflection and summing order), so
// large planes can be blurred in bands that stay in cache and are never stored whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zorq::imaging {

class GaussianRows {
 public:
  // Writes the `width` source values of row y (0 <= y < height) to `row`.
  using Source = std::function<void(size_t y, float* row)>;
  // Where blurred row y goes (width floats).
  using Sink = std::function<float*(size_t y)>;

  // sigma > 0, width and height >= 1.
  GaussianRows(size_t width, size_t height, float sigma);

  // Blurred rows [y0, y1), in order; reads source rows up to the radius beyond the band.
  void run(size_t y0, size_t y1, const Source& source, const Sink& sink) const;

  int64_t radius() const noexcept { return r_; }
  // The normalised taps, first to last.
  const std::vector<float>& weights() const noexcept { return w_; }

 private:
  size_t width_, height_;
  int64_t r_;
  std::vector<float> w_;
};

}  // namespace zorq::imaging
