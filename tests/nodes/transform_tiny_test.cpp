// Every picture transform fed the smallest pictures there are: one pixel in each format,
// and a row of no pixels (what a crop of a tiny fraction hands on at worst). None may crash,
// stop the run or send a frame whose size disagrees with its pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inspect_line_harness.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

struct Input {
  const char* name;
  Frame frame;
};

std::vector<Input> tiny_inputs() {
  return {
      {"1x1 rgb", Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>{200, 40, 90}))},
      {"1x1 rgba", Frame::make("cam", 0, 1, 1, 4, PixelFormat::Rgba8, own_pixels(std::vector<uint8_t>{7, 8, 9, 0}))},
      {"1x1 gray16", Frame::from_gray16(share_text("cam"), 0, 1, 1, std::vector<uint16_t>{3000}, ValueScale::make(12))},
      {"0x1 rgb", Frame::make("cam", 0, 0, 1, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>{}))},
  };
}

// The frame holds what its size says, and every row can be read.
void expect_sane(const Frame& f) {
  EXPECT_GE(f.height, 1u);
  EXPECT_GE(f.stride, f.row_bytes());
  for (uint32_t y = 0; y < f.height; ++y) EXPECT_EQ(f.row(y).size() >= f.row_bytes(), true);
  EXPECT_EQ(*f.source, "cam");
}

struct Block {
  const char* kind;
  Json params;
  bool two_inputs = false;
  std::vector<std::string> more_outputs = {};
  // The size of the result: (0, 0) = the input's own size, where a side of 0 may come out as
  // 1 (the blocks that work in RGBA take empty sides as 1).
  std::pair<uint32_t, uint32_t> fixed_size = {0, 0};
};

bool size_fits(uint32_t got, uint32_t want, uint32_t fixed) { return fixed ? got == fixed : got == std::max(want, 1u) || got == want; }

TEST(TinyPictures, EveryTransformBlockCopes) {
  const std::vector<Block> blocks = {
      {"transform.crop", {{"x", 0.999}, {"y", 0.999}, {"width", 0.001}, {"height", 0.001}}},
      {"transform.resize", {{"width", 3}, {"height", 0}}, false, {}, {3, 3}},
      {"transform.rotate", {{"rotate", "90"}, {"flip", "both"}}},
      {"transform.blur", {{"radius", 50}, {"passes", 3}}},
      {"transform.color", {{"grayscale", true}, {"contrast", 3}}},
      {"transform.edges", Json::object()},
      {"transform.edges", {{"method", "sobel"}}},
      {"transform.combine", {{"operation", "difference"}}, true},
      {"transform.mask_logic", {{"operation", "keep a where b"}}, true},
      {"transform.levels", Json::object()},
      {"transform.channel", {{"channel", "hue"}}},
      {"transform.color_range", Json::object()},
      {"transform.value_window", Json::object()},
      {"transform.area_mask", Json::object(), false, {"mask"}},
      {"transform.threshold", {{"method", "otsu"}}},
      {"transform.threshold", {{"method", "adaptive"}}},
      {"transform.threshold", {{"method", "hysteresis"}}},
      {"transform.morphology", {{"operation", "gradient"}, {"size", 101}}},
      {"transform.morphology", {{"operation", "thin"}}},
      {"transform.clean_mask", {{"fill_holes", 10}, {"remove_specks", 10}, {"prune_spurs", 10}}},
      {"transform.denoise", {{"radius", 10}}},
      {"transform.denoise", {{"method", "bilateral"}, {"spread", 6}}},
      {"transform.flatten", Json::object()},
      {"transform.flatten", {{"method", "rolling ball (dark objects)"}, {"size", 3}}},
      {"transform.sharpen", {{"radius", 10}, {"amount", 5}}},
      {"transform.equalize", Json::object()},
      {"transform.equalize", {{"method", "global"}}},
  };
  for (const Block& b : blocks) {
    for (const Input& in : tiny_inputs()) {
      SCOPED_TRACE(std::string(b.kind) + " " + b.params.dump() + " on " + in.name);
      World w;
      std::vector<std::string> outs = {"frames"};
      outs.insert(outs.end(), b.more_outputs.begin(), b.more_outputs.end());
      w.feed_node("in").node("b", b.kind, b.params);
      w.edge("in", "frames", "b", b.two_inputs ? "a" : "frames");
      if (b.two_inputs) w.edge("in", "frames", "b", "b");
      for (const std::string& port : outs) w.collect_node("out_" + port).edge("b", port, "out_" + port, "in");
      w.start();
      w.feed("in").frame(in.frame);
      EXPECT_EQ(run_error(w), "");
      for (const std::string& port : outs) {
        const auto got = w.collected().all<Frame>("out_" + port);
        EXPECT_EQ(got.size(), 1u) << port;
        if (got.empty()) continue;
        const Frame& f = got[0];
        expect_sane(f);
        EXPECT_TRUE(size_fits(f.width, in.frame.width, b.fixed_size.first)) << port << " width " << f.width;
        EXPECT_TRUE(size_fits(f.height, in.frame.height, b.fixed_size.second)) << port << " height " << f.height;
      }
    }
  }
}

}  // namespace
}  // namespace zorq::nodes
