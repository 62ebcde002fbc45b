#include "imaging/tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pixel_recycle.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/opencv_peer.h"

namespace zorq::imaging {
namespace {

std::vector<uint8_t> noise_plane(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(w * h);
  // Smooth shading plus noise, so tiles differ and histograms are not flat.
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) p[y * w + x] = uint8_t(std::min<size_t>(255, x * 97 / w + y * 60 / h + rng() % 90));
  return p;
}

// The tone curve as the definition reads, one tile and one pixel at a time: no bands,
// no tables per column.
std::vector<uint8_t> clahe_reference(const std::vector<uint8_t>& p, size_t w, size_t h, int64_t tiles, float clip) {
  const size_t TX = tiles <= 0 ? 1 : std::min<size_t>(size_t(tiles), w);
  const size_t TY = tiles <= 0 ? 1 : std::min<size_t>(size_t(tiles), h);
  std::vector<std::array<uint8_t, 256>> maps(TX * TY);
  for (size_t t = 0; t < TX * TY; ++t) {
    const size_t tx = t % TX, ty = t / TX;
    std::array<uint32_t, 256> hist{};
    size_t n = 0;
    for (size_t y = ty * h / TY; y < (ty + 1) * h / TY; ++y)
      for (size_t x = tx * w / TX; x < (tx + 1) * w / TX; ++x, ++n) ++hist[p[y * w + x]];
    const float N = float(std::max<size_t>(n, 1));
    if (clip > 0) {
      uint32_t limit = uint32_t(std::max(0.f, clip * N / 256.f));
      limit = std::max<uint32_t>(limit, 1);
      uint64_t e = 0;
      for (auto& c : hist)
        if (c > limit) e += c - limit, c = limit;
      for (size_t v = 0; v < 256; ++v) hist[v] += uint32_t(e / 256) + (v < e % 256 ? 1 : 0);
    }
    float c = 0;
    for (size_t v = 0; v < 256; ++v) {
      c += float(hist[v]);
      maps[t][v] = uint8_t(std::clamp(std::round(c * 255.f / N), 0.f, 255.f));
    }
  }
  auto locate = [](size_t i, float size, size_t count, size_t& a, size_t& b, float& wgt) {
    const float f = (float(i) + 0.5f) / size - 0.5f;
    a = size_t(std::clamp<int64_t>(int64_t(std::floor(f)), 0, int64_t(count) - 1));
    b = std::min(a + 1, count - 1);
    wgt = std::clamp(f - float(a), 0.f, 1.f);
  };
  std::vector<uint8_t> out(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      size_t x0, x1, y0, y1;
      float wx, wy;
      locate(x, float(w) / float(TX), TX, x0, x1, wx);
      locate(y, float(h) / float(TY), TY, y0, y1, wy);
      const uint8_t v = p[y * w + x];
      const float a = maps[y0 * TX + x0][v], b = maps[y0 * TX + x1][v];
      const float c = maps[y1 * TX + x0][v], d = maps[y1 * TX + x1][v];
      const float top = a + (b - a) * wx, bottom = c + (d - c) * wx;
      out[y * w + x] = uint8_t(std::clamp(std::round(top + (bottom - top) * wy), 0.f, 255.f));
    }
  return out;
}

TEST(Clahe, MatchesTheDefinitionAcrossTileCountsAndLimits) {
  struct Case {
    size_t w, h;
    int64_t tiles;
    float clip;
  };
  const Case cases[] = {
      {97, 61, 8, 2.f},   {97, 61, 8, 0.f},  {97, 61, 3, 40.f}, {64, 64, 1, 2.f},  {33, 17, 0, 2.f},
      {33, 17, -4, 0.f},  {40, 9, 64, 1.5f}, {5, 3, 1000, 2.f}, {1, 7, 4, 2.f},    {7, 1, 4, 2.f},
      // one tile per pixel of a picture large enough that the tables are built in bands
      {600, 300, 1000, 2.f},
  };
  for (const Case& c : cases) {
    const auto p = noise_plane(c.w, c.h, uint32_t(c.w * 31 + c.h));
    EXPECT_EQ(clahe(p, c.w, c.h, c.tiles, c.clip), clahe_reference(p, c.w, c.h, c.tiles, c.clip))
        << c.w << "x" << c.h << " tiles " << c.tiles << " clip " << c.clip;
  }
}

TEST(Clahe, ClippedUniformTilesSpreadTheExcessOverTheDarkLevels) {
  // 80 x 60 = 4800 pixels of level 100: limit 37, excess 4763 = 18 * 256 + 155, so every
  // level gets 18 more and levels 0..154 one more; c(100) = 100 * 19 + 37 + 19 = 1956.
  const std::vector<uint8_t> flat(80 * 60, 100);
  EXPECT_EQ(clahe(flat, 80, 60, 1, 2.f), std::vector<uint8_t>(flat.size(), 104));  // 1956 * 255 / 4800
  // No limit: the one level holds the whole count.
  EXPECT_EQ(clahe(flat, 80, 60, 1, 0.f), std::vector<uint8_t>(flat.size(), 255));
  // A tiny limit still keeps one count per level: 256 pixels of level 7, limit 1, excess 255
  // to levels 0..254, so c(7) = 7 + 2 = 9 and 9 * 255 / 256 rounds to 9.
  const std::vector<uint8_t> small(16 * 16, 7);
  EXPECT_EQ(clahe(small, 16, 16, 1, 0.5f), std::vector<uint8_t>(small.size(), 9));
  // Level 255 maps to 255 in every tile, clipped or not.
  auto p = noise_plane(50, 40, 3);
  p[0] = p[49] = p[40 * 50 - 1] = 255;
  for (float clip : {0.f, 2.f, 40.f}) {
    const auto out = clahe(p, 50, 40, 4, clip);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[49], 255);
    EXPECT_EQ(out[40 * 50 - 1], 255);
  }
}

TEST(Clahe, APixelAtATileCentreTakesThatTileAlone) {
  // 6 x 6 in 2 x 2 tiles of 3 x 3: the centres are pixels 1 and 4 on each axis. The left
  // tiles hold levels 10 and 20, the right ones only 200.
  std::vector<uint8_t> p(36);
  for (size_t y = 0; y < 6; ++y)
    for (size_t x = 0; x < 6; ++x) p[y * 6 + x] = x >= 3 ? 200 : ((x + y) % 2 ? 20 : 10);
  const auto out = clahe(p, 6, 6, 2, 0.f);
  // Top-left tile: five 10s and four 20s, so 10 maps to round(5 * 255 / 9) = 142.
  EXPECT_EQ(out[1 * 6 + 1], 142);
  EXPECT_EQ(out[4 * 6 + 4], 255);
  // Between the centres the right tile's mapping of level 20 (255) pulls it up.
  EXPECT_GT(out[1 * 6 + 2], 255 * 1 / 3);
}

TEST(EqualizeGlobal, DefinitionExamples) {
  EXPECT_EQ(equalize_global(std::vector<uint8_t>(50, 100)), std::vector<uint8_t>(50, 100));
  EXPECT_EQ(equalize_global(std::vector<uint8_t>{10, 20, 20, 10}), (std::vector<uint8_t>{0, 255, 255, 0}));
  EXPECT_TRUE(equalize_global({}).empty());
  // Counts 1, 2, 1 at 5, 6, 7: (3 - 1) * 255 / 3 = 170.
  EXPECT_EQ(equalize_global(std::vector<uint8_t>{7, 5, 6, 6}), (std::vector<uint8_t>{255, 0, 170, 170}));
}

// A camera-sized result takes the block the last picture of its size freed (no fresh pages
// each frame) and writes every byte of it: the stale bytes left in it never show.
TEST(EqualizeResults, TakeAFreedPictureBlockAndOverwriteIt) {
  constexpr size_t w = 1024, h = 1024;
  const std::vector<uint8_t> p = noise_plane(w, h, 5);
  struct Case {
    const char* what;
    std::function<PixelBytes()> run;
  };
  const Case cases[] = {
      {"global", [&] { return equalize_global(p); }},
      {"adaptive", [&] { return clahe(p, w, h, 8, 2.f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty_pixel_recycle();
    const PixelBytes fresh = c.run();
    { PixelBytes stale(w * h, 0xAB); }
    ASSERT_EQ(pixel_recycle_holding().blocks, 1u);
    const PixelBytes again = c.run();
    EXPECT_EQ(pixel_recycle_holding().blocks, 0u) << "the freed block was taken";
    EXPECT_TRUE(again == fresh);
  }
  empty_pixel_recycle();
}

// Every level through the lookup, on lengths around its 64-byte steps and the pool's runs.
TEST(EqualizeGlobal, MatchesThePlainHistogramMapping) {
  auto reference = [](const std::vector<uint8_t>& p) {
    std::array<uint64_t, 256> cdf{};
    for (uint8_t v : p) ++cdf[v];
    for (size_t v = 1; v < 256; ++v) cdf[v] += cdf[v - 1];
    uint64_t first = 0;
    for (uint64_t c : cdf)
      if (c != 0) {
        first = c;
        break;
      }
    if (first >= p.size()) return p;
    std::vector<uint8_t> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      const uint64_t above = cdf[p[i]] - first;
      out[i] = to_u8(double(above) * 255.0 / double(p.size() - first));
    }
    return out;
  };
  std::mt19937 rng(4);
  for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(255), size_t(4097), size_t(1) << 18,
                   (size_t(1) << 19) + 130}) {
    std::vector<uint8_t> all(n), two(n), flat(n, 77);
    for (size_t i = 0; i < n; ++i) {
      all[i] = uint8_t(i * 7 + rng() % 3);  // every level, unevenly
      two[i] = rng() % 2 ? 3 : 250;
    }
    for (const auto* p : {&all, &two, &flat}) ASSERT_EQ(equalize_global(*p), reference(*p)) << n;
  }
}

TEST(EqualizeGlobal, AgreesWithOpenCv) {
  const size_t w = 211, h = 97;
  auto p = noise_plane(w, h, 9);
  for (auto& v : p) v = uint8_t(40 + v / 3);  // a narrow range that equalisation stretches
  const auto peer = test::run_opencv<uint8_t>("out = cv2.equalizeHist(np.frombuffer(src, np.uint8).reshape(" +
                                                  std::to_string(h) + "," + std::to_string(w) + "))",
                                              p.data(), p.size());
  const auto ours = equalize_global(p);
  ASSERT_EQ(peer.size(), ours.size());
  // OpenCV scales in single precision and rounds halves to even: at most one level apart.
  size_t differ = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_LE(std::abs(int(ours[i]) - int(peer[i])), 1) << "at " << i;
    differ += ours[i] != peer[i];
  }
  EXPECT_LT(differ, ours.size() / 20);
}

// The disc extreme as defined: every footprint pixel visited, clamped to the plane.
std::vector<float> disc_reference(const std::vector<float>& p, size_t w, size_t h, int64_t r, bool take_min) {
  std::vector<float> out(w * h);
  for (int64_t y = 0; y < int64_t(h); ++y)
    for (int64_t x = 0; x < int64_t(w); ++x) {
      float m = take_min ? INFINITY : -INFINITY;
      for (int64_t dy = -r; dy <= r; ++dy) {
        const int64_t hw = int64_t(std::floor(std::sqrt(double(r - dy) * double(r + dy))));
        const int64_t sy = std::clamp<int64_t>(y + dy, 0, int64_t(h) - 1);
        for (int64_t sx = std::max<int64_t>(x - hw, 0); sx <= std::min<int64_t>(x + hw, int64_t(w) - 1); ++sx) {
          const float v = p[size_t(sy) * w + size_t(sx)];
          if (v == v) m = take_min ? std::min(m, v) : std::max(m, v);
        }
      }
      out[size_t(y) * w + size_t(x)] = m;
    }
  return out;
}

TEST(DiscMinMaxFilter, MatchesTheFootprintDefinition) {
  const size_t w = 41, h = 29;
  std::mt19937 rng(5);
  std::vector<float> p(w * h);
  for (auto& v : p) v = float(rng() % 1000) / 7.f;
  p[100] = NAN;
  for (int64_t r : {0, 1, 2, 3, 7, 20, 60})
    for (bool take_min : {true, false})
      EXPECT_EQ(disc_min_max_filter(p, w, h, size_t(r), take_min), disc_reference(p, w, h, r, take_min))
          << "radius " << r << (take_min ? " min" : " max");
}

TEST(DiscMinMaxFilter, FootprintShapesAndNaN) {
  // One low pixel eroded with radius 1 marks the 5-pixel plus around it.
  std::vector<float> p(25, 1.f);
  p[12] = 0.f;
  const auto plus = disc_min_max_filter(p, 5, 5, 1, true);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(plus[i], (i == 7 || i == 11 || i == 12 || i == 13 || i == 17) ? 0.f : 1.f) << i;
  // A NaN is skipped; a plane of NaN leaves the start value.
  std::vector<float> q{NAN, 5.f, 3.f};
  EXPECT_EQ(disc_min_max_filter(q, 3, 1, 1, true), (std::vector<float>{5.f, 3.f, 3.f}));
  EXPECT_EQ(disc_min_max_filter(std::vector<float>{NAN}, 1, 1, 2, false)[0], -INFINITY);
  // A huge radius reaches everywhere without walking its footprint.
  const std::vector<float> big = disc_min_max_filter(std::vector<float>{4.f, 9.f, 2.f, 8.f}, 2, 2, size_t(1) << 60, false);
  EXPECT_EQ(big, std::vector<float>(4, 9.f));
}

TEST(DiscMinMaxFilter, AgreesWithOpenCvErosionOverTheSameDisc) {
  const size_t w = 64, h = 48;
  std::mt19937 rng(8);
  std::vector<float> p(w * h);
  for (auto& v : p) v = float(rng() % 256);
  const auto peer = test::run_opencv<float>(
      "img = np.frombuffer(src, np.float32).reshape(" + std::to_string(h) + "," + std::to_string(w) +
          ")\nres = []\nfor r in (1, 4, 9):\n"
          "  k = np.zeros((2*r+1, 2*r+1), np.uint8)\n"
          "  for dy in range(-r, r+1):\n"
          "    hw = int(np.floor(np.sqrt(float((r-dy)*(r+dy)))))\n"
          "    k[dy+r, r-hw:r+hw+1] = 1\n"
          "  res.append(cv2.erode(img, k, borderType=cv2.BORDER_REPLICATE).ravel())\n"
          "  res.append(cv2.dilate(img, k, borderType=cv2.BORDER_REPLICATE).ravel())\n"
          "out = np.concatenate(res)",
      p.data(), p.size() * sizeof(float));
  ASSERT_EQ(peer.size(), 6 * w * h);
  size_t at = 0;
  for (size_t r : {1, 4, 9})
    for (bool take_min : {true, false}) {
      EXPECT_EQ(disc_min_max_filter(p, w, h, r, take_min),
                std::vector<float>(peer.begin() + long(at), peer.begin() + long(at + w * h)))
          << "radius " << r;
      at += w * h;
    }
}

std::vector<uint8_t> rgb_fill(size_t w, size_t h, std::array<uint8_t, 3> c) {
  std::vector<uint8_t> v(w * h * 3);
  for (size_t i = 0; i < w * h; ++i) std::copy(c.begin(), c.end(), v.begin() + long(3 * i));
  return v;
}

TEST(FlattenLighting, EvenPicturesStayAsTheyAre) {
  const auto flat = rgb_fill(37, 23, {90, 120, 200});  // sizes that no reduction divides
  for (FlattenMethod m : {FlattenMethod::Divide, FlattenMethod::Subtract})
    for (float size : {3.f, 5.f, 50.f, 160.f, 2000.f, 1e30f})
      EXPECT_EQ(flatten_lighting(flat, 37, 23, m, size), flat) << int(m) << " size " << size;
}

// The mean of each column of the first channel over rows 0..rows-1.
std::vector<double> column_means(const std::vector<uint8_t>& rgb, size_t w, size_t rows) {
  std::vector<double> m(w, 0.0);
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < w; ++x) m[x] += rgb[(y * w + x) * 3] / double(rows);
  return m;
}

TEST(FlattenLighting, RemovesAGradientAndKeepsDetail) {
  // Light falling off from left to right, with a small dark mark in the middle.
  const size_t w = 240, h = 40;
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const bool mark = x >= 118 && x < 122 && y >= 18 && y < 22;
      const uint8_t v = uint8_t(200 - x / 2 + (mark ? -60 : 0));
      rgb[(y * w + x) * 3] = rgb[(y * w + x) * 3 + 1] = rgb[(y * w + x) * 3 + 2] = v;
    }
  for (FlattenMethod m : {FlattenMethod::Divide, FlattenMethod::Subtract}) {
    const auto out = flatten_lighting(rgb, w, h, m, 40.f);
    const auto cols = column_means(out, w, 15);  // the rows above the mark
    // Beyond the blur's reach of the ends the columns lie within a few levels instead of 60.
    const auto [lo, hi] = std::minmax_element(cols.begin() + 60, cols.end() - 60);
    EXPECT_LT(*hi - *lo, 4.0) << int(m);
    EXPECT_LT(int(out[(20 * w + 120) * 3]) + 40, int(out[(5 * w + 120) * 3])) << int(m);
  }
}

// The mean the subtract method adds back is the background's sum in pixel order, whether
// the rows are summed apart (a lit picture) or not (a faint glow whose values are too fine).
TEST(FlattenLighting, SubtractAddsTheMeanOfTheBackgroundInPixelOrder) {
  const size_t w = 16, h = 5000;  // rows enough for several bands
  auto picture = [&](bool lit) {
    std::vector<uint8_t> rgb(w * h * 3, 0);
    for (size_t i = 0; i < w * h; ++i)
      for (size_t c = 0; c < 3; ++c)
        rgb[3 * i + c] = lit ? uint8_t(40 + (i * 7 + c * 50) % 200) : uint8_t(i == w * h / 2 ? 255 : 0);
    return rgb;
  };
  for (bool lit : {true, false}) {
    const auto rgb = picture(lit);
    std::vector<float> luma(w * h);
    for (size_t i = 0; i < luma.size(); ++i)
      luma[i] = float((299 * rgb[3 * i] + 587 * rgb[3 * i + 1] + 114 * rgb[3 * i + 2] + 500) / 1000);
    const auto bg = estimate_background(luma, w, h, FlattenMethod::Subtract, 60.f);
    double total = 0.0;
    for (float v : bg) total += double(v);
    const float mean = float(total) / float(bg.size());
    std::vector<uint8_t> expected(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
      const float r = float(rgb[i]) - bg[i / 3] + mean;
      expected[i] = to_u8(r);
    }
    EXPECT_EQ(flatten_lighting(rgb, w, h, FlattenMethod::Subtract, 60.f), expected) << (lit ? "lit" : "glow");
  }
}

TEST(FlattenLighting, RollingBallsKeepSpotsAndFlattenTheBackground) {
  const size_t w = 64, h = 64;
  const std::array<std::array<size_t, 2>, 3> spots{{{10, 10}, {40, 20}, {25, 50}}};
  auto picture = [&](uint8_t bg, uint8_t spot) {
    auto v = rgb_fill(w, h, {bg, bg, bg});
    for (auto [sx, sy] : spots)
      for (size_t y = sy; y < sy + 4; ++y)
        for (size_t x = sx; x < sx + 4; ++x) std::fill_n(v.begin() + long((y * w + x) * 3), 3, spot);
    return v;
  };
  const auto bright = flatten_lighting(picture(40, 220), w, h, FlattenMethod::RollingBallBright, 50.f);
  const auto dark = flatten_lighting(picture(200, 30), w, h, FlattenMethod::RollingBallDark, 50.f);
  EXPECT_LE(bright[(60 * w + 2) * 3], 3);  // background near black
  EXPECT_GE(dark[(60 * w + 2) * 3], 252);  // background near white
  for (auto [sx, sy] : spots) {
    EXPECT_GE(bright[((sy + 1) * w + sx + 1) * 3], 170);  // 220 - 40
    EXPECT_LE(dark[((sy + 1) * w + sx + 1) * 3], 90);     // 30 - 200 + 255
  }
}

TEST(ToneOps, SameBytesOnOneOrEightThreads) {
  const size_t w = 701, h = 403;  // two runs of the global histogram
  const auto gray = noise_plane(w, h, 11);
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(gray[i / 3] + i % 3 * 17);
  std::vector<float> fl(gray.begin(), gray.end());
  auto run = [&] {
    std::vector<std::vector<uint8_t>> out;
    auto keep = [&](const PixelBytes& b) { out.emplace_back(b.begin(), b.end()); };
    keep(clahe(gray, w, h, 8, 2.f));
    keep(clahe(gray, w, h, 300, 3.f));
    keep(equalize_global(gray));
    for (FlattenMethod m : {FlattenMethod::Divide, FlattenMethod::Subtract, FlattenMethod::RollingBallBright,
                            FlattenMethod::RollingBallDark})
      out.push_back(flatten_lighting(rgb, w, h, m, 120.f));
    const auto disc = disc_min_max_filter(fl, w, h, 6, true);
    out.emplace_back(reinterpret_cast<const uint8_t*>(disc.data()),
                     reinterpret_cast<const uint8_t*>(disc.data() + disc.size()));
    return out;
  };
  std::vector<std::vector<uint8_t>> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = run();
  }
  {
    ComputeThreadLimit limit(8);
    eight = run();
  }
  ASSERT_EQ(one.size(), eight.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], eight[i]) << "operation " << i;
}

TEST(ToneOps, EmptyPicturesAndShortBuffers) {
  EXPECT_TRUE(clahe({}, 0, 5, 8, 2.f).empty());
  EXPECT_TRUE(flatten_lighting({}, 4, 0, FlattenMethod::Divide, 50.f).empty());
  EXPECT_TRUE(estimate_background({}, 0, 0, FlattenMethod::Subtract, 50.f).empty());
  EXPECT_TRUE(disc_min_max_filter({}, 0, 3, 2, true).empty());
  const std::vector<uint8_t> few(10, 0);
  const std::vector<float> fewf(10, 0.f);
  EXPECT_THROW(clahe(few, 4, 4, 2, 2.f), Bug);
  EXPECT_THROW(flatten_lighting(few, 2, 2, FlattenMethod::Divide, 50.f), Bug);
  EXPECT_THROW(estimate_background(fewf, 4, 4, FlattenMethod::Divide, 50.f), Bug);
  EXPECT_THROW(disc_min_max_filter(fewf, 4, 4, 1, false), Bug);
}

}  // namespace
}  // namespace zorq::imaging
