#pragma once
// The added noise of picture augmentation. Value i of a picture takes outputs 2i + 1 and
// 2i + 2 of a SplitMix64 stream, u1 = (o1 >> 11 + 1) 2^-53 and u2 = (o2 >> 11) 2^-53, and
// gets the deviate sqrt(-2 ln u1) cos(2 pi u2) in doubles. The logarithm and cosine are
// our own (under an ulp), so the AVX2 and the plain path give the same bits everywhere,
// whatever the libm, and any row can be noised on its own.
#include <cstddef>
#include <cstdint>

namespace zorq::imaging::detail {

// ln x for 0 < x <= 1.
double noise_log(double x);
// cos x for 0 <= x <= 2 pi.
double noise_cos(double x);

// The deviates of values first .. first + count - 1 of the stream started at `state`
// (the state before its first output).
void noise_deviates(uint64_t state, size_t first, size_t count, double* out);

// The most values the vector paths take at once (8, 4 or 1), so tests can check each
// width the processor has; gives the previous setting. kernels::set_simd(false) means 1.
unsigned set_noise_lanes(unsigned most);

// v[k] = v[k] + amount * float(deviate of value first + k), k < count.
void add_noise(float* v, size_t first, size_t count, uint64_t state, float amount);

}  // namespace zorq::imaging::detail
