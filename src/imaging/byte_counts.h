#pragma once
// Counts of byte values, kept in four interleaved tables so that runs of one value do not
// wait on one counter.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zorq::imaging {

class ByteCounts {
 public:
  void add(const uint8_t* values, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++tables_[0][values[i]];
      ++tables_[1][values[i + 1]];
      ++tables_[2][values[i + 2]];
      ++tables_[3][values[i + 3]];
    }
    for (; i < n; ++i) ++tables_[0][values[i]];
  }
  // Fewer than 2^32 values counted in all.
  uint32_t operator[](size_t value) const {
    return tables_[0][value] + tables_[1][value] + tables_[2][value] + tables_[3][value];
  }

 private:
  std::array<std::array<uint32_t, 256>, 4> tables_{};
};

}  // namespace zorq::imaging
