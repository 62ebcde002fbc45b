/*
 * Checks the import of YOLO picture folders into a dataset, from matching file names and reading
 * label lines to the records on disk and their export as COCO. The smaller tests feed text
 * straight to the pattern and label readers; the larger ones build a tree of real pictures, labels
 * and class names, import it and open the result. That tree mixes good, broken, unlabelled and
 * wrongly placed files on purpose, so the expected counts depend on each file in it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datasets/coco_export.h"
#include "datasets/datasets_test_util.h"
#include "datasets/picture_maker.h"
#include "datasets/yolo_import.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::smooth_scene;

void write_picture(const fs::path& p, uint32_t w = 64, uint32_t h = 48, uint32_t seed = 0) {
  fs::create_directories(p.parent_path());
  const auto bytes = media::encode_picture_for(p, smooth_scene(seed, w, h));
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Returns the error text, or "imported" if nothing was thrown, so a refusal that fails to happen
// shows up as a plain text mismatch. Exceptions of other types pass through and fail the test.
std::string import_error(const fs::path& dataset, const fs::path& pictures, std::string_view pattern) {
  try {
    import_yolo(dataset, pictures, pattern);
  } catch (const Error& e) {
    return e.what();
  }
  return "imported";
}

TEST(YoloImport, FilePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Spaces around a pattern are dropped and case is ignored, also for "Ä". "*" stands for any run
  // of characters, even none, while "?" is an ordinary character. Without "*" the whole file name
  // must match, ending included. "a*a" needs two letters, because one "a" can't serve as both
  // start and end. The folder part of the path plays no role.
  for (const Case& c : std::vector<Case>{{" *V1Frame* ", "cam_v1frame_003.JPG", true},
                                         {" *V1Frame* ", "cam_v2frame_003.jpg", false},
                                         {"photo.jpg", "Photo.JPG", true},
                                         {"photo.jpg", "photo.jpeg", false},
                                         {"photo", "photo.jpg", false},
                                         {"a*b*c", "abc", true},
                                         {"a*b*c", "a-b-c", true},
                                         {"a*b*c", "ac", false},
                                         {"a*a", "a", false},
                                         {"*", "anything.png", true},
                                         {"   ", "anything.png", true},
                                         {"x?.png", "x1.png", false},
                                         {"ÄB*", "äbc.png", true}})
    EXPECT_EQ(matches_file_pattern(c.pattern, fs::path("dir") / c.name), c.match) << c.pattern << " / " << c.name;
}

// A line gives class, centre x, centre y, width and height as shares of the picture, and corners
// are the centre plus or minus half the size, cut at the edges. Class numbers lose their fraction
// (1.9 is 1), negative ones become 0, and those past the names are used as the label. A box that
// is empty, or only 1 pixel wide as with 0.01 of 100, is dropped.
TEST(YoloImport, LabelLinesBecomeNormalisedBoxes) {
  using B = std::vector<std::tuple<std::string, float, float, float, float>>;
  auto boxes = [](std::string_view text, std::vector<std::string> names, uint32_t w, uint32_t h) {
    B out;
    for (const LabelBox& b : yolo_label_boxes(text, names, w, h)) {
      // Tests whether the optional fields are set, not their values, so even a score of 0 would
      // fail.
      EXPECT_FALSE(b.score || b.class_id);
      out.emplace_back(b.label, b.x1, b.y1, b.x2, b.y2);
    }
    return out;
  };
  // On 640 x 480 the second box is 320 ± 80 by 240 ± 60, which gives 240, 180, 400, 300.
  EXPECT_EQ(boxes("0 0.5 0.5 1 1\n0 0.5 0.5 0.25 0.25", {"cat"}, 640, 480),
            (B{{"cat", 0, 0, 640, 480}, {"cat", 240, 180, 400, 300}}));
  // The box would run from -25 to 25 in both directions and is cut at 0. With no names given, the
  // label is the class number itself.
  EXPECT_EQ(boxes("0 0 0 0.5 0.5", {}, 100, 100), (B{{"0", 0, 0, 25, 25}}));
  // Class numbers: past the names, negative, fractional.
  EXPECT_EQ(boxes("2 0.5 0.5 0.1 0.1\n-1 0.5 0.5 0.1 0.1\n1.9 0.5 0.5 0.1 0.1", {"a", "b"}, 100, 100),
            (B{{"2", 45, 45, 55, 55}, {"a", 45, 45, 55, 55}, {"b", 45, 45, 55, 55}}));
  // Four numbers: no box; seven: the first five; comments are passed over; CRLF line ends.
  EXPECT_EQ(boxes("0 0.5 0.5 0.1\r\n0 0.5 0.5 0.2 0.2 0.9 0.9\r\n0 0.5 0.5 0.2 0.2 # note\r\n", {}, 100, 100),
            (B{{"0", 40, 40, 60, 60}, {"0", 40, 40, 60, 60}}));
  // A box centred at 0.95 with a width of 0.2 ends at the right edge.
  EXPECT_EQ(boxes("0 0.95 0.5 0.2 0.2", {}, 100, 100), (B{{"0", 85, 40, 100, 60}}));
  // Centres outside the picture, empty and sliver boxes never come out inverted or empty.
  EXPECT_EQ(boxes("0 1.5 0.5 0.2 0.2\n0 0.5 0.5 0 0.2\n0 0.5 0.5 0.01 0.5\n0 -0.3 -0.3 0.2 0.2\n0 nan 0.5 0.2 0.2", {},
                  100, 100),
            (B{{"0", 0, 40, 100, 60}}));  // a NaN left edge is 0 and a NaN right edge the width
}

// root/images with pictures, root/labels with label files, root/data.yaml with names.
struct YoloTree {
  zorq::test::TempDir tmp;
  fs::path root = tmp / "yolo";
  fs::path images = root / "images";
  // Deliberately not created here, so tests can see whether a refused import made the folder.
  fs::path dataset = tmp / "set";
  YoloTree() {
    write_picture(images / "b.jpg", 64, 48, 1);
    write_picture(images / "a.png", 100, 80, 2);
    // Differs from "b.jpg" only in case and has its own label file, so the tree needs a file
    // system that tells case apart; elsewhere one would overwrite the other.
    write_picture(images / "B.JPG", 64, 48, 3);
    write_picture(images / "img10.jpg", 64, 48, 4);
    write_picture(images / "img2.jpg", 64, 48, 5);
    // Lies one folder deeper and is not counted by the import, which takes only pictures directly
    // in the folder.
    write_picture(images / "sub" / "deep.jpg");
    fs::create_directories(images / "x.jpg");  // a folder named like a picture
    zorq::test::write_file(images / "notes.txt", "hello");
    // Has a picture's ending but no picture inside, so it must be reported as skipped without
    // stopping the import.
    zorq::test::write_file(images / "broken.jpg", "not a picture");
    fs::create_directories(root / "labels");
    zorq::test::write_file(root / "labels" / "a.txt", "0 0.5 0.5 0.5 0.5\n1 0.25 0.25 0.2 0.25\n");
    // An empty label file says that the picture was looked at and has no objects, unlike img10,
    // which has no label file.
    zorq::test::write_file(root / "labels" / "b.txt", "");
    // Class 7 is past the two names and becomes a class called "7". The second box is centred at
    // twice the picture's width and is dropped.
    zorq::test::write_file(root / "labels" / "B.txt", "7 0.5 0.5 0.2 0.2\n0 2.0 0.5 0.2 0.2\n");
    zorq::test::write_file(root / "labels" / "img2.txt", "1 0.5 0.5 0.2 0.2");
    zorq::test::write_file(root / "data.yaml", "path: .\nnames:\n  - cat\n  - 'dog'\ntrain: images\n");
  }
};

TEST(YoloImport, AGeneratedTreeImportsInNameOrderAsReviewedPictures) {
  YoloTree t;
  const YoloImportReport r = import_yolo(t.dataset, t.images, "");
  EXPECT_EQ(r.pictures, 5u);
  EXPECT_EQ(r.boxes, 4u);      // a: 2, B: 1 (the one off the picture is dropped), img2: 1
  EXPECT_EQ(r.unlabelled, 1u);  // img10
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_TRUE(r.skipped[0].starts_with((t.images / "broken.jpg").string() + ": cannot read ")) << r.skipped[0];
  EXPECT_TRUE(r.skipped[1].starts_with((t.images / "x.jpg").string() + ": cannot read ")) << r.skipped[1];
  // Names from data.yaml come first in their own order, and classes met only in label files
  // follow.
  EXPECT_EQ(r.classes, (std::vector<std::string>{"cat", "dog", "7"}));
  EXPECT_TRUE(dump_json(yolo_import_report_json(r)).starts_with(R"({"pictures":5,"boxes":4,"unlabelled":1,"skipped":[)"));

  const Dataset d = open_dataset(t.dataset);
  ASSERT_EQ(d.entries.size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : d.entries) order.push_back(*e.record.name);
  // The order is by character code: capitals come before small letters, and "img10" before "img2"
  // because "1" sorts before "2".
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "img10", "img2"}));  // ids carry the order
  const dataset::Record& a = d.entries[1].record;
  EXPECT_EQ(a.node, "import");
  EXPECT_EQ(a.reason, "imported");
  EXPECT_EQ(a.source, "a");
  EXPECT_EQ(a.frame, 1u);
  EXPECT_EQ(a.width, 100u);
  EXPECT_TRUE(a.reviewed);
  ASSERT_EQ(a.boxes.size(), 2u);
  // Half of 100 x 80 around the centre: 50 ± 25 across and 40 ± 20 down.
  EXPECT_EQ(a.boxes[0], (LabelBox{"cat", std::nullopt, std::nullopt, 25, 20, 75, 60}));
  EXPECT_EQ(a.boxes[1].label, "dog");
  EXPECT_TRUE(d.entries[2].record.reviewed);  // empty label file
  EXPECT_TRUE(d.entries[2].record.boxes.empty());
  EXPECT_FALSE(d.entries[3].record.reviewed);  // no label file
  EXPECT_TRUE(fs::exists(t.dataset / "thumbs" / (d.entries[0].id + ".jpg")));

  // Twice: every picture again under new ids, no class twice.
  const YoloImportReport again = import_yolo(t.dataset, t.images, "");
  EXPECT_EQ(again.classes, r.classes);
  // Importing does not look for pictures it already has, so a second run doubles the five entries.
  EXPECT_EQ(open_dataset(t.dataset).entries.size(), 10u);
}

TEST(YoloImport, RefusalsLeaveTheDatasetFolderAlone) {
  YoloTree t;
  // The message shows the pattern without its outer spaces. When no pattern is given, as below,
  // that part is left out.
  EXPECT_EQ(import_error(t.dataset, t.images, " zz "), fmt::format("no pictures matching `zz` in {}", t.images.string()));
  EXPECT_FALSE(fs::exists(t.dataset));
  const fs::path empty = t.tmp / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(import_error(t.dataset, empty, ""), fmt::format("no pictures in {}", empty.string()));
  EXPECT_TRUE(import_error(t.dataset, t.tmp / "missing", "").starts_with("cannot read " + (t.tmp / "missing").string() + ": "));
  // The picture folder itself as the dataset: it holds other files.
  EXPECT_NE(import_error(t.images, t.images, "").find("already has files in it and is not an ZORQ dataset"), std::string::npos);
  // A refused folder must not gain a manifest, or it would pass for a dataset the next time.
  EXPECT_FALSE(fs::exists(t.images / "dataset.json"));
  // Only matching pictures go in.
  EXPECT_EQ(import_yolo(t.dataset, t.images, "IMG*").pictures, 2u);
}

TEST(YoloImport, LabelsAndNamesBesideThePictures) {
  zorq::test::TempDir tmp;
  const fs::path flat = tmp / "flat";
  write_picture(flat / "p.jpg");
  zorq::test::write_file(flat / "p.txt", "1 0.5 0.5 0.5 0.5");
  // The file wins just by being there, even when it holds only blank lines.
  zorq::test::write_file(flat / "classes.txt", "  \n\n");  // blank: no names, data.yaml not read
  zorq::test::write_file(flat / "data.yaml", "names: [a, b]");
  const YoloImportReport r = import_yolo(tmp / "set", flat, "");
  EXPECT_EQ(r.boxes, 1u);
  // Class 1 keeps its number as its label; had data.yaml been read, it would be "b".
  EXPECT_EQ(r.classes, (std::vector<std::string>{"1"}));
}

TEST(YoloImport, ImportedAndReviewedPicturesExportAsCoco) {
  YoloTree t;
  for (int i = 0; i < 8; ++i) {
    write_picture(t.images / fmt::format("more{}.jpg", i), 64, 48, uint32_t(10 + i));
    // Neither line leaves a usable box: the first starts at 1.2 - 0.2 = 1.0, the right edge, and
    // the second has no size. The pictures still count as reviewed, because a label file exists.
    zorq::test::write_file(t.root / "labels" / fmt::format("more{}.txt", i), "0 1.2 0.5 0.4 0.3\n1 0.5 0.5 0 0\n");
  }
  import_yolo(t.dataset, t.images, "");
  const CocoExportSummary s = export_coco(t.dataset, t.tmp / "coco", SplitGrouping::automatic());
  // Eight added pictures plus a, b, B and img2.
  EXPECT_EQ(s.train + s.valid, 12u);  // the reviewed ones; img10 has no label file
  for (const char* group : {"train", "valid", "test"}) {
    const Json j = Json::parse(zorq::test::read_file(t.tmp / "coco" / group / "_annotations.coco.json"));
    for (const Json& a : j["annotations"]) {
      // A COCO box is x, y, width, height, so entries 2 and 3 are the sizes that must stay above
      // zero.
      EXPECT_GT(a["bbox"][2].get<double>(), 0.0) << a;
      EXPECT_GT(a["bbox"][3].get<double>(), 0.0) << a;
    }
  }
}

}  // namespace
}  // namespace zorq::datasets
