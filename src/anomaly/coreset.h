#pragma once
// Greedy farthest-point coreset of patch rows, measured in a fixed random projection to 64
// values; the same input gives the same bank on any number of threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zorq::anomaly {

inline constexpr uint64_t kCoresetCandidates = 120000;
inline constexpr uint64_t kCoresetProjection = 64;
inline constexpr uint64_t kCoresetSeed = 24301;

using CoresetProgress = std::function<void(uint64_t done, uint64_t total)>;

// The bank: the picked rows in pick order. Error "training stopped" when `cancel` is raised.
std::vector<float> coreset_subsample(std::span<const float> rows, uint64_t dims, uint64_t target,
                                     const CoresetProgress& progress, const std::atomic<bool>& cancel);

// The row indices coreset_subsample picks (the bank's rows, in order).
std::vector<uint64_t> coreset_picks(std::span<const float> rows, uint64_t dims, uint64_t target,
                                    const CoresetProgress& progress, const std::atomic<bool>& cancel);

}  // namespace zorq::anomaly
