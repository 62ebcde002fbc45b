#pragma once
// This process's memory and threads as /proc reports them; no benchmark library, so the soak
// program reads them too.
#include <fstream>
#include <string>

namespace zorq::bench {

// kB of a "VmHWM:"/"VmRSS:" line (or the count of "Threads:") of /proc/self/status.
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
