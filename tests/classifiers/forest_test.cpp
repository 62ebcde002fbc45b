/*
 * Checks a pixel forest after training: how its trees turn feature planes into probabilities, how
 * it is written to and read from a folder, and which damaged folders are refused. Small forests
 * are built by hand through leaf and one_scale_forest, then scored on one-row images from gray or
 * on a padded frame. A folder holds classifier.json with the metadata and forest.bin with the
 * nodes, and the two must be replaced together. The binary checks assemble files byte by byte, so
 * they also pin the layout that existing models rely on.
 */
#include "classifiers/forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frame.h"
#include "support/test_util.h"

namespace zorq::classifiers {
namespace {

namespace fs = std::filesystem;

// A node is {value, left, feature}. In a split the value is the threshold and the right child sits
// at left + 1; in a leaf, marked by kLeaf, the value is the probability.
ForestTree leaf(float v) { return {ForestNode{v, 0, kLeaf}}; }

PixelForest one_scale_forest(std::vector<ForestTree> trees) {
  PixelForest f;
  f.meta.kind = "pixel-forest";
  f.meta.features = {{1.6f}, false};
  f.meta.feature_names = forest_feature_names(f.meta.features);
  // Six entries, one for each feature that a single scale without colour yields. The two equal
  // values serve the tie check in TopFeaturesByImportance.
  f.meta.importance = {0.1, 0.5, 0.5, 0.2, 0.0, 0.0};
  f.meta.trees = trees.size();
  // The counts are taken before the move below, which leaves `trees` without its contents.
  for (const auto& t : trees) f.meta.nodes += t.size();
  f.trees = std::move(trees);
  return f;
}

std::string load_error(const fs::path& folder) {
  try {
    load_pixel_forest(folder);
  } catch (const Error& e) {
    // The text is copied into the returned string before the exception is destroyed. Exceptions
    // other than Error pass through and fail the test.
    return e.what();
  }
  return "loaded";
}

ForestInput gray(std::vector<float> values) {
  ForestInput in;
  // The width has to be read before `values` is moved into luma.
  in.width = uint32_t(values.size());
  in.height = 1;
  in.luma = std::move(values);
  return in;
}

TEST(PixelForest, LeavesAverageInTreeOrder) {
  const auto one = forest_predict_block(one_scale_forest({leaf(0.25f)}), gray({0.1f, 0.7f}));
  EXPECT_EQ(one, (std::vector<float>{0.25f, 0.25f}));
  const auto three = forest_predict_block(one_scale_forest({leaf(0.2f), leaf(0.4f), leaf(0.9f)}), gray({0.5f}));
  // Equality is exact, so the prediction must add the leaves in tree order and multiply by the
  // reciprocal; another order or a division could change the last bit. The mean here is about 0.5.
  EXPECT_EQ(three[0], ((0.2f + 0.4f) + 0.9f) * (1.f / 3.f));
  // A forest without trees gives 0 for each pixel instead of 0 / 0.
  EXPECT_EQ(forest_predict_block(one_scale_forest({}), gray({0.5f, 0.2f})), (std::vector<float>{0.f, 0.f}));
}

TEST(PixelForest, ThresholdSendsEqualValuesLeft) {
  // Feature 0 is the unsmoothed luma, so the pixel values reach the split unchanged.
  const float t = 0.5f;
  PixelForest f = one_scale_forest({{ForestNode{t, 1, 0}, ForestNode{0.f, 0, kLeaf}, ForestNode{1.f, 0, kLeaf}}});
  // The next float above the threshold goes right, while NaN goes left. A `value > threshold` test
  // for going right does both, being false for NaN; writing it as `value <= threshold` for going
  // left would send NaN right.
  const auto p = forest_predict_block(f, gray({t, std::nextafter(t, 1.f), NAN, 0.1f}));
  EXPECT_EQ(p, (std::vector<float>{0.f, 1.f, 0.f, 0.f}));
}

TEST(PixelForest, WritesAndLoadsTheSameForest) {
  test::TempDir dir;
  const PixelForest f = one_scale_forest({{ForestNode{0.5f, 1, 2}, ForestNode{0.1f, 0, kLeaf}, ForestNode{0.8f, 0, kLeaf}},
                                          leaf(0.3f)});
  write_pixel_forest(f, dir / "model");
  const PixelForest back = load_pixel_forest(dir / "model");
  EXPECT_EQ(back.trees, f.trees);
  EXPECT_EQ(back.meta.kind, f.meta.kind);
  EXPECT_EQ(back.meta.features.scales, f.meta.features.scales);
  EXPECT_EQ(back.meta.feature_names, f.meta.feature_names);
  EXPECT_EQ(back.meta.importance, f.meta.importance);
  EXPECT_EQ(back.meta.nodes, 4u);
  // The scale must be stored as the short text 1.6, not as the longer digits a float gives once
  // widened to double.
  EXPECT_NE(test::read_file(dir / "model" / "classifier.json").find("\"scales\": [\n      1.6\n    ]"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "model.partial"));
  const ForestInput in = gray({0.2f, 0.9f, 0.4f});
  EXPECT_EQ(forest_predict_block(back, in), forest_predict_block(f, in));

  // Over an existing folder the runner's other files stay; the pair is replaced.
  test::write_file(dir / "model" / "training.log", "kept");
  // The new forest has one tree where the old had two, so the count below shows that the pair was
  // replaced.
  write_pixel_forest(one_scale_forest({leaf(0.7f)}), dir / "model");
  EXPECT_EQ(load_pixel_forest(dir / "model").trees.size(), 1u);
  EXPECT_EQ(test::read_file(dir / "model" / "training.log"), "kept");
}

TEST(PixelForest, FailedWriteKeepsTheEarlierPair) {
  test::TempDir dir;
  write_pixel_forest(one_scale_forest({leaf(0.25f)}), dir / "model");
  const std::string json_before = test::read_file(dir / "model" / "classifier.json");
  // Each one-leaf tree takes 14 bytes, 4 for its node count and 10 for the node, so 20000 trees
  // need about 280000 bytes and cannot fit under the limit of 100000.
  PixelForest big = one_scale_forest(std::vector<ForestTree>(20000, leaf(0.5f)));
  {
    // The inner scope lifts the limit before the files are read back.
    test::FileSizeLimit limit(100000);
    EXPECT_THROW(write_pixel_forest(big, dir / "model"), Error);
  }
  EXPECT_EQ(test::read_file(dir / "model" / "classifier.json"), json_before);
  // Loading one tree shows that forest.bin is still the earlier one as well, so the metadata and
  // the nodes agree.
  EXPECT_EQ(load_pixel_forest(dir / "model").trees.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "model.partial"));
}

TEST(PixelForest, ForestFileChecks) {
  const FeatureSet one{{1.6f}, false};
  const std::string magic = "ZORQRF01";
  // Little-endian, lowest byte first, whatever the host's byte order.
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // A node takes 10 bytes: a 16-bit feature, a 32-bit value, here 0, and a 32-bit left index.
  const auto node = [&](uint16_t feature, uint32_t left) {
    return std::string{char(feature), char(feature >> 8)} + u32(0) + u32(left);
  };
  // Feature 0xFFFF marks a leaf. Its left index of 77 lies outside these small trees on purpose: a
  // leaf has no children, so the loader must not check it.
  const std::string leaf_node = node(0xFFFF, 77);
  struct Case {
    std::string name, bytes, error;
  };
  // Counts are checked against the bytes left, so a claimed 4000000000 is refused as cut short. A
  // child index must be greater than its parent's, or a walk from the root could go round forever.
  // In a tree of three nodes, left 2 puts the right child at 3, just outside; with six features,
  // index 6 is the first invalid one.
  const std::vector<Case> cases{
      {"seven bytes", magic.substr(0, 7), "the forest file is cut short"},
      {"other magic", "ZORQRF02", "not a forest file"},
      {"magic alone", magic, "the forest file is cut short"},
      {"node cut short", magic + u32(1) + u32(1) + leaf_node.substr(0, 5), "the forest file is cut short"},
      {"tree count beyond the data", magic + u32(4000000000u), "the forest file is cut short"},
      {"node count beyond the data", magic + u32(1) + u32(4000000000u) + leaf_node, "the forest file is cut short"},
      {"empty tree", magic + u32(1) + u32(0), "the forest file is damaged"},
      {"left is own index", magic + u32(1) + u32(3) + node(1, 0) + leaf_node + leaf_node, "the forest file is damaged"},
      {"right child outside", magic + u32(1) + u32(3) + node(1, 2) + leaf_node + leaf_node, "the forest file is damaged"},
      {"feature too large", magic + u32(1) + u32(3) + node(6, 1) + leaf_node + leaf_node, "the forest file is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_forest_bin(c.bytes, one);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_TRUE(parse_forest_bin(magic + u32(0), one).empty());
  // The accepted counterpart uses feature 5, the last valid one, and left 1, whose right child 2
  // is the last node. Bytes after the last tree are ignored.
  const auto ok = parse_forest_bin(magic + u32(1) + u32(3) + node(5, 1) + leaf_node + leaf_node + "extra", one);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0][1].left, 77u);
}

TEST(PixelForest, LoadRefusesFoldersThatAreNoForest) {
  test::TempDir dir;
  const fs::path m = dir / "m";
  // A directory bearing the file's name must count as no classifier.json, giving the same message
  // as a folder that does not exist.
  fs::create_directories(m / "classifier.json");
  const std::string not_one = m.string() + " is not a pixel classifier (no classifier.json); train one with the "
                                           "Pixel classifier recipe (\u2697 Train)";
  EXPECT_EQ(load_error(m), not_one);
  EXPECT_EQ(load_error(dir / "none"), (dir / "none").string() + " is not a pixel classifier (no classifier.json); "
                                                                "train one with the Pixel classifier recipe (\u2697 Train)");
  // The empty directory has to go, or the cases below could not write a file under that name.
  fs::remove(m / "classifier.json");

  const std::string json_path = (m / "classifier.json").string();
  // A valid tail shared by the cases, so that each one fails for the reason it names.
  const std::string names = R"("feature_names": ["Intensity"], "importance": [1.0], "trees": 0, "nodes": 0)";
  struct Case {
    std::string name, json, error;
  };
  const std::vector<Case> cases{
      {"another kind", R"({"kind": "unet", "features": {"scales": []}, )" + names + "}",
       m.string() + " holds a 'unet' model, not a pixel classifier"},
      {"no importance", R"({"kind": "pixel-forest", "features": {"scales": []}, "feature_names": [], "trees": 0, "nodes": 0})",
       json_path + " is malformed: missing field `importance`"},
      {"byte-order mark", "\xEF\xBB\xBF{}", json_path + " is malformed"},
      {"scale too large", R"({"kind": "pixel-forest", "features": {"scales": [1e30]}, )" + names + "}",
       json_path + " is malformed: scale 1000000000000000000000000000000 is outside 0.3\u201320 px"},
      {"scale below range", R"({"kind": "pixel-forest", "features": {"scales": [0.01]}, )" + names + "}",
       json_path + " is malformed: scale 0.01 is outside 0.3\u201320 px"},
      {"scale not a number", R"({"kind": "pixel-forest", "features": {"scales": [null]}, )" + names + "}",
       json_path + " is malformed: invalid type"},
      {"too many scales", R"({"kind": "pixel-forest", "features": {"colour": true, "scales": [)" + [] {
         std::string s = "1";
         for (int i = 1; i < 8192; ++i) s += ",1";
         return s;
       }() + "]}, " + names + "}",
       json_path + " is malformed: 8192 scales make more than 65534 features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(m / "classifier.json", c.json);
    const std::string e = load_error(m);
    // Comparing just the beginning leaves room for parser detail after the expected text.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
  }
  test::write_file(m / "classifier.json", R"({"kind": "pixel-forest", "features": {"scales": [1.6]}, )" + names + "}");
  // The text after the colon comes from the system and is left open; rfind with position 0 tests
  // for a prefix.
  EXPECT_EQ(load_error(m).rfind("cannot read " + (m / "forest.bin").string() + ": ", 0), 0u);
  // The four zero bytes, a tree count of 0, need the length constructor, since a string literal
  // would end at the first of them.
  test::write_file(m / "forest.bin", std::string("ZORQRF01") + std::string(4, '\0'));
  const PixelForest f = load_pixel_forest(m);
  EXPECT_FALSE(f.meta.features.colour);
  EXPECT_TRUE(f.trees.empty());
}

TEST(PixelForest, PredictsFramesThroughTheirPlanes) {
  // A split on luma at 0.5: dark pixels 0, bright ones 1; RGBA with a stride gap reads the same.
  PixelForest f = one_scale_forest({{ForestNode{0.5f, 1, 0}, ForestNode{0.f, 0, kLeaf}, ForestNode{1.f, 0, kLeaf}}});
  // Two RGBA pixels take 8 bytes and the stride is 10, so the second row starts at byte 10 with
  // the 200s. Alpha is 0 throughout and must not darken the bright pixels.
  std::vector<uint8_t> bytes{10, 10, 10, 0, 250, 250, 250, 0, 0, 0, 200, 200, 200, 0, 0, 0, 0, 0, 0, 0};
  const Frame rgba = Frame::make("t", 0, 2, 2, 10, PixelFormat::Rgba8, own_pixels(std::move(bytes)));
  EXPECT_EQ(pixel_forest_predict(f, rgba), (std::vector<float>{0.f, 1.f, 1.f, 0.f}));
}

TEST(PixelForest, TopFeaturesByImportance) {
  PixelForest f = one_scale_forest({});
  // Four importances against six feature names: the ranking must stop at the shorter list.
  f.meta.importance = {0.1, 0.5, 0.5, 0.2};
  const auto two = top_forest_features(f, 2);
  ASSERT_EQ(two.size(), 2u);
  // Equal importances keep feature order, so index 1 comes before index 2.
  EXPECT_EQ(two[0].first, "Smoothed \u03c31.6");
  EXPECT_EQ(two[1].first, "Edges \u03c31.6");
  const auto all = top_forest_features(f, 10);
  ASSERT_EQ(all.size(), 4u);  // ranks only as many names as importances
  EXPECT_EQ(all[3].first, "Intensity");
}

}  // namespace
}  // namespace zorq::classifiers
