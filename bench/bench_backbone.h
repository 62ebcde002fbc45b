#pragma once
// Backbone folders the benches time, made by a python script of bench/ into a temporary folder on
// first use (fixed seed, no download): the small one of make_bench_anomaly.py, and the random
// ResNet-18 stages the studio shipped before its ImageNet-trained backbone (random_backbone.py).
#include <filesystem>

#include "bench_script.h"

namespace zorq::bench {

inline const std::filesystem::path& bench_backbone_folder() {
  static const std::filesystem::path folder = scripted_folder("make_bench_anomaly.py", "backbone");
  return folder;
}

inline const std::filesystem::path& former_backbone_folder() {
  static const std::filesystem::path folder = scripted_folder("random_backbone.py", "backbone");
  return folder;
}

}  // namespace zorq::bench
