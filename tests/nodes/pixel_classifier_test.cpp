// Pixel Classifier: hand-made forests written to model folders and run in real graphs, with the
// model from the parameter or from a wired Train Model block.
#include <gtest/gtest.h>

#include "classifiers/forest.h"
#include "inspect_line_harness.h"
#include "one_block.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using classifiers::ForestNode;
using classifiers::kLeaf;

// Checks the pixel classification block from start to finish. The fixture saves a tiny one-tree
// forest whose leaf values are chosen by the test, so the mask and overlay can be predicted
// exactly for a four-pixel picture. Most tests pass the folder as the model parameter through
// OneBlock; the last one builds its own graph and sends the forest in as a packet. Outputs are
// gathered asynchronously, so each check waits for its output count before indexing the frames.
constexpr Rgb kPal0{255, 214, 0};

struct PixelClassifierTest : ::testing::Test {
  zorq::test::TempDir dir;
  // Splits on the unsmoothed luma at 0.5: dark pixels get `dark`, bright ones `bright`.
  std::string forest(float dark, float bright, std::vector<float> scales = {1.6f}) {
    classifiers::PixelForest f;
    f.meta.kind = "pixel-forest";
    f.meta.features = {std::move(scales), false};
    f.meta.feature_names = classifiers::forest_feature_names(f.meta.features);
    f.meta.importance.assign(f.meta.feature_names.size(), 0.0);
    f.meta.importance[0] = 0.2;
    // Without scales there is only one feature, so entries 1 and 2 don't exist.
    if (f.meta.importance.size() > 2) {
      f.meta.importance[1] = 0.5;
      f.meta.importance[2] = 0.3;
    }
    // The root's 1 is the index of its first child: the dark leaf sits there and the bright leaf
    // right after it, at 2. Their order decides which side gets which value.
    f.trees = {{ForestNode{0.5f, 1, 0}, ForestNode{dark, 0, kLeaf}, ForestNode{bright, 0, kLeaf}}};
    f.meta.trees = 1;
    f.meta.nodes = 3;
    // The counter gives each forest its own folder, so a test can hold several at once.
    const auto folder = dir.path() / ("forest" + std::to_string(n++));
    classifiers::write_pixel_forest(f, folder);
    return folder.string();
  }
  int n = 0;
};

// Whatever the luma weights, the third pixel stays at or below 40/255 (0.16) and the fourth at or
// above 230/255 (0.90), well clear of the 0.5 split.
const Frame kPicture = rgb_frame({{0, 0, 0}, {255, 255, 255}, {40, 30, 20}, {250, 240, 230}}, 2, 2, 3);

TEST_F(PixelClassifierTest, DrawsTheForestsProbabilities) {
  // Full opacity replaces the picture's colour, so drawn pixels equal kPal0 exactly.
  OneBlock b("ai.pixel_classify", {{"model", forest(0.5f, 1.f)}, {"opacity", 1.0}}, {"mask", "overlay"});
  const Frame out = b.one(kPicture);
  EXPECT_EQ(out.pixels, kPicture.pixels);
  ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
  ASSERT_TRUE(b.w.collected().wait_count("out_overlay", 1));
  // 0.5 is grey 128 and drawn at threshold 0.5.
  EXPECT_EQ(pixels_of(b.frames("out_mask").at(0)),
            (std::vector<Rgb>{{128, 128, 128}, {255, 255, 255}, {128, 128, 128}, {255, 255, 255}}));
  EXPECT_EQ(pixels_of(b.frames("out_overlay").at(0)), std::vector<Rgb>(4, kPal0));
  // A higher threshold, set live, leaves the 0.5 pixels as they were.
  b.one({{"threshold", 0.95}}, kPicture);
  ASSERT_TRUE(b.w.collected().wait_count("out_overlay", 2));
  EXPECT_EQ(pixels_of(b.frames("out_overlay").at(1)),
            (std::vector<Rgb>{{0, 0, 0}, kPal0, {40, 30, 20}, kPal0}));
  EXPECT_EQ(run_error(b.w), "");
  // The two largest importances are named, 0.5 and then 0.3; Intensity with 0.2 is left out. One
  // text in all: the live threshold change adds no second.
  EXPECT_EQ(b.w.events().texts("b"),
            std::vector<std::string>{"1 tree \u00b7 6 features \u00b7 mostly Smoothed \u03c31.6, Edges \u03c31.6"});
}

TEST_F(PixelClassifierTest, OneFeatureAndNoSubscribers) {
  {
    OneBlock b("ai.pixel_classify", {{"model", forest(0.1f, 0.6f, {})}}, {"overlay"});
    b.one(kPicture);
    ASSERT_TRUE(b.w.collected().wait_count("out_overlay", 1));
    b.one({{"threshold", 0.95}}, kPicture);
    ASSERT_TRUE(b.w.collected().wait_count("out_overlay", 2));
    // Even the bright leaf's 0.6 is below 0.95, so nothing is drawn.
    EXPECT_EQ(pixels_of(b.frames("out_overlay").at(1)), pixels_of(kPicture));
    EXPECT_EQ(run_error(b.w), "");
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{"1 tree \u00b7 1 feature \u00b7 mostly Intensity"});
  }
  OneBlock b("ai.pixel_classify", {{"model", forest(0.1f, 0.6f)}});
  EXPECT_EQ(b.one(kPicture).pixels, kPicture.pixels);
  EXPECT_EQ(run_error(b.w), "");
}

TEST_F(PixelClassifierTest, LoadErrorsEndTheRun) {
  const std::string damaged = forest(0.f, 1.f);
  // Only the forest data is replaced; classifier.json stays valid, so loading gets as far as the
  // nine bytes here.
  zorq::test::write_file(std::filesystem::path(damaged) / "forest.bin", "ZORQRF01\x01");
  const std::string other = forest(0.f, 1.f);
  zorq::test::write_file(std::filesystem::path(other) / "classifier.json",
                         R"({"kind": "unet", "features": {"scales": []}, "feature_names": [], "importance": [], "trees": 0, "nodes": 0})");
  struct Case {
    const char* name;
    std::string folder, error;
  };
  const Case cases[] = {
      {"cut short", damaged, "b: the forest file is cut short"},
      {"another kind", other, "b: " + other + " holds a 'unet' model, not a pixel classifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("ai.pixel_classify", {{"model", c.folder}}, {"mask"});
    // No picture is fed, so the error must come from loading the model.
    EXPECT_EQ(run_error(b.w), c.error);
  }
}

TEST_F(PixelClassifierTest, AWiredTrainModelSuppliesTheForest) {
  World w;
  // With empty parameters, the forest can only come from the wired input.
  w.feed_node("in").feed_node("tm").node("b", "ai.pixel_classify", Json::object()).collect_node("out");
  w.collect_node("out_mask");
  w.edge("in", "frames", "b", "frames").edge("tm", "model", "b", "model");
  w.edge("b", "frames", "out", "in").edge("b", "mask", "out_mask", "in");
  w.start();
  // The pictures are sent before the model, so the block has to hold them until it arrives.
  for (uint64_t s = 1; s <= 3; ++s) w.feed("in").frame(Frame(kPicture).with_picture_name(share_text(std::to_string(s))));
  w.feed("tm").send("model", Packet(SharedModel(std::make_shared<TrainedModel>(
                                 TrainedModel{forest(0.f, 1.f), "pixel-classifier", "ai.pixel_classify"}))));
  ASSERT_TRUE(w.collected().wait_count("out_mask", 3));
  ASSERT_TRUE(w.collected().wait_count("out", 3));
  const auto out = w.collected().all<Frame>("out");
  // The names show that the waiting pictures kept their order and none was lost.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*out[i].picture_name, std::to_string(i + 1));
  EXPECT_EQ(pixels_of(w.collected().all<Frame>("out_mask")[0]),
            (std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}}));
  EXPECT_EQ(run_error(w), "");
}

}  // namespace
}  // namespace zorq::nodes
