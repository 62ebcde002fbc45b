#pragma once
// This process's memory as /proc reports it, for benchmarks that hold memory fixed.
#include <fstream>
#include <string>

namespace zorq::bench {

// kB of a "VmHWM:"/"VmRSS:" line of /proc/self/status.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Starts a new peak for "VmHWM:".
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zorq::bench
