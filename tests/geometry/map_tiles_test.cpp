#include "geometry/map_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>

#include "core/pool.h"
#include "imaging/row_kernels.h"

namespace zorq::geometry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using K = TileKind;

// Noise from 1 to 255: an output pixel is all zero exactly when it was not sampled.
std::vector<uint8_t> noise_rgb(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (auto& b : px) b = uint8_t(1 + rng() % 255);
  return px;
}

bool black(const PixelBytes& px, size_t i) { return px[3 * i] == 0 && px[3 * i + 1] == 0 && px[3 * i + 2] == 0; }

// The companion's output against the map's own, with both resampling paths: the same black
// pixels, every channel within one level. Returns the largest difference seen.
int compare_with_map(const SourceMap& map, uint32_t out_w, uint32_t w, uint32_t h, const std::string& what) {
  const auto rgb = noise_rgb(w, h, 3);
  const MapTiles tiles = map_tiles(map, out_w, w, h);
  int worst = 0;
  for (bool simd : {true, false}) {
    imaging::kernels::set_simd(simd);
    const PixelBytes exact = undistort_image(rgb, w, h, map, out_w);
    const PixelBytes tiled = undistort_image(rgb, w, h, map, tiles);
    EXPECT_EQ(tiled.size(), exact.size());
    for (size_t i = 0; i < map.size(); ++i) {
      EXPECT_EQ(black(tiled, i), black(exact, i)) << what << " pixel " << i % out_w << ", " << i / out_w;
      for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(tiled[3 * i + c]) - int(exact[3 * i + c])));
    }
  }
  imaging::kernels::set_simd(true);
  EXPECT_LE(worst, 1) << what;
  return worst;
}

TEST(MapTiles, ZeroDistortionGivesThePictureBack) {
  const CameraModel cam{500, 480, 160.25, 119.5, 0, 0, 0, 0};
  const SourceMap map = lens_map(cam, 333, 250);
  const MapTiles tiles = map_tiles(map, 333, 333, 250);
  EXPECT_EQ(tiles.count(K::interpolated), tiles.kinds.size());
  const auto rgb = noise_rgb(333, 250, 1);
  EXPECT_TRUE(undistort_image(rgb, 333, 250, map, tiles) == rgb);
}

TEST(MapTiles, StrongLensDistortionStaysWithinOneLevel) {
  struct Case {
    const char* name;
    CameraModel cam;
    bool has_black;
  };
  const Case cases[] = {
      {"barrel", {300, 310, 170.3, 121.7, -0.35, 0.12, 0.002, -0.001}, false},
      {"pincushion", {280, 280, 166.5, 125.5, 0.3, 0.08, 0.01, 0.005}, true},
  };
  for (const Case& c : cases) {
    const SourceMap map = lens_map(c.cam, 333, 251);  // neither side a whole number of tiles
    const MapTiles tiles = map_tiles(map, 333, 333, 251);
    // Most tiles come from the grid, or the comparison proves little.
    EXPECT_GT(tiles.count(K::interpolated), tiles.kinds.size() * 2 / 3) << c.name;
    EXPECT_EQ(tiles.count(K::black) > 0, c.has_black) << c.name;
    EXPECT_LT(tiles.bytes_read(), map.size() * sizeof(map[0]) / 2) << c.name;
    compare_with_map(map, 333, 333, 251, c.name);
  }
}

TEST(MapTiles, FlatViewWithPartsBehindTheCamera) {
  const CameraModel cam{620, 612, 321.3, 238.7, -0.12, 0.05, 0, 0};
  // Looking at the board's plane at a grazing angle: the far part of the view lies beyond the
  // horizon (NaN), the sides outside the picture.
  const BoardPose grazing{{1.5, 0.2, 1.0}, {-90, -60, 600}};
  const FlatView view = flat_view_scale(cam, grazing, 640, 480, 180, 120, 500);
  const SourceMap map = flat_view_map(cam, grazing, view);
  const size_t nans = size_t(std::count_if(map.begin(), map.end(), [](auto p) { return std::isnan(p.first); }));
  ASSERT_GT(nans, map.size() / 100);
  ASSERT_LT(nans, map.size() / 2);
  const MapTiles tiles = map_tiles(map, view.width, 640, 480);
  EXPECT_GT(tiles.count(K::black), 0u);
  EXPECT_GT(tiles.count(K::exact), 0u);
  EXPECT_GT(tiles.count(K::interpolated), tiles.kinds.size() / 4);
  compare_with_map(map, view.width, 640, 480, "flat view");
}

// The step picked reads least among those the search judges (16 first, each finer one while
// the coarser leaves a tile on the map), with the kinds that step judged alone gives, whatever
// the threads: with one, the coarse step first leaves a tile on the map in the last rows.
TEST(MapTiles, PickedStepIsTheStepJudgedAlone) {
  constexpr uint32_t W = 160, H = 120;
  SourceMap late;  // left of column 32 outside the picture; NaN past column 77 from row 112
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      late.push_back(y >= 112 && x > 77 ? std::pair{kNaN, kNaN}
                     : x < 32           ? std::pair{float(x) - 100, float(y)}
                                        : std::pair{float(x) + 0.3f, float(y) + 0.2f});
  const CameraModel strong{300, 310, 170.3, 121.7, -0.35, 0.12, 0.002, -0.001};
  const struct {
    const char* name;
    SourceMap map;
    uint32_t out_w, in_w, in_h;
  } cases[] = {{"map read late", late, W, W, H}, {"strong lens", lens_map(strong, 333, 251), 333, 333, 251}};
  for (const auto& c : cases) {
    ASSERT_GT(map_tiles(c.map, c.out_w, c.in_w, c.in_h, 16).count(K::exact), 0u) << c.name << ": one step alone";
    for (size_t threads : {1, 4}) {
      ComputeThreadLimit limit(threads);
      const MapTiles picked = map_tiles(c.map, c.out_w, c.in_w, c.in_h);
      bool seen = false;
      for (uint32_t s = 16; s >= 2; s /= 2) {
        const MapTiles alone = map_tiles(c.map, c.out_w, c.in_w, c.in_h, s);
        EXPECT_LE(picked.bytes_read(), alone.bytes_read()) << c.name << " step " << s;
        if (s == picked.step) {
          seen = true;
          EXPECT_EQ(picked.kinds, alone.kinds) << c.name << " threads " << threads;
        }
        if (alone.count(K::exact) == 0) break;
      }
      EXPECT_TRUE(seen) << c.name << " picked step " << picked.step;
    }
  }
}

// A 32 x 8 map of four 8 x 8 tiles over a 40 x 10 picture.
TEST(MapTiles, TileKindsAtNaNAndPictureBorders) {
  constexpr uint32_t W = 32, H = 8, PW = 40, PH = 10;
  using Fill = std::function<std::pair<float, float>(uint32_t x, uint32_t y)>;
  auto shifted = [](uint32_t x, uint32_t y) { return std::pair{float(x) + 0.25f, float(y) + 0.25f}; };
  auto nan_from = [&](uint32_t c) -> Fill {
    return [=](uint32_t x, uint32_t y) { return x < c ? shifted(x, y) : std::pair{kNaN, kNaN}; };
  };
  struct Case {
    const char* name;
    Fill fill;
    std::vector<K> kinds;
  };
  const Case cases[] = {
      {"no border", shifted, {K::interpolated, K::interpolated, K::interpolated, K::interpolated}},
      {"NaN inside tile 1", nan_from(12), {K::interpolated, K::exact, K::black, K::black}},
      // Tile 1 is whole, but its far corner is NaN: the grid cannot stand for it.
      {"NaN from tile 2 on", nan_from(16), {K::interpolated, K::exact, K::black, K::black}},
      {"NaN from the last column", nan_from(31), {K::interpolated, K::interpolated, K::interpolated, K::exact}},
      {"outside the picture from tile 2 on",
       [&](uint32_t x, uint32_t y) { return x < 16 ? shifted(x, y) : std::pair{float(x) - 100, float(y)}; },
       {K::interpolated, K::exact, K::black, K::black}},
      // Tile 1 fits the grid in its first rows and misses it by a pixel in its seventh.
      {"a miss in a late row",
       [&](uint32_t x, uint32_t y) {
         auto p = shifted(x, y);
         if (x == 12 && y == 6) p.first += 1.f;
         return p;
       },
       {K::interpolated, K::exact, K::interpolated, K::interpolated}},
      // Every position on the left border (outside) but one just inside it: the grid would
      // put that one within the tolerance, but on the border, so the tile reads the map.
      {"one position just inside the border",
       [](uint32_t x, uint32_t y) { return std::pair{x == 3 && y == 3 ? -0.499f : -0.5f, 2.f}; },
       {K::exact, K::black, K::black, K::black}},
  };
  const auto rgb = noise_rgb(PW, PH, 2);
  for (bool simd : {true, false}) {
    imaging::kernels::set_simd(simd);
    for (const Case& c : cases) {
      SourceMap map;
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) map.push_back(c.fill(x, y));
      const MapTiles tiles = map_tiles(map, W, PW, PH, 8);
      EXPECT_EQ(tiles.kinds, c.kinds) << c.name << " simd " << simd;
      EXPECT_TRUE(undistort_image(rgb, PW, PH, map, tiles) == undistort_image(rgb, PW, PH, map, W)) << c.name;
    }
  }
  imaging::kernels::set_simd(true);
  // Tiles judged for another picture size are not used; the map is applied as it is.
  SourceMap map;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) map.push_back(shifted(x, y));
  const MapTiles tiles = map_tiles(map, W, PW, PH, 8);
  const auto small = noise_rgb(20, 10, 4);
  EXPECT_TRUE(undistort_image(small, 20, 10, map, tiles) == undistort_image(small, 20, 10, map, W));
}

}  // namespace
}  // namespace zorq::geometry
