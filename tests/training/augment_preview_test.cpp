/*
 * Tests augment_preview_pictures from the choice of a source picture to the finished tiles and
 * their notes. Each test writes small pictures into its own temporary folder, adds a manifest and
 * labels where a dataset is needed, and checks the returned path, notes and image bytes. The
 * numeric arguments after the spec are how many altered tiles to make, the seed and the longest
 * side of a tile. Tile 0 is the unaltered picture, so a request for 3 yields 4 tiles.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "datasets/dataset.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "media/pictures.h"
#include "support/test_util.h"
#include "training/augment_preview.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
namespace ds = datasets::dataset;
using imaging::parse_augment_spec;

// With the default grey of 90 the left half is 30 and the right half 90. The file name decides the
// encoding, and missing parent folders are made here because write_file makes none.
void write_picture(const fs::path& p, uint32_t w, uint32_t h, uint8_t grey = 90) {
  imaging::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(size_t(w) * h * 3, grey);
  // A darker left half, so mirrors and turns change the picture.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w / 2; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[(size_t(y) * w + x) * 3 + c] = uint8_t(grey / 3);
  const auto bytes = media::encode_picture_for(p, img);
  fs::create_directories(p.parent_path());
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// read_picture takes a path, so the bytes pass through `scratch`, which each call overwrites.
media::Picture8 decode(const std::vector<uint8_t>& jpeg, const fs::path& scratch) {
  zorq::test::write_file(scratch, std::string(jpeg.begin(), jpeg.end()));
  return media::read_picture(scratch);
}

// Returns the error's text, or "(made)" when no Error came, so that a preview made against
// expectation shows up as a plain text mismatch.
std::string failure(const fs::path& source, const std::string& spec = "") {
  try {
    augment_preview_pictures(source, parse_augment_spec(spec), 2, 1, 260);
  } catch (const Error& e) {
    return e.what();
  }
  return "(made)";
}

// The size is fixed at 120 by 80, so pictures labelled with this must be written at that size.
ds::Record record(const std::string& image, std::vector<datasets::LabelBox> boxes, bool reviewed) {
  ds::Record r;
  r.image = image;
  r.width = 120;
  r.height = 80;
  r.source = "cam";
  r.time = "2026-01-01T00:00:00Z";
  r.node = "collect";
  r.reason = "every";
  r.boxes = std::move(boxes);
  r.reviewed = reviewed;
  return r;
}

// Corners are in pixels of the picture, and "dent" is the one class in the manifests these tests
// write.
datasets::LabelBox box(float x1, float y1, float x2, float y2) {
  datasets::LabelBox b;
  b.label = "dent";
  b.x1 = x1;
  b.y1 = y1;
  b.x2 = x2;
  b.y2 = y2;
  return b;
}

TEST(AugmentPreview, PicksThePictureOfAFileFolderOrDataset) {
  zorq::test::TempDir dir;
  write_picture(dir / "shots" / "b.png", 30, 20);
  write_picture(dir / "shots" / "A.JPG", 30, 20);
  zorq::test::write_file(dir / "shots" / "notes.txt", "x");
  // A.JPG was written second yet is picked first, which also shows that an upper-case extension
  // counts as a picture.
  EXPECT_EQ(augment_preview_pictures(dir / "shots", {}, 0, 1, 260).picture, dir / "shots" / "A.JPG");
  EXPECT_EQ(augment_preview_pictures(dir / "shots" / "b.png", {}, 0, 1, 260).picture, dir / "shots" / "b.png");

  zorq::test::write_file(dir / "only" / "notes.txt", "x");
  write_picture(dir / "only" / "sub" / "c.png", 8, 8);
  // sub/c.png exists, so this failure shows that a folder's subfolders are not searched.
  EXPECT_EQ(failure(dir / "only"), "no pictures in " + (dir / "only").string());
  EXPECT_EQ(failure(dir / "nothing"), (dir / "nothing").string() + " doesn't exist");

  // A dataset: no reviewed entry has boxes, the third has some.
  const fs::path set = dir / "set";
  fs::create_directories(set / "labels");
  datasets::write_dataset_manifest(set, ds::Manifest{"zorq-dataset", 1, "2026-01-01T00:00:00Z", {"dent"}});
  // The manifest alone makes the folder a dataset, hence a different message from that of a plain
  // folder without pictures.
  EXPECT_EQ(failure(set), "the dataset has no pictures yet");
  for (const char* id : {"a", "b", "c"}) write_picture(set / "images" / (std::string(id) + ".png"), 120, 80);
  datasets::write_picture_label(set, "a", record("images/a.png", {}, true));
  datasets::write_picture_label(set, "b", record("images/b.png", {}, false));
  datasets::write_picture_label(set, "c", record("images/c.png", {box(10, 10, 50, 40)}, false));
  auto made = augment_preview_pictures(set, {}, 0, 1, 260);
  // Boxes outrank both order and review: "a" comes first and is reviewed, but has no boxes.
  EXPECT_EQ(made.picture, set / "images" / "c.png");
  // The box is outlined in its colour on the unchanged tile.
  const auto tile = decode(made.tiles[0].image, dir / "t.jpg");
  // Pixel (10, 25) lies on the box's left edge, x = 10, between y = 10 and y = 40. The 120 by 80
  // picture is under the 260 limit, so box coordinates hold on the tile. Without an outline this
  // pixel would be a grey of about 30.
  const uint8_t* p = tile.samples.data() + (size_t(25) * tile.width + 10) * 3;
  EXPECT_GT(p[0], 200);
  EXPECT_GT(p[1], 170);
  EXPECT_LT(p[2] + 60, p[0]);  // a one-pixel line loses some of its colour to JPEG

  // With its boxes gone, "c" loses its preference and the choice falls to "a"; the notes must then
  // not mention boxes at all.
  datasets::write_picture_label(set, "c", record("images/c.png", {}, false));
  made = augment_preview_pictures(set, parse_augment_spec("rotate=40"), 3, 1, 260);
  EXPECT_EQ(made.picture, set / "images" / "a.png");
  for (const auto& t : made.tiles) EXPECT_EQ(t.note.find("boxes"), std::string::npos) << t.note;

  // A manifest of a newer version: searched like any folder.
  zorq::test::write_file(set / "dataset.json", R"({"format":"zorq-dataset","version":99,"created":"","classes":[]})");
  // The other pictures sit in images/, which a plain folder search does not enter, so z.png is the
  // only one it can find.
  write_picture(set / "z.png", 10, 10);
  EXPECT_EQ(augment_preview_pictures(set, {}, 0, 1, 260).picture, set / "z.png");
}

TEST(AugmentPreview, TilesAreScaledNotedAndRepeatable) {
  zorq::test::TempDir dir;
  write_picture(dir / "wide.png", 520, 260);
  write_picture(dir / "small.png", 200, 100);

  // Zero altered tiles are asked for, so the spec has no effect and only the unaltered tile comes
  // back.
  auto one = augment_preview_pictures(dir / "wide.png", parse_augment_spec("flip; rotate=20"), 0, 1, 260);
  ASSERT_EQ(one.tiles.size(), 1u);
  EXPECT_EQ(one.tiles[0].note, "as it is");
  auto pic = decode(one.tiles[0].image, dir / "t.jpg");
  // The longer side goes from 520 to 260 and the other is halved with it, from 260 to 130. The
  // smaller picture below already fits and must not be enlarged.
  EXPECT_EQ(std::pair(pic.width, pic.height), std::pair(260u, 130u));
  pic = decode(augment_preview_pictures(dir / "small.png", {}, 0, 1, 260).tiles[0].image, dir / "t.jpg");
  EXPECT_EQ(std::pair(pic.width, pic.height), std::pair(200u, 100u));

  // This spec names no change to the picture, so each of the 3 extra tiles must match tile 0 byte
  // for byte.
  const auto still = augment_preview_pictures(dir / "small.png", parse_augment_spec("copies=3"), 3, 9, 260);
  ASSERT_EQ(still.tiles.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(still.tiles[i].note, "unchanged");
    EXPECT_EQ(still.tiles[i].image, still.tiles[0].image);
  }

  // Runs a and b share seed 5 and must agree in images and notes; c differs only in its seed, 6.
  const auto spec = parse_augment_spec("flip=hv; turn; rotate=30; brightness=0.3; blur=2");
  const auto a = augment_preview_pictures(dir / "wide.png", spec, 7, 5, 260);
  const auto b = augment_preview_pictures(dir / "wide.png", spec, 7, 5, 260);
  const auto c = augment_preview_pictures(dir / "wide.png", spec, 7, 6, 260);
  ASSERT_EQ(a.tiles.size(), 8u);
  size_t differ = 0;
  for (size_t i = 0; i < a.tiles.size(); ++i) {
    EXPECT_EQ(a.tiles[i].image, b.tiles[i].image);
    EXPECT_EQ(a.tiles[i].note, b.tiles[i].note);
    // Tile 0 is left out because no seed alters it. Of the 7 others at least 6 must differ, which
    // leaves room for one chance match.
    if (i > 0) differ += a.tiles[i].image != c.tiles[i].image;
  }
  EXPECT_EQ(a.tiles[0].image, c.tiles[0].image);
  EXPECT_GE(differ, 6u);
  bool saw_turn = false;
  for (size_t i = 1; i < a.tiles.size(); ++i) {
    const auto t = decode(a.tiles[i].image, dir / "t.jpg");
    const bool turned = a.tiles[i].note.find("turned 90") != std::string::npos ||
                        a.tiles[i].note.find("turned 270") != std::string::npos;
    // The source is twice as wide as high, so a tile is upright only after a quarter turn; the
    // other changes must keep it wide.
    EXPECT_EQ(t.width < t.height, turned) << a.tiles[i].note;
    saw_turn |= turned;
  }
  // Without this the loop could pass with no quarter turn drawn. It relies on seed 5 giving one
  // among the 7 tiles, so a change in how random values are drawn may call for another seed.
  EXPECT_TRUE(saw_turn);
}

TEST(AugmentPreview, NotesCountBoxesThatLeftThePicture) {
  zorq::test::TempDir dir;
  const fs::path set = dir / "set";
  fs::create_directories(set / "labels");
  datasets::write_dataset_manifest(set, ds::Manifest{"zorq-dataset", 1, "2026-01-01T00:00:00Z", {"dent"}});
  write_picture(set / "images" / "a.png", 120, 80);
  // The second box is one pixel wide: dropped even from the unchanged tile.
  datasets::write_picture_label(set, "a", record("images/a.png", {box(10, 10, 60, 50), box(70, 10, 71, 50)}, true));
  // Blur moves no box, so the altered tiles lose the same narrow box as tile 0 and the count stays
  // at 1 of 2.
  const auto made = augment_preview_pictures(set, parse_augment_spec("blur=1"), 2, 3, 260);
  EXPECT_EQ(made.tiles[0].note, "as it is (1 of 2 boxes left the picture)");
  // Only the ending is compared, since the text before it describes the change made to that tile.
  for (size_t i = 1; i < made.tiles.size(); ++i)
    EXPECT_TRUE(made.tiles[i].note.ends_with(" (1 of 2 boxes left the picture)")) << made.tiles[i].note;
}

}  // namespace
}  // namespace zorq::training
