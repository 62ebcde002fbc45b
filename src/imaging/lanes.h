#pragma once
// Eight float lanes as GCC vector types, for loops the -O2 vectoriser leaves scalar. They
// lower to whatever the build target has; vectors pass by reference, since their by-value
// passing differs between the baseline and the AVX2 clones.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imaging/vector_loop.h"

namespace zorq::imaging::detail {

typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

inline void load8(F8& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

// c[j][k] = r[k][j]: an 8 × 8 tile turned in registers (the loops unrolled, so the tile never
// goes through the stack). Pairs interleaved, then quads, then halves swapped.
[[gnu::always_inline]] inline void transpose8(const F8 (&r)[8], F8 (&c)[8]) noexcept {
  F8 t[8], u[8];
  #pragma GCC unroll 8
  for (size_t k = 0; k < 8; k += 2) {
    t[k] = __builtin_shuffle(r[k], r[k + 1], I8{0, 8, 1, 9, 4, 12, 5, 13});
    t[k + 1] = __builtin_shuffle(r[k], r[k + 1], I8{2, 10, 3, 11, 6, 14, 7, 15});
  }
  #pragma GCC unroll 8
  for (size_t k = 0; k < 8; k += 4)
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      u[k + h] = __builtin_shuffle(t[k + h], t[k + h + 2], I8{0, 1, 8, 9, 4, 5, 12, 13});
      u[k + h + 2] = __builtin_shuffle(t[k + h], t[k + h + 2], I8{2, 3, 10, 11, 6, 7, 14, 15});
    }
  // u[0..3] hold columns 0, 2, 1, 3 of rows 0..3 (low half) and columns 4, 6, 5, 7 (high
  // half); u[4..7] the same for rows 4..7.
  constexpr size_t order[4] = {0, 2, 1, 3};
  #pragma GCC unroll 8
  for (size_t q = 0; q < 4; ++q) {
    c[q] = __builtin_shuffle(u[order[q]], u[4 + order[q]], I8{0, 1, 2, 3, 8, 9, 10, 11});
    c[q + 4] = __builtin_shuffle(u[order[q]], u[4 + order[q]], I8{4, 5, 6, 7, 12, 13, 14, 15});
  }
}

// Eight bytes from src as float lanes (byte shuffles: the element-wise conversion from an
// 8-byte vector compiles to one lane at a time).
inline void load8_u8(F8& v, const uint8_t* src) noexcept {
  // One 8-byte load into the low lane: filling a zeroed vector on the stack instead costs a
  // failed store-to-load forward on every call.
  typedef uint64_t U64x4 __attribute__((vector_size(32)));
  uint64_t word;
  std::memcpy(&word, src, sizeof word);
  const U64x4 words = {word, 0, 0, 0};
  U8x32 bytes;
  std::memcpy(&bytes, &words, sizeof bytes);
  const U8x32 zero = {};
  const U8x32 spread = __builtin_shuffle(bytes, zero, U8x32{0, 32, 32, 32, 1, 32, 32, 32, 2, 32, 32, 32, 3, 32, 32, 32,
                                                             4, 32, 32, 32, 5, 32, 32, 32, 6, 32, 32, 32, 7, 32, 32, 32});
  I8 ints;
  std::memcpy(&ints, &spread, sizeof ints);
  v = __builtin_convertvector(ints, F8);
}

// round_u8 of each lane (NaN and negatives to 0, halves away from zero, 255 at most) as the
// eight bytes of a word, lane 0 lowest.
inline void round_u8_word(const F8& value, uint64_t& word) noexcept {
  const F8 zero = {}, top = zero + 255.f, half = zero + 0.5f;
  F8 r = value > zero ? value : zero;
  r = r < top ? r : top;
  I8 t = __builtin_convertvector(r, I8);
  t -= (r - __builtin_convertvector(t, F8)) >= half;  // a true lane is -1
  U8x32 bytes;
  std::memcpy(&bytes, &t, sizeof bytes);
  const U8x32 low = __builtin_shuffle(bytes, U8x32{0, 4, 8, 12, 16, 20, 24, 28});  // each lane's low byte
  typedef uint64_t U64x4 __attribute__((vector_size(32)));
  U64x4 words;
  std::memcpy(&words, &low, sizeof words);
  word = words[0];
}

// round_u8_word's bytes into dst[0..7].
inline void store_round_u8(const F8& value, uint8_t* dst) noexcept {
  uint64_t word;
  round_u8_word(value, word);
  std::memcpy(dst, &word, sizeof word);
}

}  // namespace zorq::imaging::detail
