#pragma once
// Eight float lanes as GCC vector types, for loops the -O2 vectoriser leaves scalar. They
// lower to whatever the build target has; vectors pass by reference, since their by-value
// passing differs between the baseline and the AVX2 clones.
#include <cstdint>
#include <cstring>

namespace zorq::imaging::detail {

typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));

inline void load8(F8& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

// round_u8 of each lane (NaN and negatives to 0, halves away from zero, 255 at most) into dst[0..7].
inline void store_round_u8(const F8& value, uint8_t* dst) noexcept {
  const F8 zero = {}, top = zero + 255.f, half = zero + 0.5f;
  F8 r = value > zero ? value : zero;
  r = r < top ? r : top;
  I8 t = __builtin_convertvector(r, I8);
  t -= (r - __builtin_convertvector(t, F8)) >= half;  // a true lane is -1
  const U8x8 out = __builtin_convertvector(t, U8x8);
  std::memcpy(dst, &out, sizeof out);
}

}  // namespace zorq::imaging::detail
