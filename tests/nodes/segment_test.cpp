// Segment: the mask and overlay renderings on hand-made probability maps, and the block in
// real runs on the tiny segmenter fixtures, with its model from the parameter or from a
// Train Model block.
#include <gtest/gtest.h>

#include <cmath>

#include "infer/infer_fixtures.h"
#include "inspect_line_harness.h"
#include "nodes/ai/segment.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using infer::ProbabilityMap;

// A map of `classes` planes over one row of pixels; values[k][x].
ProbabilityMap row_map(const std::vector<std::vector<float>>& values) {
  ProbabilityMap m;
  m.classes = values.size();
  m.width = m.classes ? uint32_t(values[0].size()) : 1;
  m.height = 1;
  for (const auto& plane : values) m.values.insert(m.values.end(), plane.begin(), plane.end());
  return m;
}

constexpr Rgb kPal0{255, 214, 0}, kPal1{0, 200, 255};
const float kNan = std::nanf("");

TEST(ProbabilityRenderings, MaskByClassCount) {
  struct Case {
    const char* name;
    ProbabilityMap map;
    std::vector<Rgb> want;
  };
  const Case cases[] = {
      {"one class: grey, rounded half up, clamped, NaN black",
       row_map({{0.5f, 1.7f, -0.2f, kNan}}),
       {{128, 128, 128}, {255, 255, 255}, {0, 0, 0}, {0, 0, 0}}},
      {"several: the likeliest class at 0.5 or more, first on a tie, NaN never wins",
       row_map({{0.6f, 0.45f, 0.1f, kNan}, {0.6f, 0.2f, 0.9f, 0.7f}, {0.1f, 0.3f, 0.2f, kNan}}),
       {kPal0, {0, 0, 0}, kPal1, kPal1}},
      {"class 6 takes the colour of class 0",
       row_map({{0}, {0}, {0}, {0}, {0}, {0}, {0.9f}}), {kPal0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame in = rgb_frame(std::vector<Rgb>(c.map.width, {9, 9, 9}), c.map.width, 1, 7);
    const Frame mask = render_probability_mask(in, c.map);
    EXPECT_EQ(pixels_of(mask), c.want);
    EXPECT_EQ(mask.seq, 7u);
  }
  ProbabilityMap none;
  none.width = 2;
  none.height = 1;
  EXPECT_EQ(pixels_of(render_probability_mask(rgb_frame({{1, 2, 3}, {4, 5, 6}}, 2, 1), none)),
            (std::vector<Rgb>(2, {0, 0, 0})));
}

TEST(ProbabilityRenderings, OverlayBlendsLikelyPixels) {
  const Rgb src{100, 50, 200};
  struct Case {
    const char* name;
    ProbabilityMap map;
    float threshold, opacity;
    std::vector<Rgb> want;
  };
  const Case cases[] = {
      {"at the threshold is drawn; below keeps the picture", row_map({{0.5f, 0.49f}}), 0.5f, 1.0f, {kPal0, src}},
      {"opacity 0 keeps the picture", row_map({{0.9f}}), 0.5f, 0.0f, {src}},
      // 100 + 155 * 0.8 = 224; 50 + 164 * 0.8 = 181.2; 200 - 200 * 0.8 = 40 (float: 39.99..)
      {"opacity 0.8 blends", row_map({{0.9f}}), 0.5f, 0.8f, {{224, 181, 40}}},
      {"the likeliest class reaching the threshold", row_map({{0.45f, 0.6f}, {0.3f, 0.6f}, {0.1f, 0.1f}}), 0.4f,
       1.0f, {kPal0, kPal0}},
      {"0.45 is coloured only when the threshold allows it", row_map({{0.45f}, {0.2f}, {0.1f}}), 0.5f, 1.0f, {src}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame in = rgb_frame(std::vector<Rgb>(c.map.width, src), c.map.width, 1);
    EXPECT_EQ(pixels_of(render_probability_overlay(in, c.map, c.threshold, c.opacity)), c.want);
  }
  // An RGBA picture: the alpha byte is ignored and the overlay is Rgb8.
  const Frame rgba = Frame::make("cam", 0, 2, 1, 8, PixelFormat::Rgba8, own_pixels({100, 50, 200, 7, 1, 2, 3, 9}));
  EXPECT_EQ(pixels_of(render_probability_overlay(rgba, row_map({{0.9f, 0.1f}}), 0.5f, 1.0f)),
            (std::vector<Rgb>{kPal0, {1, 2, 3}}));
  EXPECT_THROW(render_probability_overlay(rgba, row_map({{0.9f}}), 0.5f, 1.0f), Error);
}

struct SegmentTest : ::testing::Test {
  zorq::test::TempDir dir;
  std::string model(const std::string& onnx = "segmenter3.onnx", const std::string& extra = "") {
    return infer::test::model_folder(dir.path(), "seg" + std::to_string(n++), onnx,
                                     infer::test::meta_json("segmentation", 0, R"(["edge", "hole"])", extra))
        .string();
  }
  int n = 0;
};

// The 3-plane fixture's classes are the red and the blue planes (scaled to 0..1).
const Frame kPicture = rgb_frame({{255, 0, 0}, {0, 0, 255}, {100, 0, 50}, {200, 10, 240}}, 2, 2, 5);
const std::vector<Rgb> kMask = {kPal0, kPal1, {0, 0, 0}, kPal1};

// A stored "tensorrt" is no longer offered but still runs, as auto.
TEST_F(SegmentTest, DrawsMaskAndOverlayOfTheModelsClasses) {
  for (const char* device : {"cpu", "tensorrt"}) {
    SCOPED_TRACE(device);
    OneBlock b("ai.segment", {{"model", model()}, {"device", device}, {"opacity", 1.0}}, {"mask", "overlay"});
    const Frame out = b.one(kPicture);
    EXPECT_EQ(out.pixels, kPicture.pixels);
    ASSERT_TRUE(b.w.collected().wait_count("out_overlay", 1));
    ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
    EXPECT_EQ(pixels_of(b.frames("out_mask").at(0)), kMask);
    EXPECT_EQ(pixels_of(b.frames("out_overlay").at(0)), (std::vector<Rgb>{kPal0, kPal1, {100, 0, 50}, kPal1}));
    EXPECT_EQ(run_error(b.w), "");
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{"Running on CPU \u00b7 edge, hole"});
  }
}

TEST_F(SegmentTest, TheModelRunsOnlyForSubscribedOutputs) {
  // The flat fixture's output cannot be read as a map: the run fails only when it is read.
  const std::string flat = model("segmenter_flat.onnx");
  {
    OneBlock b("ai.segment", {{"model", flat}, {"device", "cpu"}});
    EXPECT_EQ(b.one(kPicture).pixels, kPicture.pixels);
    EXPECT_EQ(run_error(b.w), "");
  }
  OneBlock b("ai.segment", {{"model", flat}, {"device", "cpu"}}, {"mask"});
  b.w.feed("in").frame(kPicture);
  EXPECT_TRUE(run_error(b.w).starts_with("b: the model returned")) << run_error(b.w);
}

TEST_F(SegmentTest, LoadErrorsEndTheRun) {
  struct Case {
    const char* name;
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {"missing folder", (dir.path() / "none").string(), "b: no model yet: " + (dir.path() / "none").string() + " doesn't exist"},
      {"two channels", model("segmenter3.onnx", R"(, "channels": 2)"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("ai.segment", {{"model", c.folder}, {"device", "cpu"}});
    const std::string want = *c.error.c_str() ? c.error : "b: " + c.folder + " takes 2 colour channels; 1 or 3 are supported";
    EXPECT_TRUE(run_error(b.w).starts_with(want)) << run_error(b.w);
  }
}

// A Segment block whose `model` input is fed by "tm" (standing in for Train Model).
struct Wired {
  World w;
  explicit Wired(Json params) {
    w.feed_node("in").feed_node("tm").node("b", "ai.segment", std::move(params)).collect_node("out");
    w.collect_node("out_mask");
    w.edge("in", "frames", "b", "frames").edge("tm", "model", "b", "model");
    w.edge("b", "frames", "out", "in").edge("b", "mask", "out_mask", "in");
    w.start();
  }
  void model(const std::string& folder, std::optional<std::string> kind = "ai.segment") {
    w.feed("tm").send("model", Packet(SharedModel(std::make_shared<TrainedModel>(
                                          TrainedModel{folder, "boundary-segmentation", std::move(kind)}))));
  }
};

TEST_F(SegmentTest, AWiredTrainModelSuppliesTheModelAndHeldPicturesComeFirst) {
  // The parameter names nothing: it is not used while the input is wired.
  Wired t({{"model", (dir.path() / "nothing").string()}, {"device", "cpu"}});
  for (uint64_t s = 1; s <= 3; ++s) t.w.feed("in").frame(Frame(kPicture).with_picture_name(share_text(std::to_string(s))));
  t.model(model());
  // Each collector runs on its own thread: wait for both.
  ASSERT_TRUE(t.w.collected().wait_count("out_mask", 3));
  ASSERT_TRUE(t.w.collected().wait_count("out", 3));
  const auto out = t.w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*out[i].picture_name, std::to_string(i + 1));
  EXPECT_EQ(pixels_of(t.w.collected().all<Frame>("out_mask")[2]), kMask);
  EXPECT_EQ(run_error(t.w), "");
}

TEST_F(SegmentTest, WiredTrainModelFailures) {
  {
    Wired t(Json{{"device", "cpu"}});
    t.model(model(), "ai.pixel_classify");
    EXPECT_EQ(run_error(t.w),
              "b: the Train Model recipe `boundary-segmentation` makes models for another block (ai.pixel_classify), "
              "not Segment");
  }
  {
    // A trained folder that holds another block's model, from a recipe that names no block.
    const auto det = infer::test::model_folder(dir.path(), "det", "detector.onnx",
                                               infer::test::meta_json("rf-detr", 16, "[]"));
    Wired t(Json{{"device", "cpu"}});
    t.model(det.string(), std::nullopt);
    EXPECT_EQ(run_error(t.w), "b: " + det.string() + " is a model for ai.detect, not Segment");
  }
  {
    Wired t(Json{{"device", "cpu"}});
    t.w.feed("tm").close();
    EXPECT_EQ(run_error(t.w), "b: Train Model ended without a model (it was stopped or failed), so there is nothing to run");
  }
  {
    Wired t(Json{{"device", "cpu"}});
    t.w.feed("in").frame(kPicture);
    ASSERT_TRUE(zorq::test::eventually([&] {
      for (const std::string& text : t.w.events().texts("b"))
        if (text.starts_with("Waiting for the model from Train Model \u00b7 ")) return true;
      return false;
    }));
    t.w.stop();
    ASSERT_TRUE(t.w.events().wait_stopped());
    const auto stopped = t.w.events().stopped();
    EXPECT_FALSE(stopped && stopped->error) << *stopped->error;
    EXPECT_TRUE(t.w.collected().all<Frame>("out").empty()) << "held pictures are not handled after a stop";
  }
}

}  // namespace
}  // namespace zorq::nodes
