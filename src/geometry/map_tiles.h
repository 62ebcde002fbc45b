#pragma once
// A compact companion of a source map for per-frame use. The map stays the truth; the
// companion keeps its entries on a coarse grid and marks each tile as reproduced by bilinear
// interpolation of that grid, as all black, or as needing the map's own entries. Applying it
// reads a few percent of the map's 8 bytes a pixel instead of all of them.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "geometry/calib_maps.h"

namespace zorq::geometry {

enum class TileKind : uint8_t {
  interpolated,  // the grid reproduces every entry within the tolerance, inside/outside alike
  black,         // every entry falls outside the picture (or is NaN)
  exact,         // read from the map
};

struct MapTiles {
  uint32_t width = 0, height = 0;        // the map's output size
  uint32_t in_width = 0, in_height = 0;  // the picture size the tiles were judged against
  uint32_t step = 0;                     // tile side in output pixels, a power of two
  uint32_t tiles_x = 0, tiles_y = 0;
  // Map entries at the tile corners: columns min(i * step, width - 1), rows likewise.
  std::vector<std::pair<float, float>> grid;
  std::vector<float> wx, wy;    // each output column's (row's) weight between its tile's corners
  std::vector<TileKind> kinds;  // tiles_y rows of tiles_x

  size_t count(TileKind k) const;
  // Bytes one application reads from the map and from this companion.
  size_t bytes_read() const;
};

// |dx| + |dy| in pixels. Bilinear sampling changes by at most 255 levels per pixel of |dx| +
// |dy|, so staying under 1/255 keeps every output within one level of the map's own.
constexpr float kMapTileTolerance = 1.f / 256;

// The companion of `map` (out_width entries a row) for pictures of in_width x in_height, with
// tiles of `step` pixels (a power of two, else rounded down); 0 picks the step (2 to 16)
// whose companion reads the fewest bytes.
MapTiles map_tiles(const SourceMap& map, uint32_t out_width, uint32_t in_width, uint32_t in_height, uint32_t step = 0);

// As undistort_image with the map alone, reading interpolated tiles from the grid. Tiles made
// for another map size or picture size are not trusted: the map is applied as it is.
PixelBytes undistort_image(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, const SourceMap& map,
                           const MapTiles& tiles);

}  // namespace zorq::geometry
