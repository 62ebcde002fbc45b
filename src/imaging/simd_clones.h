#pragma once
// Marks a hot loop for an extra AVX2 build chosen at run time (GCC function clones), so
// the binary stays portable while capable machines get the wider vectors.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ZORQ_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZORQ_SIMD_CLONES
#endif
