/*
 * Holds the small matrix and motion-kind helpers that the fitting and outline code build on. None
 * of them reports an error: a zero divisor simply gives infinities or NaN, so callers test
 * determinants and divisors themselves.
 */
#include "geometry/align_math.h"

namespace zorq::geometry {

size_t min_samples(MotionKind kind) noexcept {
  // Indexed by the enum's numeric value, so the order must follow MotionKind; the mask keeps the
  // index inside the table.
  static constexpr uint8_t kMin[4] = {1, 2, 2, 4};
  return kMin[static_cast<uint8_t>(kind) & 3];
}

MotionKind motion_kind_from_text(std::string_view text) noexcept {
  if (text == "shift") return MotionKind::Shift;
  if (text == "shift + rotation + scale") return MotionKind::ShiftRotationScale;
  if (text == "perspective") return MotionKind::Perspective;
  return MotionKind::ShiftRotation;
}

double Mat3::determinant() const noexcept {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

Mat3 Mat3::inverse() const noexcept {
  Mat3 a;
  a.m = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  return a.divided(determinant());
}

Mat3 Mat3::divided(double s) const noexcept {
  Mat3 r;
  for (size_t i = 0; i < 9; ++i) r.m[i] = m[i] / s;
  return r;
}

// The product applies b first and then a, so chained transforms read from right to left.
Mat3 operator*(const Mat3& a, const Mat3& b) noexcept {
  Mat3 r;
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      r.m[i * 3 + j] = a.m[i * 3] * b.m[j] + a.m[i * 3 + 1] * b.m[3 + j] + a.m[i * 3 + 2] * b.m[6 + j];
  return r;
}

}  // namespace zorq::geometry
