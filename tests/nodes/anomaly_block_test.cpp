/*
 * Trains small anomaly models on generated pictures of one colour and runs them in real graphs,
 * from PNG files on disk to a pass or fail verdict, then tests the heat map renderer alone. The
 * graph tests share a fixture with a temporary folder; models and pictures have to be on disk
 * before the graph starts. Results are looked up by picture name, so arrival order does not
 * matter. The heat map tests need no model: they fill a score grid by hand and compare the output
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "anomaly/anomaly_fixtures.h"
#include "anomaly/model_folder.h"
#include "anomaly/product_set.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "nodes/ai/anomaly.h"
#include "one_block.h"

namespace zorq::nodes::line_test {
namespace {

namespace fs = std::filesystem;
using anomaly::test::part_picture;

// PNG is lossless, so a picture rebuilt later from the same seed equals what the graph read, byte
// for byte; the heat map check depends on that.
void write_png(const fs::path& path, const Frame& f) {
  imaging::RgbImage img{f.to_rgb8_bytes(), f.width, f.height};
  const auto bytes = media::encode_png(img);
  zorq::test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

struct Colour {
  uint8_t r, g, b;
};

// Models trained the simple way on pictures of one colour, in `dir`/`name`.
class AnomalyGraph : public ::testing::Test {
 protected:
  zorq::test::TempDir dir;
  // Has to stay below dir: members are initialised in the order they are declared, and this one
  // uses the folder.
  fs::path backbone = anomaly::test::backbone_folder(dir.path());

  fs::path train(const fs::path& folder, Colour c) {
    infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
    std::vector<Frame> good;
    // Seeds 100 to 103 are for learning and 200 for the extra picture given to train_simple; the
    // tests draw theirs from 300 up, so none of them was seen in training.
    for (uint64_t i = 0; i < 4; ++i) good.push_back(part_picture(c.r, c.g, c.b, 100 + i));
    const auto m = anomaly::test::train_simple(b, good, part_picture(c.r, c.g, c.b, 200), backbone.string());
    anomaly::save_anomaly_model(m, folder);
    return folder;
  }

  // Image Folder → Anomaly Detection → Pass / Fail; every output collected.
  void run(World& w, const fs::path& pictures, const fs::path& model) {
    w.node("pics", "source.folder", {{"folder", pictures.string()}})
        .node("anomaly", "ai.anomaly", {{"model", model.string()}, {"device", "cpu"}})
        .node("verdict", "logic.pass_fail")
        .collect_node("heat")
        .collect_node("areas")
        .collect_node("events")
        .collect_node("verdicts")
        .edge("pics", "frames", "anomaly", "frames")
        .edge("anomaly", "detections", "verdict", "detections")
        .edge("anomaly", "heatmap", "heat", "in")
        .edge("anomaly", "detections", "areas", "in")
        .edge("anomaly", "events", "events", "in")
        .edge("verdict", "events", "verdicts", "in");
    w.start();
    // The folder source ends by itself after its last picture, so nothing has to be fed or closed.
    // A failed ASSERT leaves run but not the test that called it.
    ASSERT_TRUE(w.events().wait_stopped());
    ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
  }

  // picture name -> event data
  static std::map<std::string, Json> by_part(World& w, const std::string& node) {
    std::map<std::string, Json> out;
    for (const SharedEvent& e : w.collected().all<SharedEvent>(node)) out[e->data["part"].get<std::string>()] = e->data;
    return out;
  }
};

TEST_F(AnomalyGraph, DefectivePicturesFailAndGoodOnesPass) {
  const fs::path model = train(dir / "model", {128, 128, 128});
  const fs::path pics = dir / "pictures";
  fs::create_directories(pics);
  for (int i = 0; i < 3; ++i) {
    write_png(pics / ("good_" + std::to_string(i) + ".png"), part_picture(128, 128, 128, 300 + uint64_t(i)));
    write_png(pics / ("bad_" + std::to_string(i) + ".png"),
              part_picture(128, 128, 128, 400 + uint64_t(i), true, 16u * uint32_t(i), 8u * uint32_t(i)));
  }
  World w;
  run(w, pics, model);

  const auto verdicts = by_part(w, "verdicts");
  const auto events = by_part(w, "events");
  ASSERT_EQ(verdicts.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    const std::string good = "good_" + std::to_string(i) + ".png", bad = "bad_" + std::to_string(i) + ".png";
    EXPECT_EQ(verdicts.at(good)["verdict"], "pass") << good;
    EXPECT_EQ(verdicts.at(bad)["verdict"], "fail") << bad;
    EXPECT_EQ(events.at(good)["areas"], 0) << events.at(good).dump();
    EXPECT_LT(events.at(good)["score"].get<double>(), 0.5);
    EXPECT_GE(events.at(bad)["areas"].get<int>(), 1);
    EXPECT_EQ(events.at(bad)["score"], 1.0);
    EXPECT_FALSE(events.at(bad).contains("product"));
  }
  // Areas carry the plain label; the heat map is laid over the blot only.
  for (const SharedDetections& set : w.collected().all<SharedDetections>("areas"))
    for (const Detection& d : set->detections) EXPECT_EQ(*d.label, "anomaly");
  size_t coloured_bad = 0, unchanged_good = 0;
  for (const Frame& heat : w.collected().all<Frame>("heat")) {
    ASSERT_EQ(heat.format, PixelFormat::Rgb8);
    const std::string name = *heat.picture_name;
    // The digit sits five characters from the end: bad_2.png has 9 characters, so index 4 holds
    // the 2 and the seed is 402. This has to match the numbers used when the files were written.
    const uint64_t seed = (name[0] == 'g' ? 300 : 400) + uint64_t(name[name.size() - 5] - '0');
    const int i = name[name.size() - 5] - '0';
    const Frame input = part_picture(128, 128, 128, seed, name[0] == 'b', 16u * uint32_t(i), 8u * uint32_t(i));
    const auto in = input.to_rgb8_bytes();
    const auto out = packed(heat);
    if (name[0] == 'g') {
      unchanged_good += in == out;
    } else {
      // The blot's centre turns red (heat 1 at full opacity 0.6 over dark grey 20).
      const size_t cx = 16u * size_t(i) + 8, cy = 8u * size_t(i) + 8, at = (cy * 64 + cx) * 3;
      // For bad_2.png the centre is column 40, row 24, so at is (24 * 64 + 40) * 3 = 4728. Red
      // becomes 20 + 235 * 0.6 = 161, while green and blue fall to 8.
      coloured_bad += out[at] > 100 && out[at + 1] < 60 && out[at + 2] < 60;
    }
  }
  EXPECT_EQ(unchanged_good, 3u);
  EXPECT_EQ(coloured_bad, 3u);
  EXPECT_EQ(w.events().texts("anomaly", runtime::LogLevel::Info),
            std::vector<std::string>{"Running (features on CPU, matching on CPU) \u00b7 learned from 4 good pictures"});
}

TEST_F(AnomalyGraph, AProductSetPicksEachPicturesProduct) {
  const fs::path set = dir / "set";
  train(set / "grey", {128, 128, 128});
  train(set / "red", {200, 40, 40});
  anomaly::combine_product_set(set, {{"grey", set / "grey"}, {"red", set / "red"}});
  const fs::path pics = dir / "pictures";
  fs::create_directories(pics);
  write_png(pics / "a_grey_good.png", part_picture(128, 128, 128, 500));
  write_png(pics / "b_grey_bad.png", part_picture(128, 128, 128, 501, true));
  write_png(pics / "c_red_good.png", part_picture(200, 40, 40, 502));
  write_png(pics / "d_red_bad.png", part_picture(200, 40, 40, 503, true));
  // Blue is close to neither product, so it must be refused as unknown instead of being judged by
  // the nearest model.
  write_png(pics / "e_blue.png", part_picture(30, 60, 220, 504));
  World w;
  run(w, pics, set);

  const auto events = by_part(w, "events");
  const auto verdicts = by_part(w, "verdicts");
  ASSERT_EQ(events.size(), 5u);
  for (const auto& [name, product, verdict] : {std::tuple{"a_grey_good.png", "grey", "pass"},
                                               {"b_grey_bad.png", "grey", "fail"},
                                               {"c_red_good.png", "red", "pass"},
                                               {"d_red_bad.png", "red", "fail"}}) {
    EXPECT_EQ(events.at(name)["product"], product) << name;
    EXPECT_EQ(verdicts.at(name)["verdict"], verdict) << name;
  }
  const Json& blue = events.at("e_blue.png");
  EXPECT_EQ(blue["unknown_product"], true);
  // The key is present but null here, unlike with a single model, where it is missing.
  EXPECT_TRUE(blue["product"].is_null());
  EXPECT_GT(blue["distance"].get<double>(), 1.0);
  EXPECT_EQ(verdicts.at("e_blue.png")["verdict"], "fail");
  std::map<std::string, std::vector<std::string>> labels;
  for (const SharedDetections& s : w.collected().all<SharedDetections>("areas"))
    for (const Detection& d : s->detections) labels[*s->picture_name].push_back(*d.label);
  EXPECT_EQ(labels["e_blue.png"], std::vector<std::string>{"unknown product"});
  // This loop passes on an empty list, so the check after it is needed to show that an area was
  // found at all.
  for (const std::string& l : labels["d_red_bad.png"]) EXPECT_EQ(l, "red: anomaly");
  EXPECT_FALSE(labels["d_red_bad.png"].empty());
  EXPECT_EQ(w.events().texts("anomaly", runtime::LogLevel::Info),
            std::vector<std::string>{"Running (features on CPU, matching on CPU) \u00b7 2 products: grey (4), red (4)"});
}

TEST_F(AnomalyGraph, BuildFailsOnModelsThatDoNotFit) {
  // Products on two backbone folders; a product that left the set's folder.
  const fs::path set = dir / "set";
  train(set / "a", {128, 128, 128});
  train(set / "b", {200, 40, 40});
  anomaly::combine_product_set(set, {{"a", set / "a"}, {"b", set / "b"}});
  anomaly::AnomalyModel b = anomaly::load_anomaly_model(set / "b");
  // Changed after the set was combined, so combining succeeds and the mismatch shows up when the
  // block is built.
  b.info.backbone = (dir / "other").string();
  anomaly::save_anomaly_model(b, set / "b");
  auto build_error = [&](const fs::path& model) {
    World w;
    w.feed_node("in").node("anomaly", "ai.anomaly", {{"model", model.string()}, {"device", "cpu"}});
    w.edge("in", "frames", "anomaly", "frames");
    w.start();
    return run_error(w);
  };
  EXPECT_NE(build_error(set).find("product b uses a different backbone than a; train them with the same ZORQ"),
            std::string::npos);
  EXPECT_NE(build_error(dir / "none").find("none"), std::string::npos);
}

TEST(AnomalyHeatmap, FollowsTheRampAndTheOpacity) {
  anomaly::Scored s;
  // Two cells in one row over a picture 64 pixels wide. Both ends lie beyond the cell centres,
  // where the heat is held, so the first pixel sees exactly 0.5 and the last exactly 1.0.
  s.grid.grid = {1, 2};
  s.grid.cells = {0.5f, 1.0f};
  const Frame grey = part_picture(100, 100, 100, 1);
  const Frame zero = render_anomaly_heatmap(grey, s, 0.0f);
  EXPECT_EQ(packed(zero), grey.to_rgb8_bytes());
  const Frame full = render_anomaly_heatmap(grey, s, 1.0f);
  const auto px = packed(full);
  // Leftmost pixel sits on the 0.5 cell: yellow (0.5f − 0.4f falls just short of 0.1, and the
  // channels are truncated); rightmost on the 1.0 cell: red.
  EXPECT_EQ((std::array{px[0], px[1], px[2]}), (std::array<uint8_t, 3>{254, 254, 0}));
  const size_t last = (63) * 3;
  EXPECT_EQ((std::array{px[last], px[last + 1], px[last + 2]}), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(full.seq, grey.seq);
}

// The heat map by its plain rule, one pixel at a time from the packed RGB bytes: the heat
// bilinear between patch centres (held at the edges), the five-colour ramp over heat 0.3..0.7,
// alpha rising over 0.4..0.5 times the opacity, each channel truncated.
std::vector<uint8_t> plain_heatmap(const std::vector<uint8_t>& rgb, uint32_t W, uint32_t H, const anomaly::ScoreGrid& g,
                                   float opacity) {
  constexpr float ramp[5][3] = {{0, 0, 255}, {0, 255, 255}, {0, 255, 0}, {255, 255, 0}, {255, 0, 0}};
  const size_t R = g.grid[0], C = g.grid[1];
  std::vector<uint8_t> out(rgb.size());
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) {
      // Heat 0 gives alpha 0, so with an empty grid the picture comes out unchanged. The guard
      // below also keeps R - 1 and C - 1 from wrapping round, as they are unsigned.
      float v = 0;
      if (R > 0 && C > 0) {
        const float gy = std::clamp((float(y) + 0.5f) / float(H) * float(R) - 0.5f, 0.0f, float(R - 1));
        // Pixel centres are mapped to cell centres: in a row of 64 pixels over 2 cells, column 32
        // gives 32.5 / 64 * 2 - 0.5 = 0.516, just past halfway between the cells.
        const float gx = std::clamp((float(x) + 0.5f) / float(W) * float(C) - 0.5f, 0.0f, float(C - 1));
        const size_t r0 = size_t(std::floor(gy)), r1 = std::min(r0 + 1, R - 1);
        const size_t c0 = size_t(std::floor(gx)), c1 = std::min(c0 + 1, C - 1);
        const float fy = gy - float(r0), fx = gx - float(c0);
        const auto& s = g.cells;
        v = (1 - fy) * ((1 - fx) * s[r0 * C + c0] + fx * s[r0 * C + c1]) +
            fy * ((1 - fx) * s[r1 * C + c0] + fx * s[r1 * C + c1]);
      }
      // Stretches heat 0.3 to 0.7 over the four ramp steps: 0.55 gives 4 * (0.15 * 2.5 + 0.5) =
      // 3.5, halfway from yellow to red.
      const float q = 4.0f * std::clamp((v - 0.4f) * 2.5f + 0.5f, 0.0f, 1.0f);
      // Heat above 0.7 gives q = 4; holding k at 3 makes t 1 and keeps k + 1 inside the five
      // colours.
      const int k = std::min(int(std::floor(q)), 3);
      const float t = q - float(k);
      const float a = std::clamp((v - 0.4f) / 0.1f, 0.0f, 1.0f) * opacity;
      for (size_t ch = 0; ch < 3; ++ch) {
        const float colour = ramp[k][ch] + (ramp[k + 1][ch] - ramp[k][ch]) * t;
        const float sv = rgb[(y * W + x) * 3 + ch];
        // The test wants equal bytes, so the order of the float arithmetic matters: regrouping it
        // could move a value across a whole number and change the truncated result.
        out[(y * W + x) * 3 + ch] = uint8_t(std::clamp(sv + (colour - sv) * a, 0.0f, 255.0f));
      }
    }
  return out;
}

TEST(AnomalyHeatmap, EveryPixelFollowsThePlainRule) {
  // Widths around the eight-pixel steps, padded rows, four-byte pixels, 16-bit grey, grids
  // coarser and finer than the picture, and none.
  struct Case {
    const char* name;
    uint32_t width, height;
    PixelFormat format;
    size_t padding;  // bytes after each row
    uint64_t rows, cols;
    float opacity;
  };
  const Case cases[] = {
      {"one column", 1, 5, PixelFormat::Rgb8, 0, 28, 28, 0.6f},
      {"under one step", 7, 3, PixelFormat::Rgb8, 0, 2, 3, 1.0f},
      {"one step", 8, 2, PixelFormat::Rgb8, 0, 28, 28, 1.0f},
      {"steps and a tail", 61, 17, PixelFormat::Rgb8, 0, 28, 28, 0.6f},
      {"padded rows", 45, 9, PixelFormat::Rgb8, 5, 4, 7, 0.6f},
      {"four-byte pixels", 37, 11, PixelFormat::Rgba8, 0, 28, 28, 0.8f},
      {"four-byte pixels, padded", 19, 4, PixelFormat::Rgba8, 8, 3, 2, 1.0f},
      {"16-bit grey", 13, 7, PixelFormat::Gray16, 0, 3, 3, 0.6f},
      {"no grid", 20, 3, PixelFormat::Rgb8, 0, 0, 0, 1.0f},
  };
  uint64_t seed = 7;
  // The fixed seed makes each run test the same data. The product wraps modulo 2^64, and the shift
  // drops the low bits, which repeat quickly in this kind of generator.
  const auto next = [&] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    anomaly::Scored s;
    s.grid.grid = {c.rows, c.cols};
    // Heat beyond both ends of the ramp, and on its knots.
    const float knots[] = {0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    // Cells 0, 4, 8, 12 and 16 take the five knots in turn and cell 20 starts again at 0.3; the
    // others fall between -0.1 and 1.099.
    for (size_t i = 0; i < c.rows * c.cols; ++i)
      s.grid.cells.push_back(i % 4 == 0 ? knots[i / 4 % 5] : float(next() % 1200) / 1000.0f - 0.1f);
    const size_t bpp = bytes_per_pixel(c.format), stride = c.width * bpp + c.padding;
    std::vector<uint8_t> bytes(stride * c.height);
    // The padding is filled with noise as well, so a renderer that took it for pixels would give
    // other bytes. A padded row of 45 RGB pixels has 45 * 3 + 5 = 140 bytes.
    for (uint8_t& b : bytes) b = uint8_t(next());
    const Frame frame = Frame::make("cam", 3, c.width, c.height, stride, c.format, own_pixels(bytes));
    const Frame heat = render_anomaly_heatmap(frame, s, c.opacity);
    ASSERT_EQ(heat.format, PixelFormat::Rgb8);
    ASSERT_EQ(heat.width, c.width);
    ASSERT_EQ(heat.height, c.height);
    // The expected bytes start from the frame's own conversion to RGB, so this checks the overlay
    // on four-byte and 16-bit pictures and not the conversion itself.
    EXPECT_EQ(packed(heat), plain_heatmap(frame.to_rgb8_bytes(), c.width, c.height, s.grid, c.opacity));
  }
}

}  // namespace
}  // namespace zorq::nodes::line_test
