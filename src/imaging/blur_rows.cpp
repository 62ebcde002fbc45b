/*
 * Keeps horizontally filtered rows in a ring of as many slots as there are taps, and sums them
 * vertically for each output row. The constructor fixes the radius and weights; run holds its
 * buffers locally, so separate bands share nothing but the two callbacks.
 */
#include "imaging/blur_rows.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "imaging/blur.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {

GaussianRows::GaussianRows(size_t width, size_t height, float sigma) : width_(width), height_(height) {
  r_ = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  w_ = gaussian_kernel(sigma, -r_, r_);
  float sum = 0.f;
  for (float v : w_) sum += v;
  for (float& v : w_) v /= sum;
}

void GaussianRows::run(size_t y0, size_t y1, const Source& source, const Sink& sink) const {
  y1 = std::min(y1, height_);
  if (y0 >= y1 || width_ == 0) return;
  const size_t taps = w_.size(), pad = size_t(r_), w = width_;
  // The rows one output row reads lie within `taps` consecutive source rows (reflection
  // folds the window onto itself), so slot (row mod taps) never evicts a row still needed.
  std::vector<float> line(w + 2 * pad), across(taps * w);
  // -1 matches no row, so a slot is filled on first use and refilled only when a different source
  // row lands on it.
  std::vector<int64_t> held(taps, -1);
  std::vector<const float*> rows(taps);
  for (size_t y = y0; y < y1; ++y) {
    for (size_t j = 0; j < taps; ++j) {
      // With r_ = 2 and y = 0 the taps read rows 2, 1, 0, 1, 2, so five taps need three source
      // rows.
      const size_t sy = detail::reflect_index(int64_t(y) + int64_t(j) - r_, int64_t(height_));
      float* slot = across.data() + (sy % taps) * w;
      if (held[sy % taps] != int64_t(sy)) {
        float* s = line.data() + pad;
        source(sy, s);
        for (size_t i = 0; i < pad; ++i) {
          line[i] = s[detail::reflect_index(int64_t(i) - r_, int64_t(w))];
          line[pad + w + i] = s[detail::reflect_index(int64_t(w + i), int64_t(w))];
        }
        kernels::fir_row(line.data(), w_.data(), taps, w, slot);
        held[sy % taps] = int64_t(sy);
      }
      rows[j] = slot;
    }
    kernels::fir_rows(rows.data(), w_.data(), taps, w, sink(y));
  }
}

}  // namespace zorq::imaging
