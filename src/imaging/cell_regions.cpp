/*
 * Turns a boundary mask into numbered regions and measures each one. Components that are large
 * enough seed a flood over all remaining pixels until the regions meet; areas, sides and border
 * contact are read from that grown label map, while centroids and the valid share use the ungrown
 * component. Label k + 1 stands for cells[k] throughout.
 */
#include "imaging/cell_regions.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/components.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {

using detail::kNeighbours4;

CellRegions cell_regions(const Mask& boundaries, size_t min_cell, size_t min_side,
                         std::optional<std::span<const uint8_t>> valid_area) {
  const size_t w = boundaries.width;
  const size_t h = boundaries.height;
  const size_t n = w * h;
  if (valid_area && valid_area->size() < n)
    throw Bug(fmt::format("cell_regions: valid area of {} bytes for a {}x{} mask", valid_area->size(), w, h));

  std::vector<Component> cells;
  // The floor of 1 keeps empty components out, since the centroid divides by the size.
  for (Component& c : connected_components(boundaries, false))
    if (c.size() >= std::max<size_t>(min_cell, 1)) cells.push_back(std::move(c));

  CellRegions result;
  result.labels.assign(n, 0);
  uint32_t* labels = result.labels.data();
  std::vector<size_t> queue;
  queue.reserve(n);
  for (size_t k = 0; k < cells.size(); ++k)
    for (size_t i : cells[k]) {
      labels[i] = uint32_t(k + 1);
      queue.push_back(i);
    }
  // The queue grows while it is read. All seeds come first, so regions advance one step per round,
  // and a pixel two of them reach in the same round goes to the one queued earlier.
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t p = queue[head];
    const size_t px = p % w;
    const size_t py = p / w;
    for (const auto& [dx, dy] : kNeighbours4) {
      if ((dx < 0 && px == 0) || (dx > 0 && px + 1 == w) || (dy < 0 && py == 0) || (dy > 0 && py + 1 == h))
        continue;
      const size_t q = (py + dy) * w + (px + dx);
      if (labels[q] == 0) {
        labels[q] = labels[p];
        queue.push_back(q);
      }
    }
  }

  const size_t m = cells.size();
  std::vector<size_t> area(m, 0);
  std::vector<uint8_t> touches(m, 0);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint32_t l = labels[y * w + x];
      // A single seed floods the whole grid, so 0 remains only when no component was kept.
      if (l == 0) continue;
      ++area[l - 1];
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) touches[l - 1] = 1;
    }

  std::unordered_map<uint64_t, size_t> contacts;
  auto contact = [&](uint32_t a, uint32_t b) {
    if (a == 0 || b == 0 || a == b) return;
    // The smaller label takes the high half, so 2 beside 5 and 5 beside 2 share one entry.
    const uint64_t key = (uint64_t(std::min(a, b)) << 32) | std::max(a, b);
    ++contacts[key];
  };
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint32_t l = labels[y * w + x];
      // Looking only right and down counts each pair of adjacent pixels once.
      if (x + 1 < w) contact(l, labels[y * w + x + 1]);
      if (y + 1 < h) contact(l, labels[(y + 1) * w + x]);
    }

  std::vector<size_t> sides(m, 0);
  std::vector<uint8_t> border_neighbour(m, 0);
  const size_t need = std::max<size_t>(min_side, 1);
  for (const auto& [key, count] : contacts) {
    // Contacts of fewer pixel pairs than this make neither a side nor a border neighbour. The
    // map's order does not matter, as the loop only adds and sets flags.
    if (count < need) continue;
    const size_t a = size_t(key >> 32) - 1;
    const size_t b = size_t(key & 0xffffffffu) - 1;
    ++sides[a];
    ++sides[b];
    if (touches[b]) border_neighbour[a] = 1;
    if (touches[a]) border_neighbour[b] = 1;
  }

  result.cells.resize(m);
  for (size_t k = 0; k < m; ++k) {
    CellRegion& cell = result.cells[k];
    const Component& own = cells[k];
    double sx = 0.0;
    double sy = 0.0;
    size_t valid = 0;
    for (size_t i : own) {
      sx += double(i % w);
      sy += double(i / w);
      if (valid_area && (*valid_area)[i] == 1) ++valid;
    }
    cell.centroid_x = sx / double(own.size());
    cell.centroid_y = sy / double(own.size());
    cell.area = area[k];
    cell.sides = sides[k];
    bool inside = true;
    if (valid_area) {
      // For a component of 50 pixels, 45 valid ones pass and 44 do not.
      inside = double(valid) / double(own.size()) >= 0.9;
      const size_t cx = std::min(round_saturate<size_t>(cell.centroid_x), w - 1);
      const size_t cy = std::min(round_saturate<size_t>(cell.centroid_y), h - 1);
      cell.counted = (*valid_area)[cy * w + cx] == 1;
    } else {
      cell.counted = !touches[k];
    }
    // One neighbour touching the picture's edge is enough to make a cell incomplete, even if the
    // cell itself lies clear of it.
    cell.complete = inside && !touches[k] && !border_neighbour[k];
  }
  return result;
}

}  // namespace zorq::imaging
