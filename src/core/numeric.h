#pragma once
// Number rules shared by every module: saturating casts, rounding half away from zero.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zorq {

// Float or integer to integer: clamps to the target's range, NaN becomes 0.
// A float is truncated toward zero first (like a plain cast, but never undefined).
template <std::integral To, class From>
constexpr To saturating_cast(From v) noexcept {
  using L = std::numeric_limits<To>;
  if constexpr (std::is_floating_point_v<From>) {
    if (v != v) return To{0};
    if (v <= static_cast<From>(L::min())) return L::min();
    // max() may not be representable; compare against 2^digits instead
    constexpr From limit = static_cast<From>(static_cast<long double>(L::max()) + 1.0L);
    if (v >= limit) return L::max();
    return static_cast<To>(v);
  } else if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
    if constexpr (sizeof(From) > sizeof(To)) {
      if (v < static_cast<From>(L::min())) return L::min();
      if (v > static_cast<From>(L::max())) return L::max();
    }
    return static_cast<To>(v);
  } else if constexpr (std::is_signed_v<From>) {
    if (v < 0) return To{0};
    if (static_cast<std::make_unsigned_t<From>>(v) > L::max()) return L::max();
    return static_cast<To>(v);
  } else {
    if (v > static_cast<std::make_unsigned_t<To>>(L::max())) return L::max();
    return static_cast<To>(v);
  }
}

// Rounds half away from zero, then saturates (NaN to 0).
template <std::integral To, std::floating_point From>
constexpr To round_saturate(From v) noexcept {
  return saturating_cast<To>(std::round(v));
}

// A float stored as an 8-bit pixel: rounded half away from zero, clamped to 0..255.
inline uint8_t to_u8(float v) noexcept { return round_saturate<uint8_t>(v); }
inline uint8_t to_u8(double v) noexcept { return round_saturate<uint8_t>(v); }

}  // namespace zorq
