#pragma once
// The periodic-pattern filter: a regular texture puts its energy into a few isolated
// frequencies. pattern_peaks finds them by comparing each coefficient with the usual
// power at its distance from the zero frequency; notch_mask cuts a soft notch around each.
#include <cstddef>
#include <span>
#include <vector>

#include "imaging/fft.h"

namespace zorq::imaging {

// Indexes (ascending) of the coefficients at a radius of at least min_radius (cycles per
// pixel) whose power exceeds strength times the median power of their ring and that no
// neighbour (of 8, wrapping around the matrix) outranks. Mirror images are both listed.
std::vector<size_t> pattern_peaks(const Spectrum& spectrum, float min_radius, float strength);

// A weight per coefficient: 1, except min(weight, d^2) within d = distance / radius < 1 of
// each peak, wrapping around the matrix. Only the spectrum's padded size is read.
std::vector<float> notch_mask(const Spectrum& spectrum, std::span<const size_t> peaks, float radius);

}  // namespace zorq::imaging
