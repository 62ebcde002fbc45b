#pragma once
// Eight float lanes as GCC vector types, for loops the -O2 vectoriser leaves scalar. They
// lower to whatever the build target has; vectors pass by reference, since their by-value
// passing differs between the baseline and the AVX2 clones.
#include <cstdint>
#include <cstring>

#include "imaging/vector_loop.h"

namespace zorq::imaging::detail {

typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

inline void load8(F8& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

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
