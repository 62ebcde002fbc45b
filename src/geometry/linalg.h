#pragma once
// Small dense linear algebra for the geometry fits: square solves, least squares and the
// eigen decomposition of small symmetric matrices. Matrices are row-major, n * n values.
#include <cstddef>
#include <optional>
#include <vector>

namespace zorq::geometry {

// Solves A x = b by Gaussian elimination with partial pivoting. The pivot of column k is the
// row with the largest magnitude from k down, the last such row among equals; a pivot below
// `min_pivot` in magnitude gives nothing. Rows whose multiplier is exactly 0 are skipped.
// A and b are consumed as scratch space.
std::optional<std::vector<double>> solve_linear(std::vector<double> a, std::vector<double> b, size_t n,
                                                double min_pivot = 1e-15);

// The x minimising |A x - b|^2 for an m x n matrix A (m >= n), through the normal equations;
// nothing when AᵀA is singular.
std::optional<std::vector<double>> least_squares(const std::vector<double>& a, const std::vector<double>& b,
                                                 size_t m, size_t n);

struct SymmetricEigen {
  std::vector<double> values;   // ascending
  std::vector<double> vectors;  // column j (row-major n * n) belongs to values[j]
};

// Cyclic Jacobi rotations of a symmetric n x n matrix (only its upper triangle is read).
SymmetricEigen symmetric_eigen(const std::vector<double>& a, size_t n);

}  // namespace zorq::geometry
