#pragma once
// Marks a plain loop for the vectoriser in every build type, also built for AVX2 on x86-64
// and picked at load time. Floats are never contracted, so both paths give the same values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_VECTOR_LOOP \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_VECTOR_LOOP __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_VECTOR_LOOP
#endif
