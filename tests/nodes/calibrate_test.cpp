// Calibrate Camera in real runs: photos written as PNG, JPEG and TIFF by the test, rendered
// through a known camera.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "geometry/board_render.h"
#include "geometry/calib_corners.h"
#include "imaging/preview.h"
#include "media/media_test_util.h"
#include "nodes/transform/calibrate.h"
#include "one_block.h"
#include "support/test_util.h"

namespace zorq::nodes::line_test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t W = 480, H = 360;
const zorq::test::TrueCamera kCam{470, 465, 240.6, 178.9, -0.1, 0.03};
// params() and the corner search in the flat view repeat these numbers, so they must change
// together.
const zorq::test::Board kBoard{8, 6, 10};  // 7 x 5 inner corners, 10 mm squares

// Board centred at ~170 mm, tilted both ways.
std::vector<zorq::test::TruePose> poses() {
  using zorq::test::make_pose;
  // Photo i is rendered with pose i, so write_boards can make at most five. Pose 0 also matters by
  // itself: it belongs to p0.png, whose board defines the work surface unless a surface photo is
  // given.
  return {make_pose(5, -8, 2, {-35, -25, 170}),  make_pose(-18, 12, -4, {-25, -30, 160}),
          make_pose(15, 20, 90, {20, -35, 180}), make_pose(-12, -20, 180, {45, 25, 165}),
          make_pose(22, 6, 3, {-55, -35, 190})};
}

std::vector<uint8_t> rgb_of(const std::vector<uint8_t>& gray) {
  std::vector<uint8_t> rgb(gray.size() * 3);
  for (size_t i = 0; i < gray.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];
  return rgb;
}

// Writes one 8-bit gray channel, with gray holding w * h bytes. The layout tags must be set before
// the first scanline is written.
void write_tiff(const fs::path& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& gray) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  // TIFFWriteScanline takes a non-const buffer, so each row is copied out of the const picture
  // first.
  std::vector<uint8_t> line(w);
  for (uint32_t y = 0; y < h; ++y) {
    std::copy_n(gray.begin() + ptrdiff_t(y) * w, w, line.begin());
    TIFFWriteScanline(tif, line.data(), y, 0);
  }
  // Closing writes out the last strip and the directory; without it the file could not be read
  // back.
  TIFFClose(tif);
}

// One picture file, its format chosen by the extension.
void write_photo(const fs::path& path, const std::vector<uint8_t>& gray, uint32_t w = W, uint32_t h = H) {
  const std::string ext = path.extension().string();
  if (ext == ".jpg") {
    // The encoder takes RGB, so the gray value is tripled first.
    const auto bytes = imaging::encode_jpeg({rgb_of(gray), w, h}, 95);
    // The temporary stream closes at the end of this statement, so the complete file is on disk
    // when a test measures or cuts it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  } else if (ext == ".tif") {
    write_tiff(path, w, h, gray);
  } else {
    media::test::write_png(path, w, h, gray.data(), gray.size());
  }
}

// The seed is the photo's index: noise differs between photos but is the same in each run.
std::vector<uint8_t> board_photo(size_t i) { return zorq::test::render_board(kCam, poses()[i], kBoard, W, H, {.noise = 1.5, .seed = uint32_t(i)}); }

// The size is fixed at W x H, so gray must hold exactly that many pixels; the block then sees a
// frame as large as the photos it was fitted on.
Frame frame_of(const std::vector<uint8_t>& gray, uint64_t seq = 0) {
  return Frame::make("cam", seq, W, H, W * 3, PixelFormat::Rgb8, own_pixels(rgb_of(gray)));
}

class CalibrateCamera : public ::testing::Test {
 protected:
  zorq::test::TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  fs::path dir = tmp / "photos";
  void SetUp() override { fs::create_directories(dir); }
  // Photos 0..n-1 as PNG, JPEG and TIFF in turn.
  void write_boards(size_t n) {
    // Five photos become p0.png, p1.jpg, p2.tif, p3.png and p4.jpg; tests rely on these names and
    // on their sorted order.
    const char* ext[] = {".png", ".jpg", ".tif"};
    for (size_t i = 0; i < n; ++i) write_photo(dir / fmt::format("p{}{}", i, ext[i % 3]), board_photo(i));
  }
  // Entries in more replace the defaults of the same name or add to them, so a test states just
  // what differs from the true board.
  Json params(Json more = Json::object()) {
    Json p{{"photos", dir.string()}, {"squares_across", 8}, {"squares_down", 6}, {"square_size", 10}};
    for (const auto& [k, v] : more.items()) p[k] = v;
    return p;
  }
};

TEST_F(CalibrateCamera, LensCorrectionThenFlatViewInMillimetresLive) {
  write_boards(5);
  // Sorts before p0.png, so the block has to pass over a photo without a board when it picks the
  // surface photo by name.
  write_photo(dir / "blank.png", std::vector<uint8_t>(W * H, 200));
  World w;
  w.feed_node("in")
      .node("b", "transform.calibrate", params({{"unit", " mm "}, {"output", "lens distortion removed"}}))
      .collect_node("out")
      .collect_node("chk");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in").edge("b", "check", "chk", "in");
  w.start();
  w.feed("in").frame(frame_of(board_photo(1), 0));
  // The first picture must be out before the output mode changes, or it could be handled in the
  // new mode.
  ASSERT_TRUE(w.collected().wait_count("out", 1));
  // The flat view of the surface photo: the first by name with the board (blank.png has none).
  ASSERT_TRUE(w.set_param("b", "output", "flat view of the work surface"));
  w.feed("in").frame(frame_of(board_photo(0), 1));
  ASSERT_TRUE(w.finish());
  ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;

  const auto texts = w.events().texts("b");
  // The fit summary comes first, then one line for each output mode used.
  ASSERT_EQ(texts.size(), 3u);
  const std::string summary = texts[0];
  // Stops after "0." because the further digits depend on the fit; it still demands an error below
  // one pixel.
  EXPECT_TRUE(summary.starts_with("5 photos used \u00b7 board not found in 1 (blank.png) \u00b7 fit error 0."))
      << summary;
  EXPECT_EQ(texts[1], "Lens distortion removed \u00b7 " + summary);

  const auto out = w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].width, W);
  EXPECT_EQ(out[0].height, H);
  // Removing the lens distortion leaves the perspective in, so no single pixel size would hold
  // across the picture.
  EXPECT_FALSE(out[0].calibration);

  ASSERT_TRUE(out[1].calibration);
  EXPECT_EQ(out[1].seq, 1u);
  // The blanks around the unit given above are trimmed.
  EXPECT_EQ(*out[1].calibration->unit, "mm");
  // Millimetres per pixel: at 0.25, for example, a 10 mm square would be 40 pixels wide, and the
  // 2% tolerance below 0.8 pixels.
  const double s = out[1].calibration->pixel_size;
  EXPECT_EQ(texts[2], fmt::format("Flat view {}\u00d7{} \u00b7 1 px = {:.4f} mm \u00b7 {}", out[1].width,
                                  out[1].height, s, summary));
  // Square cells: the board's corners in the flat view lie on a grid of 10 mm / s pixels.
  imaging::Gray flat{std::vector<uint8_t>(size_t(out[1].width) * out[1].height), out[1].width, out[1].height};
  const auto px = packed(out[1]);
  // Red alone will do, as the photos were gray to begin with.
  for (size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = px[3 * i];
  const auto found = geometry::find_board_corners(flat, 7, 5);
  ASSERT_TRUE(found);
  const double step = 10 / s;
  // Compares each corner with its right neighbour, so the last column starts no pair: 7 corners in
  // a row give 6 steps.
  for (size_t j = 0; j < found->rows; ++j)
    for (size_t i = 0; i + 1 < found->cols; ++i) {
      const auto a = found->points[j * found->cols + i], b = found->points[j * found->cols + i + 1];
      EXPECT_NEAR(std::hypot(b.first - a.first, b.second - a.second), step, 0.02 * step);
    }
  // The vertical steps are measured down the first column. Together with the horizontal ones they
  // show that both directions share one scale.
  for (size_t j = 0; j + 1 < found->rows; ++j) {
    const auto a = found->points[j * found->cols], b = found->points[(j + 1) * found->cols];
    EXPECT_NEAR(std::hypot(b.first - a.first, b.second - a.second), step, 0.02 * step);
  }

  const auto checks = w.collected().all<Frame>("chk");
  // One check picture per photo used in the fit; blank.png gets none, which is why index 1 below
  // is p1.jpg.
  ASSERT_EQ(checks.size(), 5u);
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(*checks[i].source, "calibration");
    EXPECT_EQ(checks[i].seq, i);
    EXPECT_EQ(checks[i].width, W);
  }
  EXPECT_EQ(*checks[1].picture_name, "p1.jpg");
}

TEST_F(CalibrateCamera, PaddedAndRgbaFramesAreCorrectedAsPackedRgb) {
  write_boards(3);
  World w;
  w.feed_node("in").node("b", "transform.calibrate", params()).collect_node("out");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in");
  w.start();
  // The packed frame is read in place; the others go through the conversion.
  const auto rgb = rgb_of(board_photo(1));
  // 1440 bytes of pixels and 8 of padding, 1448 per row.
  constexpr size_t padded_stride = W * 3 + 8;
  // The padding holds 77, so a block that ignored the stride would shift the rows and mix these
  // bytes into the result.
  std::vector<uint8_t> padded(padded_stride * H, 77), rgba(size_t(W) * H * 4, 255);
  for (size_t y = 0; y < H; ++y) std::copy_n(rgb.begin() + ptrdiff_t(y * W * 3), W * 3, padded.begin() + ptrdiff_t(y * padded_stride));
  for (size_t i = 0; i < size_t(W) * H; ++i) std::copy_n(rgb.begin() + ptrdiff_t(3 * i), 3, rgba.begin() + ptrdiff_t(4 * i));
  w.feed("in").frame(Frame::make("cam", 0, W, H, W * 3, PixelFormat::Rgb8, own_pixels(rgb)));
  w.feed("in").frame(Frame::make("cam", 1, W, H, padded_stride, PixelFormat::Rgb8, own_pixels(padded)));
  w.feed("in").frame(Frame::make("cam", 2, W, H, W * 4, PixelFormat::Rgba8, own_pixels(rgba)));
  ASSERT_TRUE(w.finish());
  ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
  const auto out = w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 3u);
  const auto first = packed(out[0]);
  // Guards the two comparisons below, which would also hold if the block passed its pictures
  // through unchanged.
  EXPECT_NE(first, rgb);  // the lens was corrected
  EXPECT_EQ(packed(out[1]), first);
  EXPECT_EQ(packed(out[2]), first);
}

TEST_F(CalibrateCamera, BlobAnalysisDownstreamReportsInMillimetres) {
  write_boards(3);
  World w;
  w.feed_node("in").node("b", "transform.calibrate", params()).node("blobs", "measure.blobs").collect_node("ev");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "blobs", "mask").edge("blobs", "events", "ev", "in");
  w.start();
  // A 30 x 20 mm white card lying on the surface, seen through the camera of the photos.
  w.feed("in").frame(frame_of(zorq::test::render_patch(kCam, poses()[0], W, H, 10, 10, 40, 30)));
  ASSERT_TRUE(w.finish());
  ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
  const auto ev = w.collected().all<SharedEvent>("ev");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->data["unit"], "mm");
  ASSERT_EQ(ev[0]->data["count"], 1);
  // 30 x 20 mm is 600 square millimetres; the tolerance of 15 is 2.5%, room for edge pixels that
  // fall on either side of the threshold.
  EXPECT_NEAR(ev[0]->data["total_area"].get<double>(), 600, 15);
}

TEST_F(CalibrateCamera, ASurfacePhotoIsFittedOnceWhateverItsSpelling) {
  write_boards(3);
  fs::create_directories(tmp / "elsewhere");
  // Pose 3 is not among the three photos in the folder, so this one really adds a view to the fit.
  write_photo(tmp / "elsewhere" / "surface.png", board_photo(3));
  // The link lies outside the photo folder; inside, it could be picked up as a photo of its own.
  fs::create_symlink(dir / "p2.tif", tmp / "link.tif");
  struct Case {
    std::string surface;
    std::string summary_start;
  };
  // The first three reach a folder photo through a dot, a link and a parent step. Comparing the
  // paths as text would miss that and fit the photo twice, giving 4.
  const Case cases[] = {
      {(dir / "." / "p1.jpg").string(), "3 photos used"},
      {(tmp / "link.tif").string(), "3 photos used"},
      {(tmp / "photos" / ".." / "photos" / "p0.png").string(), "3 photos used"},
      {(tmp / "elsewhere" / "surface.png").string(), "4 photos used"},  // joins the fit, first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface);
    World w;
    w.feed_node("in").node("b", "transform.calibrate", params({{"surface", c.surface}})).collect_node("chk");
    w.edge("in", "frames", "b", "frames").edge("b", "check", "chk", "in");
    w.start();
    // No picture is fed: the summary and the check pictures come from the fit alone.
    ASSERT_TRUE(w.finish());
    ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
    const auto texts = w.events().texts("b");
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts[0].starts_with(c.summary_start)) << texts[0];
    if (c.summary_start == "4 photos used") {
      EXPECT_EQ(*w.collected().all<Frame>("chk").at(0).picture_name, "surface.png");
    }
  }
}

TEST_F(CalibrateCamera, BuildFailuresNameTheFolderOrPhoto) {
  const fs::path empty = tmp / "empty", sizes = tmp / "sizes", cut = tmp / "cut", blank = tmp / "blank";
  for (const auto& d : {empty, sizes, cut, blank}) fs::create_directories(d);
  write_photo(sizes / "a.png", board_photo(0));
  // Readable but of another size, so the size check is what must refuse it.
  write_photo(sizes / "b.png", std::vector<uint8_t>(320 * 200, 9), 320, 200);
  write_photo(cut / "a.png", board_photo(0));
  write_photo(cut / "b.jpg", board_photo(1));
  // Half the file keeps the start of the JPEG but loses the rest of its data, so it is found as a
  // photo and fails on reading.
  fs::resize_file(cut / "b.jpg", fs::file_size(cut / "b.jpg") / 2);  // still being copied
  write_photo(blank / "a.png", std::vector<uint8_t>(W * H, 128));
  // The folder has one good board, so the last case can fail on its surface photo alone.
  write_boards(1);
  write_photo(tmp / "flat.png", std::vector<uint8_t>(W * H, 128));
  struct Case {
    Json params;
    std::string error;
  };
  // An expected text that ends in a blank is just the beginning: the reason that follows it comes
  // from the system or the picture reader. The 10 x 7 case shows that the message names inner
  // corners, one fewer each way, 9 x 6.
  const Case cases[] = {
      {{{"photos", "  "}}, "b: choose the folder with the checkerboard photos"},
      {{{"photos", (tmp / "none").string()}}, "b: can't open " + (tmp / "none").string() + ": "},
      {{{"photos", empty.string()}}, "b: no photos in " + empty.string()},
      {{{"photos", sizes.string()}},
       "b: b.png is 320\u00d7200, the others 480\u00d7360: all photos must come from the camera at the same size"},
      {{{"photos", cut.string()}}, "b: can't read b.jpg: "},
      {{{"photos", blank.string()}, {"squares_across", 10}, {"squares_down", 7}},
       "b: the 9\u00d76 inner corners of a 10\u00d77 board weren't found in any photo: check Squares across and "
       "down, and that the whole board is in view and sharp"},
      {{{"photos", dir.string()}, {"squares_across", 8}, {"squares_down", 6}, {"surface", (tmp / "flat.png").string()}},
       "b: the board wasn't found in " + (tmp / "flat.png").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    OneBlock one("transform.calibrate", c.params);
    const std::string error = run_error(one.w);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Full messages must match to the last character, so that nothing is added after them. The
    // test reads the last character, so no expected text may be empty.
    if (c.error.back() != ' ') {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(CalibrationSummary, NamesAtMostThreeMissingPhotos) {
  // 0.314 is rounded to two decimals, and both names fit without an ellipsis.
  EXPECT_EQ(calibration_summary(3, {"a.png", "b.png"}, 0.314, false),
            "3 photos used \u00b7 board not found in 2 (a.png, b.png) \u00b7 fit error 0.31 px");
  // The count stays at 5 although three names are shown, and an error of 1.5 brings the advice
  // that 0.314 above does not.
  EXPECT_EQ(calibration_summary(3, {"a", "b", "c", "d", "e"}, 1.5, false),
            "3 photos used \u00b7 board not found in 5 (a, b, c, \u2026) \u00b7 fit error 1.50 px \u2014 high: check "
            "the square counts, blurry photos, or a board that isn't flat");
  // With no missing photo the clause about the board is dropped, one photo takes the singular, and
  // the last argument adds the note on the simpler fit.
  EXPECT_EQ(calibration_summary(1, {}, 0.2, true),
            "1 photo used \u00b7 fit error 0.20 px (one or two photos: centre fixed, simple distortion; 10+ photos "
            "fit the lens fully)");
}

}  // namespace
}  // namespace zorq::nodes::line_test
