#pragma once
// Marks a plain loop function for the vectoriser in every build type (the -O2 cost model
// leaves most loops scalar) and, on x86-64, for an extra AVX2 build picked at load time.
// Floats are never contracted, so every path rounds as the scalar loop does.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_VECTOR_LOOP \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_VECTOR_LOOP __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_VECTOR_LOOP
#endif

// As ZORQ_VECTOR_LOOP, for loops that choose per value between results of float
// comparisons: without trapping math the vectoriser may turn those choices into selects.
// Results are the same; only floating-point exception flags may differ.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_VECTOR_SELECT_LOOP                    \
  __attribute__((target_clones("avx2", "default"), \
                 optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_VECTOR_SELECT_LOOP \
  __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")))
#else
#define ZORQ_VECTOR_SELECT_LOOP
#endif
