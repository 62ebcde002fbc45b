/*
 * Small dense linear algebra on row-major matrices held in flat vectors. Least squares forms the
 * normal equations and hands them to the elimination solver, which reports a pivot below its floor
 * as an empty result. The symmetric eigenproblem is solved separately, by Jacobi rotations
 * repeated until the off-diagonal part has all but vanished.
 */
#include "geometry/linalg.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace zorq::geometry {

// Gaussian elimination with partial pivoting, then back substitution. Both a and b are taken by
// value because they are overwritten as workspace.
std::optional<std::vector<double>> solve_linear(std::vector<double> a, std::vector<double> b, size_t n,
                                                double min_pivot) {
  for (size_t k = 0; k < n; ++k) {
    size_t piv = k;
    double best = std::abs(a[k * n + k]);
    for (size_t r = k + 1; r < n; ++r) {
      const double v = std::abs(a[r * n + k]);
      if (v >= best) {
        best = v;
        piv = r;
      }
    }
    // Written as a negated >= so that a NaN pivot is rejected too.
    if (!(best >= min_pivot)) return std::nullopt;
    if (piv != k) {
      std::swap_ranges(a.begin() + k * n, a.begin() + (k + 1) * n, a.begin() + piv * n);
      std::swap(b[k], b[piv]);
    }
    const double d = a[k * n + k];
    for (size_t r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / d;
      if (f == 0.0) continue;
      for (size_t j = k; j < n; ++j) a[r * n + j] -= a[k * n + j] * f;
      b[r] -= f * b[k];
    }
  }
  std::vector<double> x(n, 0.0);
  // Runs from the last row up, since each unknown needs those after it.
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
    x[i] = s / a[i * n + i];
  }
  return x;
}

std::optional<std::vector<double>> least_squares(const std::vector<double>& a, const std::vector<double>& b,
                                                 size_t m, size_t n) {
  std::vector<double> ata(n * n, 0.0), atb(n, 0.0);
  for (size_t r = 0; r < m; ++r) {
    const double* row = &a[r * n];
    for (size_t i = 0; i < n; ++i) {
      if (row[i] == 0.0) continue;
      for (size_t j = 0; j < n; ++j) ata[i * n + j] += row[i] * row[j];
      atb[i] += row[i] * b[r];
    }
  }
  // Scale the pivot floor with the matrix so that well-posed problems in large units pass.
  double scale = 0.0;
  for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(ata[i * n + i]));
  // The largest diagonal entry bounds every entry of a matrix of this form. At 1e6 the floor is
  // 1e-8; below 1 it stays at 1e-14.
  return solve_linear(std::move(ata), std::move(atb), n, std::max(scale, 1.0) * 1e-14);
}

SymmetricEigen symmetric_eigen(const std::vector<double>& in, size_t n) {
  std::vector<double> a(n * n);
  // Only the upper triangle of the input is read; mirroring it makes the working copy exactly
  // symmetric.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) a[i * n + j] = i <= j ? in[i * n + j] : in[j * n + i];
  std::vector<double> v(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  // Zeroing one pair can refill another, hence repeated sweeps; the cap ends the loop even if the
  // threshold is never met.
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
    if (off < 1e-30) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        // The smaller root for the tangent keeps the turn within 45 degrees. For diagonal entries
        // 2 and 2 with apq 1, theta is 0 and t is 1, giving 1 and 3 on the diagonal.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        // The columns were turned above; turning the rows by the same angle completes the
        // similarity transform, which preserves the eigenvalues.
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not values, so that each eigenvector can follow its eigenvalue, in ascending
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x * n + x] < a[y * n + y]; });
  SymmetricEigen out;
  out.values.resize(n);
  out.vectors.resize(n * n);
  for (size_t j = 0; j < n; ++j) {
    out.values[j] = a[order[j] * n + order[j]];
    // Column j of vectors belongs to values[j]; its sign is not normalised.
    for (size_t k = 0; k < n; ++k) out.vectors[k * n + j] = v[k * n + order[j]];
  }
  return out;
}

}  // namespace zorq::geometry
