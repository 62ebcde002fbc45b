#pragma once
// A coarse copy of a classifier's stored rows that picks out, for one query, the rows whose
// similarity can be among the largest: each row's values kept to 8 bits with the row's own
// scale, and with them what bounds how far a similarity taken from the copy lies from the one
// the vote computes in floats. Only the rows it picks are read in full, so a frame's vote reads
// about a quarter of the bytes, and leaves the backbone's weights in the cache.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::classifier {

struct KnnScreen {
  size_t rows = 0, dims = 0;  // 0 rows: no screen, the vote reads every row
  std::vector<int8_t> codes;  // rows × dims: value ≈ scale × code
  std::vector<double> scale;  // per row
  std::vector<double> miss;   // per row: at least the largest |value − scale × code|
  std::vector<double> l1;     // per row: at least the sum of |value|
  std::vector<double> l2;     // per row: at least the root of the sum of value²
  double largest = 0;         // the largest |value| of all rows
};

// The screen of `rows` rows of `dims` values. Empty where a value is not finite or the rows are
// too many or too wide for its integer sums.
KnnScreen make_knn_screen(std::span<const float> stored, size_t rows, size_t dims);

// The rows, in row order, whose similarity to `query` over the rows' whole width may be among
// the `k` largest. Empty where the screen cannot say: no screen, a query shorter than the rows,
// a query value that is not finite, a query of zeros, or values whose products may overflow.
std::vector<uint32_t> knn_candidates(const KnnScreen& screen, std::span<const float> query, size_t k);

namespace detail {
// out[i] for the rows i in [b, e) of `codes` (rows × dims): the exact sum of q[k] × code[k],
// by the kernel every processor runs and by the widest one this processor runs (the screen's).
void code_dots_baseline(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e, int32_t* out);
void code_dots_widest(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e, int32_t* out);
}  // namespace detail

}  // namespace zorq::classifier
