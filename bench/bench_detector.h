#pragma once
// The random-weight detector the inference and AI-block benchmarks share, written once per
// process by bench/make_bench_detector.py.
#include <filesystem>

#include "bench_script.h"

namespace zorq::bench {

inline const std::filesystem::path& detector_folder() {
  static const std::filesystem::path folder = scripted_folder("make_bench_detector.py", "detector");
  return folder;
}

}  // namespace zorq::bench
