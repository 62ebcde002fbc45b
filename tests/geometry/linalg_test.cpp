/*
 * Checks the linear solver, the least-squares fit and the symmetric eigen decomposition, all fed
 * flat row-major matrices, against answers worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/linalg.h"

namespace zorq::geometry {
namespace {

TEST(Linalg, SolvesAndRefusesSingularSystems) {
  const auto x = solve_linear({2, 1, -1, -3, -1, 2, -2, 1, 2}, {8, -11, -3}, 3);
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0], 2, 1e-12);
  EXPECT_NEAR((*x)[1], 3, 1e-12);
  EXPECT_NEAR((*x)[2], -1, 1e-12);
  // The second row is twice the first, on the right-hand side too, so solutions exist but no
  // unique one: still refused.
  EXPECT_FALSE(solve_linear({1, 2, 2, 4}, {1, 2}, 2));
  // A zero first pivot needs the row swap.
  const auto y = solve_linear({0, 1, 1, 0}, {3, 4}, 2);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[0], 4);
  EXPECT_EQ((*y)[1], 3);
}

TEST(Linalg, LeastSquaresLine) {
  // y = 2x + 1 with two points moved: slope 1.9, intercept 1.2 by hand.
  std::vector<double> a, b;
  for (int i = 0; i < 5; ++i) {
    a.insert(a.end(), {double(i), 1.0});
    b.push_back(2.0 * i + 1 + (i == 1 ? 0.5 : i == 3 ? -0.5 : 0));
  }
  const auto x = least_squares(a, b, 5, 2);
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0], 1.9, 1e-12);
  EXPECT_NEAR((*x)[1], 1.2, 1e-12);
}

TEST(Linalg, SymmetricEigen) {
  const std::vector<double> m{4, 1, 0, 1, 3, 0, 0, 0, 1};
  // Values come in ascending order. The upper 2 x 2 block has trace 7 and determinant 11, hence (7
  // ± sqrt 5) / 2.
  const SymmetricEigen e = symmetric_eigen(m, 3);
  ASSERT_EQ(e.values.size(), 3u);
  EXPECT_NEAR(e.values[0], 1, 1e-12);
  EXPECT_NEAR(e.values[1], (7 - std::sqrt(5.0)) / 2, 1e-12);
  EXPECT_NEAR(e.values[2], (7 + std::sqrt(5.0)) / 2, 1e-12);
  for (size_t j = 0; j < 3; ++j)
    for (size_t i = 0; i < 3; ++i) {
      double mv = 0;
      // Eigenvectors are columns. Testing M v = λ v leaves their sign free.
      for (size_t k = 0; k < 3; ++k) mv += m[i * 3 + k] * e.vectors[k * 3 + j];
      EXPECT_NEAR(mv, e.values[j] * e.vectors[i * 3 + j], 1e-12);
    }
}

}  // namespace
}  // namespace zorq::geometry
