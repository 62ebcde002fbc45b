/*
 * Matches binary descriptors exhaustively by Hamming distance. The picture's descriptors are
 * packed into one flat array, which reference keypoints scan in parallel for their nearest and
 * second nearest entries. Candidates that pass the distance and ratio tests are then sorted
 * serially by picture keypoint, so that the closest reference wins each one.
 */
#include "geometry/keypoints_match.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/pool.h"

namespace zorq::geometry {

namespace {
struct Candidate {
  size_t reference = 0;
  size_t picture = 0;
  uint32_t distance = 0;
};
constexpr uint32_t kMaxDistance = 80;

// The distances from one descriptor to n packed ones (four words each). Built for processors
// with a population-count instruction too: without it each count is a library call.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("popcnt", "default")))
#endif
void distances(const uint64_t* __restrict a, const uint64_t* __restrict packed, size_t n, uint32_t* __restrict out) {
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  for (size_t j = 0; j < n; ++j) {
    const uint64_t* b = packed + 4 * j;
    out[j] = uint32_t(std::popcount(a0 ^ b[0]) + std::popcount(a1 ^ b[1]) + std::popcount(a2 ^ b[2]) +
                      std::popcount(a3 ^ b[3]));
  }
}
}  // namespace

std::vector<FeatureMatch> match_features(const std::vector<Keypoint>& reference,
                                         const std::vector<Keypoint>& picture, float ratio) {
  std::vector<FeatureMatch> result;
  if (picture.empty()) return result;
  std::vector<uint64_t> packed(picture.size() * 4);
  for (size_t j = 0; j < picture.size(); ++j)
    std::copy(picture[j].descriptor.begin(), picture[j].descriptor.end(), packed.begin() + ptrdiff_t(4 * j));
  // One slot per reference lets the chunks write without locking, and keeps the candidates in
  // reference order however the work is split.
  std::vector<std::optional<Candidate>> kept(reference.size());
  parallel_for(reference.size(), 32, [&](size_t begin, size_t end) {
    std::vector<uint32_t> d(picture.size());
    for (size_t i = begin; i < end; ++i) {
      distances(reference[i].descriptor.data(), packed.data(), picture.size(), d.data());
      uint32_t best = std::numeric_limits<uint32_t>::max(), second = best;
      size_t index = 0;
      for (size_t j = 0; j < picture.size(); ++j) {
        if (d[j] < best) {
          second = best;
          best = d[j];
          index = j;
        } else {
          // A tie with the best lands here and makes second equal to best, so a ratio of 1 or less
          // rejects ambiguous matches.
          second = std::min(second, d[j]);
        }
      }
      // With ratio 0.8 and best 40, a second of 51 passes (40.8 > 40) and 45 fails (36). With a
      // single picture keypoint, second keeps its huge starting value.
      if (best <= kMaxDistance && float(second) * ratio > float(best)) kept[i] = Candidate{i, index, best};
    }
  });
  std::vector<Candidate> records;
  for (const auto& k : kept)
    if (k) records.push_back(*k);
  // Stability matters: at equal picture and distance the lower reference index stays first and is
  // the one kept below.
  std::stable_sort(records.begin(), records.end(), [](const Candidate& a, const Candidate& b) {
    return a.picture != b.picture ? a.picture < b.picture : a.distance < b.distance;
  });
  for (size_t i = 0; i < records.size(); ++i)
    if (i == 0 || records[i].picture != records[i - 1].picture)
      result.push_back({records[i].reference, records[i].picture});
  return result;
}

}  // namespace zorq::geometry
