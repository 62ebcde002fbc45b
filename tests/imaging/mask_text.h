#pragma once
// Small masks written as text rows ('#' set, '.' clear) for the region tests.
#include <string>
#include <vector>

#include "imaging/planes.h"

namespace zorq::test {

inline imaging::Mask parse_mask(const std::vector<std::string>& rows) {
  imaging::Mask m;
  m.width = rows.empty() ? 0 : rows[0].size();
  m.height = rows.size();
  for (const auto& r : rows)
    for (char c : r) m.pixels.push_back(c == '#' ? 1 : 0);
  return m;
}

inline std::vector<std::string> show(const imaging::Mask& m) {
  std::vector<std::string> rows;
  for (size_t y = 0; y < m.height; ++y) {
    std::string r;
    for (size_t x = 0; x < m.width; ++x) r += m.at(x, y) ? '#' : '.';
    rows.push_back(r);
  }
  return rows;
}

}  // namespace zorq::test
