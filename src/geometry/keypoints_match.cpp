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
}  // namespace

unsigned hamming_distance(const Keypoint& a, const Keypoint& b) noexcept {
  unsigned d = 0;
  for (size_t i = 0; i < 4; ++i) d += unsigned(std::popcount(a.descriptor[i] ^ b.descriptor[i]));
  return d;
}

std::vector<FeatureMatch> match_features(const std::vector<Keypoint>& reference,
                                         const std::vector<Keypoint>& picture, float ratio) {
  std::vector<FeatureMatch> result;
  if (picture.empty()) return result;
  std::vector<std::optional<Candidate>> kept(reference.size());
  parallel_for(reference.size(), 32, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      uint32_t best = std::numeric_limits<uint32_t>::max(), second = best;
      size_t index = 0;
      for (size_t j = 0; j < picture.size(); ++j) {
        const uint32_t d = hamming_distance(reference[i], picture[j]);
        if (d < best) {
          second = best;
          best = d;
          index = j;
        } else {
          second = std::min(second, d);
        }
      }
      if (best <= kMaxDistance && float(second) * ratio > float(best)) kept[i] = Candidate{i, index, best};
    }
  });
  std::vector<Candidate> records;
  for (const auto& k : kept)
    if (k) records.push_back(*k);
  std::stable_sort(records.begin(), records.end(), [](const Candidate& a, const Candidate& b) {
    return a.picture != b.picture ? a.picture < b.picture : a.distance < b.distance;
  });
  for (size_t i = 0; i < records.size(); ++i)
    if (i == 0 || records[i].picture != records[i - 1].picture)
      result.push_back({records[i].reference, records[i].picture});
  return result;
}

}  // namespace zorq::geometry
