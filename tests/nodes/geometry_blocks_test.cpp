// Crop / ROI, Resize and Rotate / Flip running in real graphs.
#include <gtest/gtest.h>

#include "imaging/resize_bilinear.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Each pixel tells where it came from: R = x, G = y, B = 7.
Frame coords_frame(uint32_t w, uint32_t h, PixelFormat format = PixelFormat::Rgb8) {
  const size_t bpp = bytes_per_pixel(format);
  std::vector<uint8_t> px(size_t(w) * h * bpp, 255);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = px.data() + (size_t(y) * w + x) * bpp;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 7;
    }
  return Frame::make("cam", 1, w, h, size_t(w) * bpp, format, own_pixels(std::move(px)));
}

Frame gray16_frame(std::vector<uint16_t> v, uint32_t w, uint32_t h, const ValueScale& scale) {
  return Frame::from_gray16(share_text("cam"), 0, w, h, v, scale);
}

// Goes through row(), so it also holds for frames whose stride is wider than their pixels. It
// reads three bytes and does not suit Gray16.
std::array<uint8_t, 3> rgb_at(const Frame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.row(y).data() + size_t(x) * bytes_per_pixel(f.format);
  return {p[0], p[1], p[2]};
}

// ---- descriptors ----

TEST(GeometrySpecs, RegistryEntriesMatchTheDescriptorTables) {
  const World w;
  const auto& lib = w.library();
  // Both sides pass through dump_json, so the layout of the literal does not matter, but a changed
  // label, default, limit or help text fails the test. The "hot" flags matter further down: the
  // later tests change these parameters while the graph runs.
  EXPECT_EQ(dump_json(kind_json(lib, "transform.crop")), dump_json(Json::parse(R"J({"kind":"transform.crop",
    "category":"transform","title":"Crop / ROI","description":"Keep a region of interest (fractions of the frame)",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"x","label":"Left","type":"number","min":0.0,"max":1.0,"step":0.01,"default":0.0,"hot":true},
     {"key":"y","label":"Top","type":"number","min":0.0,"max":1.0,"step":0.01,"default":0.0,"hot":true},
     {"key":"width","label":"Width","type":"number","min":0.0,"max":1.0,"step":0.01,"default":1.0,"hot":true},
     {"key":"height","label":"Height","type":"number","min":0.0,"max":1.0,"step":0.01,"default":1.0,"help":"All values are fractions of the frame, so the crop works at any resolution","hot":true}],
    "keywords":["roi","region","cut"]})J")));
  EXPECT_EQ(dump_json(kind_json(lib, "transform.resize")), dump_json(Json::parse(R"J({"kind":"transform.resize",
    "category":"transform","title":"Resize","description":"Scale frames to a new size",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"width","label":"Width","type":"integer","min":0,"max":8192,"default":640,"help":"0 keeps the aspect ratio from the height","hot":true},
     {"key":"height","label":"Height","type":"integer","min":0,"max":8192,"default":0,"help":"0 keeps the aspect ratio from the width","hot":true}],
    "keywords":["scale","size","downscale"]})J")));
  EXPECT_EQ(dump_json(kind_json(lib, "transform.rotate")), dump_json(Json::parse(R"J({"kind":"transform.rotate",
    "category":"transform","title":"Rotate / Flip","description":"Rotate in 90° steps and mirror",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"rotate","label":"Rotate","type":"select","options":["0","90","180","270"],"default":"0","help":"Degrees clockwise","hot":true},
     {"key":"flip","label":"Flip","type":"select","options":["none","horizontal","vertical","both"],"default":"none","hot":true}],
    "keywords":["flip","mirror","orientation"]})J")));
  // Crop alone declares its input as raw 16-bit. Resize and Rotate do not, which is why they are
  // handed the display form of a 16-bit picture; the graph test at the end relies on this.
  EXPECT_EQ(lib.get("transform.crop")->raw16_inputs, std::vector<std::string>{"frames"});
  EXPECT_TRUE(lib.get("transform.resize")->raw16_inputs.empty());
  EXPECT_TRUE(lib.get("transform.rotate")->raw16_inputs.empty());
}

// Zeros that leave no usable size are refused when the block is built, with the node's id in front
// of the message, and no frame comes out. The same zeros set during a run are accepted, as the
// live-edit tests for Crop and Resize show.
TEST(GeometrySpecs, FactoriesRefuseWhatCannotWorkAtTheStart) {
  const std::tuple<const char*, Json, std::string> cases[] = {
      {"transform.crop", {{"width", 0}}, "b: width and height must be above 0"},
      {"transform.crop", {{"height", 0}}, "b: width and height must be above 0"},
      {"transform.resize", {{"width", 0}, {"height", 0}}, "b: set a width, a height, or both"},
  };
  for (const auto& [kind, params, error] : cases) {
    SCOPED_TRACE(params.dump());
    OneBlock b(kind, params);
    EXPECT_EQ(run_error(b.w), error);
    EXPECT_TRUE(b.frames().empty());
  }
}

// ---- Crop ----

struct CropCase {
  const char* name;
  Json params;
  uint32_t w, h;                 // input size
  uint32_t left, top, cw, ch;    // expected rectangle
};

TEST(Crop, RectanglesFromFractions) {
  const CropCase cases[] = {
      {"whole picture by default", Json::object(), 100, 10, 0, 0, 100, 10},
      {"cut at the right edge", {{"x", 0.5}, {"width", 0.8}}, 100, 10, 50, 0, 50, 10},
      {"left limited to the last column", {{"x", 1.0}}, 100, 10, 99, 0, 1, 10},
      {"a tiny width is raised to one pixel", {{"width", 0.004}}, 100, 10, 0, 0, 1, 10},
      {"width rounds half away from zero", {{"width", 0.125}}, 20, 4, 0, 0, 3, 4},
      {"top is rounded down", {{"y", 0.25}, {"height", 0.5}}, 8, 10, 0, 2, 8, 5},
      {"bottom-right corner", {{"x", 0.9}, {"y", 0.9}, {"width", 0.5}, {"height", 0.5}}, 10, 10, 9, 9, 1, 1},
      {"a 1x1 picture", {{"x", 0.5}, {"y", 0.5}, {"width", 0.1}, {"height", 0.1}}, 1, 1, 0, 0, 1, 1},
  };
  for (const CropCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.crop", c.params);
    const Frame out = b.one(coords_frame(c.w, c.h));
    // The input is Rgb8, yet the crop comes out as Rgba8 with tightly packed rows and an alpha of
    // 255.
    EXPECT_EQ(out.format, PixelFormat::Rgba8);
    ASSERT_EQ(out.width, c.cw);
    ASSERT_EQ(out.height, c.ch);
    EXPECT_EQ(out.stride, size_t(c.cw) * 4);
    // Since a pixel carries its source coordinates, two opposite corners pin down both the offset
    // and the size of the rectangle. The inputs are at most 100 wide, so no coordinate wraps.
    EXPECT_EQ(rgb_at(out, 0, 0), (std::array<uint8_t, 3>{uint8_t(c.left), uint8_t(c.top), 7}));
    EXPECT_EQ(rgb_at(out, c.cw - 1, c.ch - 1),
              (std::array<uint8_t, 3>{uint8_t(c.left + c.cw - 1), uint8_t(c.top + c.ch - 1), 7}));
    EXPECT_EQ(out.row(0)[3], 255);
    EXPECT_EQ(run_error(b.w), "");
  }
}

TEST(Crop, SixteenBitPicturesStaySixteenBitWithTheirScale) {
  ValueScale celsius = ValueScale::make(14);
  celsius.gain = 0.01;
  celsius.offset = -40;
  celsius.unit = share_text("°C");
  std::vector<uint16_t> v(6 * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(1000 + i);
  // Left is 3, top is 1, and the size is 3 x 2. Row 1 begins at index 6, so the first value is
  // 1000 + 6 + 3 = 1009, and the next row starts 6 higher at 1015.
  OneBlock b("transform.crop", {{"x", 0.5}, {"y", 0.25}, {"width", 0.5}, {"height", 0.5}});
  const Frame out = b.one(gray16_frame(v, 6, 4, celsius));
  ASSERT_EQ(out.format, PixelFormat::Gray16);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 2u);
  // The stride counts bytes: 3 pixels of 2 bytes.
  EXPECT_EQ(out.stride, 6u);
  EXPECT_EQ(*out.gray16_values(), (std::vector<uint16_t>{1009, 1010, 1011, 1015, 1016, 1017}));
  ASSERT_TRUE(out.value_scale);
  EXPECT_EQ(out.value_scale->bits, 14);
  // Exact comparison is right here: the codes are not rescaled, so gain and offset must come
  // through untouched.
  EXPECT_EQ(out.value_scale->gain, 0.01);
  EXPECT_EQ(out.value_scale->offset, -40);
  EXPECT_EQ(*out.value_scale->unit, "°C");
}

TEST(Crop, LiveEditsApplyFromTheNextPictureAndZeroKeepsOnePixel) {
  OneBlock b("transform.crop", {{"width", 0.5}});
  Frame in = coords_frame(40, 20, PixelFormat::Rgba8);
  in.picture_name = share_text("part-3.png");
  EXPECT_EQ(b.one(in).width, 20u);
  // The first picture has already come out, so these edits fall between two pictures. A zero size
  // that would stop the block from being built gives one pixel here, and the run goes on without
  // an error.
  ASSERT_TRUE(b.w.set_param("b", "width", 0));
  ASSERT_TRUE(b.w.set_param("b", "height", 0));
  const Frame out = b.one(in);
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 1u);
  // Picture name and sequence number must survive the crop, since they tie the result to its
  // source picture.
  EXPECT_EQ(*out.picture_name, "part-3.png");
  EXPECT_EQ(out.seq, 1u);
  EXPECT_EQ(run_error(b.w), "");
}

// ---- Resize ----

struct ResizeCase {
  const char* name;
  Json params;
  uint32_t w, h;
  uint32_t ow, oh;
};

// A side of 0 is derived from the other one. Width 640 on 1000 x 333 gives 333 * 640 / 1000 =
// 213.12, so 213; width 8 on 1000 x 10 gives 0.08, which truncates to 0 and is raised to 1. Height
// defaults to 0 but width to 640, so the case that derives the width has to set it to 0
// explicitly.
TEST(Resize, TargetSizes) {
  const ResizeCase cases[] = {
      {"width, height from the aspect ratio", {{"width", 640}}, 1920, 1080, 640, 360},
      {"the height is truncated", {{"width", 640}}, 1000, 333, 640, 213},
      {"a height of 0 from truncation becomes 1", {{"width", 8}}, 1000, 10, 8, 1},
      {"height, width from the aspect ratio", {{"width", 0}, {"height", 100}}, 200, 50, 400, 100},
      {"both set change the aspect ratio", {{"width", 3}, {"height", 7}}, 6, 6, 3, 7},
      {"a 1x1 picture", {{"width", 5}}, 1, 1, 5, 5},
      {"the same size is still resized", {{"width", 4}, {"height", 3}}, 4, 3, 4, 3},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.resize", c.params);
    const Frame in = coords_frame(c.w, c.h);
    const Frame out = b.one(in);
    EXPECT_EQ(out.format, PixelFormat::Rgba8);
    EXPECT_EQ(out.width, c.ow);
    EXPECT_EQ(out.height, c.oh);
    // The whole picture is compared with a direct call of the resizer, so the wrapped coordinates
    // of the wide inputs do no harm. It also pins the block to resizing straight from the input in
    // one step.
    EXPECT_EQ(packed(out), packed(imaging::resize_bilinear(in, c.ow, c.oh)));
  }
}

TEST(Resize, CalibrationFollowsTheScaleAndBothZeroKeepsTheSize) {
  OneBlock b("transform.resize", {{"width", 50}, {"height", 20}});
  Frame in = coords_frame(100, 40);
  in.calibration = PixelCalibration{0.1, share_text("mm")};
  // Halving 100 x 40 to 50 x 20 makes each output pixel cover two source pixels per axis, so the
  // pixel size doubles from 0.1 to 0.2 mm.
  const Frame half = b.one(in);
  ASSERT_TRUE(half.calibration);
  EXPECT_DOUBLE_EQ(half.calibration->pixel_size, 0.2);
  EXPECT_EQ(*half.calibration->unit, "mm");
  // Both 0 can only come from a live edit: the picture keeps its own size.
  ASSERT_TRUE(b.w.set_param("b", "width", 0));
  ASSERT_TRUE(b.w.set_param("b", "height", 0));
  // The calibration must return to 0.1, because it is worked out from each input picture and not
  // from the previous result. The output is still Rgba8 although the size is unchanged.
  const Frame same = b.one(in);
  EXPECT_EQ(same.width, 100u);
  EXPECT_EQ(same.height, 40u);
  EXPECT_EQ(same.format, PixelFormat::Rgba8);
  EXPECT_DOUBLE_EQ(same.calibration->pixel_size, 0.1);
  EXPECT_EQ(run_error(b.w), "");
}

// ---- Rotate / Flip ----

TEST(Rotate, QuarterTurnsThenMirrors) {
  // The source, 3 x 2, by pixel number:  0 1 2 / 3 4 5
  std::vector<uint8_t> numbers = {0, 1, 2, 3, 4, 5};
  const Frame in = gray_frame(numbers, 3, 2);
  struct Case {
    const char* rotate;
    const char* flip;
    uint32_t w, h;
    std::vector<uint8_t> want;  // row by row
  };
  // The combined cases fix the order, turn first and then mirror. A turn by 90 gives 3 0 / 4 1 / 5
  // 2, and its horizontal mirror is 0 3 / 1 4 / 2 5; mirroring first would give 5 2 / 4 1 / 3 0
  // instead. Quarter turns also swap width and height.
  const Case cases[] = {
      {"0", "none", 3, 2, {0, 1, 2, 3, 4, 5}},
      {"0", "horizontal", 3, 2, {2, 1, 0, 5, 4, 3}},
      {"0", "vertical", 3, 2, {3, 4, 5, 0, 1, 2}},
      {"0", "both", 3, 2, {5, 4, 3, 2, 1, 0}},
      // The top-left pixel is the source's bottom-left one.
      {"90", "none", 2, 3, {3, 0, 4, 1, 5, 2}},
      // A transpose: pixel (x, y) is the source's (y, x).
      {"90", "horizontal", 2, 3, {0, 3, 1, 4, 2, 5}},
      {"180", "none", 3, 2, {5, 4, 3, 2, 1, 0}},
      {"270", "none", 2, 3, {2, 5, 1, 4, 0, 3}},
      {"270", "vertical", 2, 3, {0, 3, 1, 4, 2, 5}},
  };
  // One running block serves the whole table, so each case is also a live edit. Both parameters
  // are set each time because the values of the previous case stay in force.
  OneBlock b("transform.rotate", Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rotate) + " " + c.flip);
    ASSERT_TRUE(b.w.set_param("b", "rotate", c.rotate));
    ASSERT_TRUE(b.w.set_param("b", "flip", c.flip));
    const Frame out = b.one(in);
    EXPECT_EQ(out.format, PixelFormat::Rgba8);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    std::vector<uint8_t> got;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) got.push_back(rgb_at(out, x, y)[0]);
    EXPECT_EQ(got, c.want);
  }
  // A 1x1 picture turns into itself.
  ASSERT_TRUE(b.w.set_param("b", "rotate", "90"));
  const Frame one = b.one(gray_frame({9}, 1, 1));
  EXPECT_EQ(one.width, 1u);
  EXPECT_EQ(rgb_at(one, 0, 0)[0], 9);
  EXPECT_EQ(run_error(b.w), "");
}

// ---- The three in one graph ----

TEST(GeometryGraph, SixteenBitCropThenResizeThenRotate) {
  // Crop keeps the 16-bit codes; Resize receives the display form (12 bits: 4095 is white).
  World w;
  // The crop leaves 2 x 2 pixels, and the resize to 4 x 2 stretches them only across, so the
  // expected values stay easy to follow.
  w.feed_node("in")
      .node("crop", "transform.crop", {{"x", 0.5}, {"width", 0.5}})
      .node("resize", "transform.resize", {{"width", 4}, {"height", 2}})
      .node("rotate", "transform.rotate", {{"rotate", "90"}})
      .collect_node("cropped")
      .collect_node("out");
  // The crop's output feeds two inputs: the resize and a collector that shows the picture as it
  // was before the conversion to 8 bits.
  w.edge("in", "frames", "crop", "frames")
      .edge("crop", "frames", "resize", "frames")
      .edge("crop", "frames", "cropped", "in")
      .edge("resize", "frames", "rotate", "frames")
      .edge("rotate", "frames", "out", "in");
  w.start();
  // Left half 0, right half: a column of 4095 and a column of 0, over 2 rows.
  std::vector<uint16_t> v = {0, 0, 4095, 0, 0, 0, 4095, 0};
  Frame in = gray16_frame(v, 4, 2, ValueScale::make(12));
  in.seq = 17;
  w.feed("in").frame(in);
  // finish() closes the feed and waits for the run to end, so the collectors hold their complete
  // results when they are read below.
  ASSERT_TRUE(w.finish());
  EXPECT_FALSE(w.events().stopped()->error);

  const auto cropped = w.collected().all<Frame>("cropped");
  ASSERT_EQ(cropped.size(), 1u);
  EXPECT_EQ(cropped[0].format, PixelFormat::Gray16);
  EXPECT_EQ(*cropped[0].gray16_values(), (std::vector<uint16_t>{4095, 0, 4095, 0}));

  const auto out = w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 1u);
  const Frame& f = out[0];
  // The number given to the input frame has to come through crop, resize and rotate.
  EXPECT_EQ(f.seq, 17u);
  EXPECT_EQ(f.format, PixelFormat::Rgba8);
  ASSERT_EQ(f.width, 2u);
  ASSERT_EQ(f.height, 4u);
  // 2 x 2 white|black doubled to 4 x 2 (white, 3/4 white, 1/4 white, black across), then
  // turned clockwise: the top row is the white source column.
  const Frame wide = imaging::resize_bilinear(gray_frame({255, 0, 255, 0}, 2, 2), 4, 2);
  // After a clockwise turn of a picture of height 2, output pixel (x, y) comes from source pixel
  // (y, 1 - x). The output's top-left pixel is thus the source's (0, 1), and its bottom-left pixel
  // the source's (3, 1), which is black.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(rgb_at(f, x, y)[0], rgb_at(wide, y, 1 - x)[0]) << x << "," << y;
  EXPECT_EQ(rgb_at(f, 0, 0)[0], 255);
  EXPECT_EQ(rgb_at(f, 0, 3)[0], 0);
}

}  // namespace
}  // namespace zorq::nodes
