// Cluster Colours in real runs on pictures of known colour regions, and the fitting itself:
// repeatable, fitted on the right sample, independent of stride and alpha.
#include <gtest/gtest.h>

#include "imaging/colour_kmeans.h"
#include "inspect_line_harness.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using imaging::KMeansBy;

// Left to right: `widths[i]` columns of `colours[i]`, `h` rows.
Frame bands(const std::vector<Rgb>& colours, const std::vector<uint32_t>& widths, uint32_t h, uint64_t seq = 0) {
  std::vector<Rgb> row;
  for (size_t i = 0; i < colours.size(); ++i) row.insert(row.end(), widths[i], colours[i]);
  std::vector<Rgb> px;
  for (uint32_t y = 0; y < h; ++y) px.insert(px.end(), row.begin(), row.end());
  return rgb_frame(px, uint32_t(row.size()), h, seq);
}

std::vector<Rgb> repeat(const std::vector<Rgb>& colours, const std::vector<uint32_t>& widths, uint32_t h) {
  return pixels_of(bands(colours, widths, h));
}

struct Block : OneBlock {
  explicit Block(Json params) : OneBlock("ai.kmeans", std::move(params), {"clusters", "mask"}) {}
  // The picture of `port` that goes with the last one on "frames" (collected on its own thread).
  Frame last(const std::string& port) {
    EXPECT_TRUE(w.collected().wait_count("out_" + port, w.collected().of("out").size()));
    return frames("out_" + port).back();
  }
};

constexpr Rgb kRed{200, 30, 30}, kGreen{40, 180, 60}, kBlue{20, 40, 220}, kBlack{0, 0, 0}, kWhite{255, 255, 255};

TEST(ClusterColours, SplitsAPictureIntoItsColourRegions) {
  // Three regions of 20, 50 and 30 per cent whose sums R + G + B order them dark, mid, bright.
  const Rgb dark{10, 20, 30}, mid{200, 30, 30}, bright{240, 240, 200};
  const Frame in = bands({mid, dark, bright}, {4, 10, 6}, 5);
  struct Case {
    int keep;
    Rgb white_on;  // the region the mask shows, or black when none
  };
  const Case cases[] = {{1, dark}, {2, mid}, {3, bright}, {5, kBlack}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Block b({{"clusters", 3}, {"keep", c.keep}});
    const Frame out = b.one(in);
    EXPECT_EQ(out.pixels, in.pixels) << "the input passes unchanged";
    EXPECT_EQ(pixels_of(b.last("clusters")), pixels_of(in)) << "each region takes its own mean colour";
    std::vector<Rgb> want;
    for (const Rgb& p : pixels_of(in)) want.push_back(p == c.white_on ? kWhite : kBlack);
    EXPECT_EQ(pixels_of(b.last("mask")), want);
    EXPECT_EQ(b.last("mask").seq, in.seq);
    ASSERT_TRUE(b.w.finish());
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{"3 clusters, dark \u2192 bright: 50% \u00b7 20% \u00b7 30%"});
  }
}

TEST(ClusterColours, FlatAndTwoToneEdgeCases) {
  struct Case {
    const char* name;
    Json params;
    Frame in;
    std::vector<Rgb> mask;
    const char* status;
  };
  const Frame flat = bands({kGreen}, {6}, 4);
  const Frame two = bands({kWhite, kBlack}, {3, 5}, 2);
  const Case cases[] = {
      {"flat colour: all in cluster 1", {{"clusters", 3}, {"keep", 1}}, flat, std::vector<Rgb>(24, kWhite),
       "3 clusters, dark \u2192 bright: 100% \u00b7 0% \u00b7 0%"},
      {"black and white, keep the white", {{"clusters", 2}, {"keep", 2}}, two, repeat({kWhite, kBlack}, {3, 5}, 2),
       "2 clusters, dark \u2192 bright: 62% \u00b7 38%"},  // 62.5 rounds to even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b(c.params);
    b.one(c.in);
    EXPECT_EQ(pixels_of(b.last("mask")), c.mask);
    ASSERT_TRUE(b.w.finish());
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{c.status});
  }
}

TEST(ClusterColours, BrightnessGroupsByLumaButPaintsMeanColours) {
  // Red and grey of equal luma (76) fall in one group; white is the other.
  const Rgb red{255, 0, 0}, grey{76, 76, 76};
  const Frame in = bands({red, grey, kWhite}, {2, 2, 4}, 1);
  Block b({{"clusters", 2}, {"by", "brightness"}, {"keep", 1}});
  b.one(in);
  const Rgb mean{166, 38, 38};  // (255 + 76) / 2 = 165.5 rounds away from zero
  EXPECT_EQ(pixels_of(b.last("clusters")), repeat({mean, mean, kWhite}, {2, 2, 4}, 1));
  EXPECT_EQ(pixels_of(b.last("mask")), repeat({kWhite, kWhite, kBlack}, {2, 2, 4}, 1));
}

TEST(ClusterColours, LearnFirstKeepsTheFirstPicturesGroupsUntilClustersChange) {
  Block b({{"clusters", 2}, {"learn", "first picture"}, {"keep", 2}});
  b.one(bands({kBlack, kWhite}, {2, 2}, 1, 0));
  // Dark grey and light grey: sorted into black's and white's groups, not fitted anew.
  const Rgb dark{60, 60, 60}, light{150, 150, 150}, lighter{200, 200, 200};
  b.one(bands({dark, light, lighter}, {2, 1, 1}, 1, 1));
  EXPECT_EQ(pixels_of(b.last("mask")), repeat({kBlack, kWhite, kWhite}, {2, 1, 1}, 1));
  // Three groups are fitted anew on this picture: cluster 2 is light alone.
  b.one({{"clusters", 3}}, bands({dark, light, lighter}, {2, 1, 1}, 1, 2));
  EXPECT_EQ(pixels_of(b.last("mask")), repeat({kBlack, kWhite, kBlack}, {2, 1, 1}, 1));
  // ... and kept: a black and white picture is sorted into those three.
  b.one(bands({kBlack, kWhite}, {1, 1}, 1, 3));
  EXPECT_EQ(pixels_of(b.last("mask")), repeat({kBlack, kBlack}, {1, 1}, 1));
  EXPECT_EQ(pixels_of(b.last("clusters")), repeat({kBlack, kWhite}, {1, 1}, 1));
}

// A picture with random colours in three loose groups, `w` x `h`.
Frame noisy_picture(uint32_t w, uint32_t h, size_t bpp = 3, size_t pad = 0) {
  const size_t stride = w * bpp + pad;
  std::vector<uint8_t> v(stride * h);
  uint32_t s = 12345;
  auto rnd = [&] { return (s = s * 1664525u + 1013904223u) >> 24; };
  const Rgb base[3] = {{30, 40, 50}, {120, 200, 90}, {220, 90, 200}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb& c = base[(x / 7 + y / 5) % 3];
      for (size_t j = 0; j < 3; ++j) v[y * stride + x * bpp + j] = uint8_t(c[j] + rnd() % 30);
      if (bpp == 4) v[y * stride + x * bpp + 3] = uint8_t(x * 31 + y);
    }
  return Frame::make("cam", 0, w, h, stride, bpp == 4 ? PixelFormat::Rgba8 : PixelFormat::Rgb8, own_pixels(std::move(v)));
}

TEST(ColourKMeans, FitIsRepeatableAndIgnoresStrideAndAlpha) {
  const Frame packed = noisy_picture(90, 70);
  const Frame padded = noisy_picture(90, 70, 3, 5);
  const Frame rgba = noisy_picture(90, 70, 4, 0);
  for (KMeansBy by : {KMeansBy::Colour, KMeansBy::Brightness}) {
    const auto a = imaging::fit_colour_centres(packed, by, 4);
    EXPECT_EQ(a, imaging::fit_colour_centres(packed, by, 4));
    EXPECT_EQ(a, imaging::fit_colour_centres(padded, by, 4));
    EXPECT_EQ(a, imaging::fit_colour_centres(rgba, by, 4));
    EXPECT_EQ(imaging::label_pixels(packed, by, a).labels, imaging::label_pixels(padded, by, a).labels);
    for (size_t i = 1; i < a.size(); ++i) EXPECT_LE(a[i - 1][0] + a[i - 1][1] + a[i - 1][2], a[i][0] + a[i][1] + a[i][2]);
  }
}

TEST(ColourKMeans, LargePicturesAreFittedOnEveryNthPixel) {
  // 1000 x 1000 pixels: the fit uses every 50th pixel, which is exactly what a 20000-pixel
  // picture of those pixels is fitted on (all of them).
  const Frame big = noisy_picture(1000, 1000);
  std::vector<uint8_t> sample;
  for (size_t i = 0; i < 1000000; i += 50) {
    const uint8_t* p = big.bytes().data() + 3 * i;
    sample.insert(sample.end(), p, p + 3);
  }
  const Frame small = Frame::make("cam", 0, 20000, 1, 60000, PixelFormat::Rgb8, own_pixels(std::move(sample)));
  EXPECT_EQ(imaging::fit_colour_centres(big, KMeansBy::Colour, 5), imaging::fit_colour_centres(small, KMeansBy::Colour, 5));
}

TEST(ColourKMeans, EmptyPictureGivesZeroCentres) {
  const Frame empty = Frame::make("cam", 0, 0, 3, 0, PixelFormat::Rgb8, own_pixels({}));
  EXPECT_EQ(imaging::fit_colour_centres(empty, KMeansBy::Colour, 3), std::vector<imaging::Feature>(3, imaging::Feature{0, 0, 0}));
}

}  // namespace
}  // namespace zorq::nodes
