#pragma once
// What alignment shares: the motion kinds, the 3 x 3 transform and the small seeded
// random generator, so every random choice can be replayed from its seed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorq::geometry {

enum class MotionKind : uint8_t { Shift = 0, ShiftRotation = 1, ShiftRotationScale = 2, Perspective = 3 };

// Point pairs one fit needs: 1, 2, 2, 4.
size_t min_samples(MotionKind kind) noexcept;
// "shift", "shift + rotation + scale" and "perspective" exactly; any other text turns and shifts.
MotionKind motion_kind_from_text(std::string_view text) noexcept;

struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

// Row-major [[m0 m1 m2] [m3 m4 m5] [m6 m7 m8]]; maps (x, y) projectively.
struct Mat3 {
  std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};

  static Mat3 identity() { return Mat3{}; }
  double operator[](size_t i) const { return m[i]; }
  double& operator[](size_t i) { return m[i]; }

  Point2 apply(double x, double y) const noexcept {
    const double w = m[6] * x + m[7] * y + m[8];
    return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
  }
  Point2 apply(Point2 p) const noexcept { return apply(p.x, p.y); }
  double determinant() const noexcept;
  // Adjugate over the determinant; callers check the determinant first.
  Mat3 inverse() const noexcept;
  Mat3 divided(double s) const noexcept;
  friend Mat3 operator*(const Mat3& a, const Mat3& b) noexcept;
};

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) noexcept : state_(seed ^ kGamma) {}
  static SplitMix64 from_state(uint64_t state) noexcept {
    SplitMix64 g(0);
    g.state_ = state;
    return g;
  }
  uint64_t next_u64() noexcept {
    state_ += kGamma;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, 1), 53 random bits.
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  uint64_t state() const noexcept { return state_; }

 private:
  static constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
  uint64_t state_;
};

}  // namespace zorq::geometry
