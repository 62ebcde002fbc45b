#pragma once
// Cell density of a regular (near-hexagonal) cell layer read from its power spectrum:
// the ring at f = 2 / (sqrt(3) d) for a centre spacing d, without finding any cell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorq::imaging {

struct DensityEstimate {
  // Entry k: k times the mean power of ring k (radius k / fft_size in transform pixels);
  // fft_size / 2 + 1 values.
  std::vector<double> ring_profile;
  double frequency = 0.0;   // refined ring frequency, cycles per pixel of the input plane
  double prominence = 0.0;  // the peak ring over the median of the searched band
  size_t fft_size = 0;      // side L of the square transform, at most 2048
  size_t low_bin = 0;       // first and last ring of the searched band
  size_t high_bin = 0;
  // Input pixels per transformed pixel: 1, or 2^k when a measured box wider or higher than
  // 2048 pixels was halved k times to fit. Ring k lies at k / (fft_size * scale) cycles per
  // input pixel, and the ring at `frequency` is frequency * fft_size * scale.
  size_t scale = 1;
};

// The largest side of the square transform; a measured box above it is halved to fit.
inline constexpr size_t kMaxDensityFft = 2048;

// Estimates the ring of a cell layer whose centre spacing lies between min_spacing and
// max_spacing pixels. `valid`, when given, holds width * height bytes; the bounding box of
// its 1-bytes is measured and its non-zero pixels are windowed. No result when the box is
// under 17 pixels in either direction or the band holds fewer than four rings.
std::optional<DensityEstimate> fourier_density(std::span<const float> plane, size_t width, size_t height,
                                               std::optional<std::span<const uint8_t>> valid, double min_spacing,
                                               double max_spacing);

}  // namespace zorq::imaging
