#pragma once
// The NVIDIA GPU as the driver's own tool reports it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::platform {

struct GpuInfo {
  std::string name;
  std::string arch;  // "sm" + compute capability without its dot: "sm86"
};

// What a program printed on standard output, when it ended with code 0 within `limit`;
// none when it cannot be started, fails, or runs too long (it is killed then).
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The first line of `nvidia-smi --query-gpu=name,compute_cap --format=csv,noheader`.
std::optional<GpuInfo> parse_gpu_line(std::string_view output);

// Runs `nvidia-smi` (found on PATH) for at most `limit`; none without an NVIDIA GPU.
std::optional<GpuInfo> nvidia_gpu_probe(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zorq::platform
