/*
 * Thins a large set of rows to a few that still cover it, by repeatedly taking the candidate
 * farthest from everything picked so far. coreset_picks chooses the candidates, shrinks each with
 * a random projection and runs the greedy search on the short vectors; coreset_subsample then
 * copies the chosen rows at full width. One generator with a fixed seed serves the candidates
 * first and the matrix second, so changing the order or number of draws changes the picks. Chunk
 * sizes and tie-breaking do not depend on the thread count either.
 */
#include "anomaly/coreset.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::anomaly {

namespace {

constexpr size_t kLanes = 8;                        // candidates side by side in one block
constexpr size_t kBlockFloats = kLanes * kCoresetProjection;
constexpr size_t kChunkBlocks = 256;                // blocks per parallel chunk, fixed: no thread dependence
// A GCC/Clang vector type: arithmetic on it works on all eight floats at once, lane by lane.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// Converting a double outside the uint64_t range is undefined, so both ends are clamped first. The
// negated test also sends NaN to 0.
uint64_t saturate(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}

// Starts at minus infinity so that any real distance beats it.
struct Best {
  float value = -std::numeric_limits<float>::infinity();
  size_t index = 0;
};

}  // namespace

std::vector<uint64_t> coreset_picks(std::span<const float> rows, uint64_t dims, uint64_t target,
                                    const CoresetProgress& progress, const std::atomic<bool>& cancel) {
  if (dims == 0) throw Bug("coreset of rows without values");
  const uint64_t n_rows = rows.size() / dims;
  // Nothing to choose: all rows come back in order, without a progress call or a look at `cancel`.
  if (target >= n_rows) {
    std::vector<uint64_t> all(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) all[i] = i;
    return all;
  }
  SplitMix64 rng{kCoresetSeed};
  std::vector<uint64_t> cand;
  if (n_rows <= kCoresetCandidates) {
    cand.resize(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) cand[i] = i;
  } else {
    cand.resize(kCoresetCandidates);
    const double step = double(n_rows) / double(kCoresetCandidates);
    for (uint64_t i = 0; i < kCoresetCandidates; ++i) {
      const double j = double(rng.next() % 1000) / 1000.0;
      // One random row from each of equal slices: with step 2.5, i = 3 and j = 0.4 give 8.5, so
      // row 8. Neighbouring slices can share a row when the step is not whole. The min guards the
      // last index against rounding.
      cand[i] = std::min(saturate((double(i) + j) * step), n_rows - 1);
    }
  }
  constexpr size_t K = kCoresetProjection;
  std::vector<float> matrix(dims * K);
  for (float& m : matrix) {
    const uint64_t z1 = rng.next(), z2 = rng.next();
    // Box-Muller turns two uniform draws into a normal one. The + 1 keeps u1 above 0, where the
    // logarithm would be infinite.
    const double u1 = double((z1 >> 11) + 1) * 0x1.0p-53;
    const double u2 = double(z2 >> 11) * 0x1.0p-53;
    m = float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2)) * 0.125f;
  }

  // Projections in blocks of kLanes candidates: value k of the lanes side by side, so the
  // distance pass runs across candidates while each sum still goes in order of k.
  const size_t n = cand.size();
  const size_t blocks = (n + kLanes - 1) / kLanes;
  std::vector<float> proj(blocks * kBlockFloats, 0.0f);
  parallel_for(n, 512, [&](size_t b, size_t e) {
    float acc[K];
    for (size_t c = b; c < e; ++c) {
      std::fill(acc, acc + K, 0.0f);
      const float* row = rows.data() + cand[c] * dims;
      for (size_t d = 0; d < dims; ++d) {
        const float x = row[d];
        const float* m = matrix.data() + d * K;
        for (size_t k = 0; k < K; ++k) acc[k] += x * m[k];
      }
      // Candidate 10 goes to block 1, lane 2, with its values kLanes floats apart. No two
      // candidates share a slot, so the chunks need no lock.
      float* dst = proj.data() + (c / kLanes) * kBlockFloats + c % kLanes;
      for (size_t k = 0; k < K; ++k) dst[k * kLanes] = acc[k];
    }
  });

  const float inf = std::numeric_limits<float>::infinity();
  // Squared distance from each candidate to its closest pick; squares are enough, as they are only
  // compared.
  std::vector<float> nearest(blocks * kLanes, inf);
  // Padding lanes past the last candidate must never win.
  for (size_t c = n; c < blocks * kLanes; ++c) nearest[c] = -inf;
  std::vector<uint64_t> picks;
  picks.reserve(target);
  const size_t chunks = chunk_count(blocks, kChunkBlocks);
  std::vector<Best> best(chunks);
  // An index into `cand`, not into the rows. The first pick is simply candidate 0.
  size_t t = 0;
  for (uint64_t i = 0; i < target; ++i) {
    if (i % 256 == 0) {
      if (cancel.load(std::memory_order_relaxed)) throw Error("training stopped");
      if (progress) progress(i, target);
    }
    picks.push_back(cand[t]);
    float tp[K];
    const float* tsrc = proj.data() + (t / kLanes) * kBlockFloats + t % kLanes;
    for (size_t k = 0; k < K; ++k) tp[k] = tsrc[k * kLanes];
    parallel_chunks(blocks, kChunkBlocks, [&](size_t chunk, size_t b, size_t e) {
      Best mine;
      for (size_t blk = b; blk < e; ++blk) {
        const float* p = proj.data() + blk * kBlockFloats;
        Lanes acc = {};
        for (size_t k = 0; k < K; ++k) {
          Lanes v;
          // Copied because the float vector need not have the alignment that reading through a
          // Lanes pointer would demand.
          __builtin_memcpy(&v, p + k * kLanes, sizeof v);
          const Lanes diff = v - tp[k];
          acc += diff * diff;
        }
        float* near = nearest.data() + blk * kLanes;
        for (size_t l = 0; l < kLanes; ++l) {
          // Only the newest pick can lower the minimum, so earlier picks are never revisited: 9
          // with a new distance of 4 becomes 4. The picked candidate itself drops to 0.
          if (acc[l] < near[l]) near[l] = acc[l];
          if (near[l] > mine.value) mine = {near[l], blk * kLanes + l};
        }
      }
      best[chunk] = mine;
    });
    Best all;
    // Merged in chunk order with a strict comparison, so a tie goes to the lowest index whichever
    // thread finished first.
    for (const Best& b : best)
      if (b.value > all.value) all = b;
    t = all.index;
  }
  if (progress) progress(target, target);
  return picks;
}

std::vector<float> coreset_subsample(std::span<const float> rows, uint64_t dims, uint64_t target,
                                     const CoresetProgress& progress, const std::atomic<bool>& cancel) {
  // Zero dims counts as no rows, so the next line returns before coreset_picks could throw.
  const uint64_t n_rows = dims == 0 ? 0 : rows.size() / dims;
  if (target >= n_rows) return {rows.begin(), rows.end()};
  const std::vector<uint64_t> picks = coreset_picks(rows, dims, target, progress, cancel);
  // Rows are stored in the order they were picked, not in input order.
  std::vector<float> bank(picks.size() * dims);
  for (size_t i = 0; i < picks.size(); ++i)
    std::copy_n(rows.data() + picks[i] * dims, dims, bank.data() + i * dims);
  return bank;
}

}  // namespace zorq::anomaly
