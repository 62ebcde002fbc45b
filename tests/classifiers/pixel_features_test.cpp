/*
 * Checks how picture bytes become per-pixel feature planes. forest_input_planes splits the bytes
 * into float planes, parse_forest_scales reads the scales from text, and forest_feature_stack
 * turns planes and scales into one plane per feature. The tests index the stack by number, so they
 * depend on its order: intensity first, then for each scale smoothed, edges, blobs, bright ridges
 * and dark ridges, with three colour planes after those when colour is on. Expected values come
 * from hand arithmetic, simple pictures and a Python script.
 */
#include "classifiers/pixel_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "classifier_fixtures.h"
#include "core/error.h"
#include "core/pool.h"
#include "support/test_util.h"

namespace zorq::classifiers {
namespace {

TEST(PixelFeatures, InputPlanesFromRgbAndRgba) {
  const std::vector<uint8_t> rgb{255, 0, 0, 255, 255, 255, 10, 20, 30};
  // The alpha bytes 7, 99 and 0 vary while the colours match `rgb`, so equal planes below mean
  // that alpha has no effect on them. A row is 12 bytes here against 9 above.
  const std::vector<uint8_t> rgba{255, 0, 0, 7, 255, 255, 255, 99, 10, 20, 30, 0};
  const ForestInput a = forest_input_planes(rgb, 3, 1, 9, 3, true);
  const ForestInput b = forest_input_planes(rgba, 3, 1, 12, 4, true);
  EXPECT_EQ(a.luma[0], 0.299f);
  EXPECT_EQ(a.luma[1], 1.f);
  EXPECT_EQ(a.red[0], 1.f);
  EXPECT_EQ(a.green[0], 0.f);
  EXPECT_EQ(a.blue[0], 0.f);
  EXPECT_EQ(a.luma, b.luma);
  EXPECT_EQ(a.red, b.red);
  EXPECT_EQ(a.blue, b.blue);
  EXPECT_FALSE(forest_input_planes(rgb, 3, 1, 9, 3, false).has_colour());
}

TEST(PixelFeatures, NamesInFeatureOrder) {
  EXPECT_EQ(forest_feature_names({{1.6f}, false}),
            (std::vector<std::string>{"Intensity", "Smoothed \u03c31.6", "Edges \u03c31.6", "Blobs \u03c31.6",
                                      "Bright ridges \u03c31.6", "Dark ridges \u03c31.6"}));
  // Colour adds three planes to the five of each scale, so two scales give 1 + 2 * 8 = 17 names.
  // Index 8 closes the first scale's block and index 9 opens the second.
  const auto names = forest_feature_names({{0.7f, 3.5f}, true});
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names[1], "Smoothed \u03c30.7");
  EXPECT_EQ(names[8], "Blue \u03c30.7");
  EXPECT_EQ(names[9], "Smoothed \u03c33.5");
  EXPECT_EQ(feature_name("Edges", 1.0f), "Edges \u03c31");
  EXPECT_EQ(feature_name("Edges", 20.0f), "Edges \u03c320");
}

TEST(PixelFeatures, ParsesScales) {
  struct Case {
    std::string text;
    std::vector<float> scales;
    std::string error;
  };
  // Commas, semicolons and spaces separate scales, but a tab does not. The result is sorted
  // without duplicates, and both limits are allowed. Reading stops at the first bad entry, so
  // 'abc' is reported and 99 is not. A decimal comma splits the number: "0,3" is 0 and 3, and 0 is
  // refused. NaN counts as a number and fails on the range instead.
  const std::vector<Case> cases{
      {"0.7, 1.6, 3.5", {0.7f, 1.6f, 3.5f}, ""},
      {"3.5; 0.7 1.6", {0.7f, 1.6f, 3.5f}, ""},
      {"1.6 1.6", {1.6f}, ""},
      {"0.3,20", {0.3f, 20.f}, ""},
      {".5 2e0 +1", {0.5f, 1.f, 2.f}, ""},
      {"", {}, "give at least one scale, e.g. 0.7, 1.6, 3.5"},
      {" ,; ", {}, "give at least one scale, e.g. 0.7, 1.6, 3.5"},
      {"1.6 abc 99", {}, "'abc' is not a number (scales look like 0.7, 1.6, 3.5)"},
      {"25", {}, "scale 25 is outside 0.3\u201320 px"},
      {"0.25", {}, "scale 0.25 is outside 0.3\u201320 px"},
      {"0,3", {}, "scale 0 is outside 0.3\u201320 px"},
      {"NaN", {}, "scale NaN is outside 0.3\u201320 px"},
      {"0.7\t1.6", {}, "'0.7\t1.6' is not a number (scales look like 0.7, 1.6, 3.5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(parse_forest_scales(c.text), c.scales);
    } else {
      try {
        parse_forest_scales(c.text);
        // Reached when the call returns normally; without it, a bad text that was accepted would
        // pass this case.
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(PixelFeatures, ConstantPictureHasNoResponses) {
  ForestInput in;
  in.width = 9;
  in.height = 7;
  in.luma.assign(63, 0.4f);
  const auto stack = forest_feature_stack(std::vector<float>{0.7f, 3.5f}, in);
  ASSERT_EQ(stack.size(), 11u);
  for (size_t i = 0; i < 63; ++i) {
    EXPECT_EQ(stack[0][i], 0.4f);
    for (size_t s = 0; s < 2; ++s) {
      // Plane 1 + s * 5 is the smoothed one, here 1 and 6, and the four after it must be zero.
      // This holds up to the borders only if the blur doesn't darken the picture there.
      EXPECT_NEAR(stack[1 + s * 5][i], 0.4f, 1e-6f);
      for (size_t k = 1; k < 5; ++k) EXPECT_NEAR(stack[1 + s * 5 + k][i], 0.f, 1e-6f);
    }
  }
}

TEST(PixelFeatures, RidgesFollowLineBrightness) {
  for (const bool bright : {true, false}) {
    SCOPED_TRACE(bright ? "bright line" : "dark line");
    ForestInput in;
    in.width = 21;
    in.height = 31;
    in.luma.assign(21 * 31, bright ? 0.1f : 0.9f);
    for (size_t y = 0; y < 31; ++y) in.luma[y * 21 + 10] = bright ? 0.9f : 0.1f;
    const auto stack = forest_feature_stack(std::vector<float>{1.f}, in);
    // The middle of the line, (10, 15). The line runs the full height, so brightness curves across
    // it but not along it, and the ridge plane of the opposite sign stays at zero.
    const size_t i = 15 * 21 + 10;
    const float ridge = bright ? stack[4][i] : stack[5][i];
    const float other = bright ? stack[5][i] : stack[4][i];
    EXPECT_GT(ridge, 0.1f);
    EXPECT_NEAR(other, 0.f, 1e-6f);
  }
}

TEST(PixelFeatures, OnePixelWideHasNoHorizontalTerms) {
  ForestInput in;
  in.width = 1;
  in.height = 6;
  in.luma = {0.f, 0.2f, 0.9f, 0.4f, 0.4f, 1.f};
  const auto stack = forest_feature_stack(std::vector<float>{0.7f}, in);
  // Only the vertical terms remain: edges = sigma * |gy|, and the ridges split dyy.
  for (size_t y = 0; y < 6; ++y) {
    const float* L = stack[1].data();
    // Neighbours past an end are replaced by the end pixel: at y = 0 this is (L[1] - L[0]) / 2.
    // Taking L from the stack's own smoothed plane keeps blur errors out of this check.
    const float gy = (L[std::min<size_t>(y + 1, 5)] - L[y > 0 ? y - 1 : 0]) * 0.5f;
    EXPECT_FLOAT_EQ(stack[2][y], 0.7f * std::fabs(gy));
  }
}

// The whole stack against SciPy's Gaussian filter (mirror borders) and the derivative formulas
// in 64-bit, on pictures larger and smaller than the widest kernel.
TEST(PixelFeatures, MatchesScipyGaussianFilter) {
  struct Case {
    uint32_t w, h;
    bool colour;
  };
  for (const Case c : {Case{37, 23, true}, Case{5, 3, false}, Case{1, 9, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    test::TempDir dir;
    const auto rgb = test::disc_picture(c.w, c.h, 7, nullptr);
    const ForestInput in = forest_input_planes(rgb, c.w, c.h, size_t(c.w) * 3, 3, c.colour);
    const std::vector<float> scales{0.7f, 1.6f, 3.5f};
    const auto stack = forest_feature_stack(scales, in);
    std::vector<float> all;
    for (const auto& p : stack) all.insert(all.end(), p.begin(), p.end());
    test::dump_values<float>(dir / "stack.f32", all);
    test::dump_values<float>(dir / "luma.f32", in.luma);
    if (c.colour) {
      test::dump_values<float>(dir / "red.f32", in.red);
      test::dump_values<float>(dir / "green.f32", in.green);
      test::dump_values<float>(dir / "blue.f32", in.blue);
    }
    // The scales are written out by hand here and must stay equal to `scales` above, or the script
    // compares different features.
    test::write_file(dir / "meta.json", "{\"width\": " + std::to_string(c.w) + ", \"height\": " + std::to_string(c.h) +
                                            ", \"scales\": [0.7, 1.6, 3.5], \"colour\": " +
                                            (c.colour ? "true" : "false") + "}");
    std::string out;
    const std::string script = std::string(ZORQ_SOURCE_DIR) + "/tests/classifiers/forest_oracle.py";
    ASSERT_EQ(test::run_program({test::system_python(), script, "features", dir.path().string()}, &out), 0) << out;
    ASSERT_EQ(out.rfind("max_error ", 0), 0u) << out;
    EXPECT_LE(std::stod(out.substr(10)), 1e-5) << out;
  }
}

TEST(PixelFeatures, StackIsTheSameWithOneThread) {
  const auto rgb = test::disc_picture(300, 200, 3, nullptr);
  const ForestInput in = forest_input_planes(rgb, 300, 200, 900, 3, true);
  const std::vector<float> scales{0.7f, 1.6f, 5.f};
  const auto many = forest_feature_stack(scales, in);
  // The limit has to come after `many` is computed. Equality is exact, so splitting the work among
  // threads must not change the order in which floats are summed.
  ComputeThreadLimit one(1);
  EXPECT_EQ(forest_feature_stack(scales, in), many);
}

}  // namespace
}  // namespace zorq::classifiers
