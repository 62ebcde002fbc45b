/*
 * Checks how truth boxes are loaded from a COCO file, from YOLO label folders and from the
 * program's own dataset, and which inputs are refused. Whatever the source, the result is a
 * DetectionTruth: boxes as fractions of the picture, filed under a key made from the picture's
 * file name, and a list of class names. The loading tests write small files into a temporary
 * folder, load them and look the pictures up by key. Refused loads are compared by their message,
 * so a change of wording there has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "datasets/dataset.h"
#include "datasets/yolo_names.h"
#include "evaluation/ground_truth.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

namespace fs = std::filesystem;

// Gives a fixed text when the load succeeds, so that a test expecting a refusal fails with a
// readable difference.
std::string error_of(const fs::path& p) {
  try {
    load_detection_truth(p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The result refers into t, so t has to be a named object that outlives it.
const std::vector<Labelled>& boxes_of(const DetectionTruth& t, const std::string& key) {
  // Stands in for a missing key: the expectation below records the failure without stopping the
  // test, and the end iterator must not be read.
  static const std::vector<Labelled> none;
  const auto it = t.pictures.find(key);
  EXPECT_NE(it, t.pictures.end()) << key;
  return it == t.pictures.end() ? none : it->second;
}

// A key drops the folders, with either kind of slash, and the last extension, and is lower case
// beyond ASCII too. Not every ending counts as an extension: "scan.backup1" and "file." stay
// whole. A name that is only an extension or a folder gives an empty key.
TEST(GroundTruth, PictureKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"images/Train/IMG_001.JPG", "img_001"}, {"a.b.c", "a.b"},          {"part_1.5", "part_1"},
      {"scan.backup1", "scan.backup1"},        {"file.", "file."},         {".png", ""},
      {"C:\\shots\\IMG_7.JPG", "img_7"},       {"dir/", ""},               {"ÄPFEL.png", "äpfel"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(truth_picture_key(name), key) << name;
}

TEST(GroundTruth, CocoFiles) {
  test::TempDir dir;
  const fs::path file = dir / "ann.json";
  test::write_file(file, R"({"info":{},"images":[{"id":1,"file_name":"a/x.jpg","width":640,"height":0},
    {"id":2,"file_name":"b/x.png","width":100,"height":100},{"id":3,"file_name":"empty.jpg","width":10,"height":10}],
    "annotations":[{"id":9,"image_id":1,"category_id":1,"bbox":[64,5,64,10],"iscrowd":1},
    {"image_id":2,"category_id":7,"bbox":[10,10,20,20]},{"image_id":99,"category_id":1,"bbox":[0,0,1,1]}],
    "categories":[{"id":1,"name":"dent"}]})");
  // The file holds several odd cases at once: two pictures with one key, a category without a name
  // (7), a crowd box, and a box for picture 99, which isn't listed.
  const DetectionTruth t = load_detection_truth(file);
  EXPECT_EQ(t.truth_from, "COCO file " + file.string());
  // Named categories come first; an id without a name is added afterwards as its own number.
  EXPECT_EQ(t.classes, (std::vector<std::string>{"dent", "7"}));
  EXPECT_EQ(t.pictures.size(), 2u);  // a/x.jpg and b/x.png share one key
  // Pictures that share a key have their boxes joined, one from each here.
  const auto& x = boxes_of(t, "x");
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].class_name, "dent");
  // COCO boxes are x, y, width, height in pixels: 64 / 640 = 0.1 for the left edge, and (5 + 10) /
  // 1 = 15 for the bottom.
  EXPECT_FLOAT_EQ(x[0].rect.x1, 0.1f);
  EXPECT_FLOAT_EQ(x[0].rect.y2, 15.f);  // height 0 divides by 1
  EXPECT_EQ(x[1].class_name, "7");
  EXPECT_TRUE(boxes_of(t, "empty").empty());
  // The box of unlisted picture 99 is dropped, otherwise "dent" would count 2. The crowd box
  // counts like the others.
  EXPECT_EQ(truth_class_counts(t), (std::map<std::string, uint64_t>{{"7", 1}, {"dent", 1}}));

  // Annotations and categories may be absent. A listed picture is still truth: one known to hold
  // no boxes.
  test::write_file(file, R"({"images":[{"id":1,"file_name":"a.jpg","width":1,"height":1}]})");
  const DetectionTruth bare = load_detection_truth(file);
  EXPECT_TRUE(bare.classes.empty());
  EXPECT_TRUE(boxes_of(bare, "a").empty());

  // Only the start of the message is compared, since what follows depends on the text at fault.
  // Refused are a byte-order mark, plain text, a fractional id, a box of three numbers and a
  // repeated key.
  const std::string refused = file.string() + " isn't a COCO annotation file (images, annotations, categories): ";
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"images\":[]}"), std::string("dent\nscratch\n"),
                                 std::string(R"({"images":[{"id":1.0,"file_name":"a","width":1,"height":1}]})"),
                                 std::string(R"({"images":[],"annotations":[{"image_id":1,"category_id":1,"bbox":[1,2,3]}]})"),
                                 std::string(R"({"images":[],"images":[]})")}) {
    test::write_file(file, text);
    EXPECT_EQ(error_of(file).rfind(refused, 0), 0u) << text << " -> " << error_of(file);
  }
  EXPECT_EQ(error_of(dir / "missing"), (dir / "missing").string() + " doesn't exist");
}

TEST(GroundTruth, YoloLabelLines) {
  test::TempDir dir;
  fs::create_directories(dir / "labels");
  // Blank lines take no index and names are trimmed, so index 2 is "chip".
  test::write_file(dir / "classes.txt", "dent\n scratch \n\nchip\n");
  test::write_file(dir / "labels" / "IMG_7.JPG.txt",
                   "0 0.5 0.5 0.2 0.4\n0 0.5 0.5 0.2\n2.9 0.5 0.5 0.2 0.4 0.87\r\n-1 0.5 0.5 0.2 0.4\n"
                   "dog 0.5 0.5 0.2 0.4\n5 0.1 0.1 0.1 0.1");
  test::write_file(dir / "labels" / "Label.TXT", "0 0.5 0.5 0.2 0.4\n");
  test::write_file(dir / "labels" / "empty.txt", "");
  test::write_file(dir / "labels" / "bad.txt", "0 0.5 0.5 0.2 0.4\n\xff\n");
  // Three pictures, not four: the file ending in .TXT is passed over, while the empty and the
  // undecodable one still count as pictures.
  const DetectionTruth t = load_detection_truth(dir.path());
  EXPECT_EQ(t.truth_from, "YOLO labels in " + (dir / "labels").string());
  EXPECT_EQ(t.pictures.size(), 3u);
  const auto& b = boxes_of(t, truth_picture_key("C:\\shots\\img_7.jpg"));
  // Four of six lines give a box. The second has only four numbers, and so has the "dog" line once
  // the word is dropped.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].class_name, "dent");
  // Lines hold centre and size, so the edges are 0.5 -+ 0.2 / 2 across and 0.5 -+ 0.4 / 2 down.
  EXPECT_FLOAT_EQ(b[0].rect.x1, 0.4f);
  EXPECT_FLOAT_EQ(b[0].rect.y1, 0.3f);
  EXPECT_FLOAT_EQ(b[0].rect.x2, 0.6f);
  EXPECT_FLOAT_EQ(b[0].rect.y2, 0.7f);
  // Class 2.9 is cut to 2 and the sixth number is ignored. Below, -1 becomes class 0, and 5, past
  // the end of the names, keeps its number.
  EXPECT_EQ(b[1].class_name, "chip");
  EXPECT_EQ(b[2].class_name, "dent");
  EXPECT_EQ(b[3].class_name, "5");
  EXPECT_TRUE(boxes_of(t, "empty").empty());
  // One undecodable byte voids the whole file, including its good first line.
  EXPECT_TRUE(boxes_of(t, "bad").empty());
  EXPECT_EQ(t.classes, (std::vector<std::string>{"dent", "scratch", "chip", "5"}));
}

TEST(GroundTruth, YoloFolderLayouts) {
  test::TempDir dir;
  // Files beside a "labels" folder: only the folder counts.
  fs::create_directories(dir / "a" / "labels");
  test::write_file(dir / "a" / "0001.txt", "0 0.5 0.5 0.2 0.4\n");
  test::write_file(dir / "a" / "labels" / "0002.txt", "0 0.5 0.5 0.2 0.4\n");
  const DetectionTruth a = load_detection_truth(dir / "a");
  EXPECT_EQ(a.pictures.count("0001"), 0u);
  EXPECT_EQ(a.pictures.count("0002"), 1u);
  // No names anywhere: classes are the indices.
  EXPECT_EQ(a.classes, (std::vector<std::string>{"0"}));

  // Splits: both named, the later split wins a shared key; names from data.yaml.
  fs::create_directories(dir / "s" / "train" / "labels");
  fs::create_directories(dir / "s" / "test" / "labels");
  test::write_file(dir / "s" / "data.yaml", "path: .\nnames:\n  - 'dent'\n  - \"scratch\"\nnc: 2\n");
  test::write_file(dir / "s" / "train" / "labels" / "x.txt", "0 0.5 0.5 0.2 0.4\n");
  test::write_file(dir / "s" / "test" / "labels" / "x.txt", "1 0.5 0.5 0.2 0.4\n1 0.5 0.5 0.2 0.4\n");
  const DetectionTruth s = load_detection_truth(dir / "s");
  EXPECT_EQ(s.truth_from, "YOLO labels in " + (dir / "s" / "train" / "labels").string() + ", " +
                              (dir / "s" / "test" / "labels").string());
  // The later split replaces the picture's boxes, it doesn't add to them: two, not three. Pictures
  // sharing a key in a COCO file are joined instead.
  ASSERT_EQ(boxes_of(s, "x").size(), 2u);
  EXPECT_EQ(boxes_of(s, "x")[0].class_name, "scratch");

  // A labels folder without any .txt loads empty; a folder with only classes.txt has no labels.
  fs::create_directories(dir / "e" / "labels");
  EXPECT_TRUE(load_detection_truth(dir / "e").pictures.empty());
  fs::create_directories(dir / "c");
  test::write_file(dir / "c" / "classes.txt", "dent\n");
  EXPECT_EQ(error_of(dir / "c"), "no labels found in " + (dir / "c").string() +
                                     ": expected YOLO .txt files (a `labels` folder), a COCO .json file or an ZORQ dataset");
  // A newer dataset is not read as a dataset, and not reported as one.
  test::write_file(dir / "c" / "dataset.json", R"({"format":"zorq-dataset","version":7,"classes":[]})");
  EXPECT_EQ(error_of(dir / "c").rfind("no labels found in ", 0), 0u);
}

TEST(GroundTruth, YoloNamesFiles) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "data.yaml", "names: ['a', \"b\" ,, c]\n");
  // The names file is found one folder up, and the empty entry between the commas takes no index.
  EXPECT_EQ(datasets::yolo_class_names(dir / "d"), (std::vector<std::string>{"a", "b", "c"}));
  test::write_file(dir / "d" / "data.yaml", "names: {0: a}\n");
  // The list one folder up is still there, but the nearer file ends the search even though it
  // yields nothing.
  EXPECT_TRUE(datasets::yolo_class_names(dir / "d").empty());  // a mapping gives no names
  test::write_file(dir / "d" / "classes.txt", "\n");
  EXPECT_TRUE(datasets::yolo_class_names(dir / "d").empty());
  // Words that aren't whole numbers ("x", "e5", "1e") are dropped without leaving a gap, so later
  // numbers move up. nan and inf do count as numbers.
  const auto n = datasets::parse_number_fields(" 1 x -2.5e1\t.5 5. nan inf e5 1e");
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[0], 1.f);
  EXPECT_EQ(n[2], 0.5f);
  EXPECT_EQ(n[3], 5.f);
  EXPECT_TRUE(std::isinf(n[5]));
  EXPECT_EQ(n[1], -25.f);
  EXPECT_TRUE(std::isnan(n[4]));
}

TEST(GroundTruth, DatasetReviewedPicturesOnly) {
  test::TempDir dir;
  const fs::path ds = dir / "ds";
  fs::create_directories(ds / "labels");
  datasets::dataset::Manifest manifest;
  manifest.classes = {"dent"};
  datasets::write_dataset_manifest(ds, manifest);
  // The picture file named here is not created, so the loader has to take the size from the
  // record.
  auto record = [](std::optional<std::string> name, bool reviewed, std::vector<datasets::LabelBox> boxes) {
    datasets::dataset::Record r;
    r.image = "images/x.jpg";
    r.width = 200;
    r.height = 100;
    r.name = std::move(name);
    r.reviewed = reviewed;
    r.boxes = std::move(boxes);
    return r;
  };
  datasets::LabelBox box;
  box.label = "scratch";
  box.score = 0.4f;
  box.x1 = 20;
  box.y1 = 10;
  box.x2 = 100;
  box.y2 = 50;
  datasets::write_picture_label(ds, "p1", record(std::nullopt, false, {box}));
  // One picture exists but isn't reviewed, and that is refused rather than loaded as empty truth.
  EXPECT_EQ(error_of(ds), ds.string() + " has no checked pictures (mark them reviewed in \u25a6 Browse pictures)");
  datasets::write_picture_label(ds, "p2", record("Shot.PNG", true, {box}));
  datasets::write_picture_label(ds, "p3", record(std::nullopt, true, {}));
  const DetectionTruth t = load_detection_truth(ds);
  EXPECT_EQ(t.truth_from, "ZORQ dataset " + ds.string());
  // Only p2 and p3 count. p2 is filed under its recorded name, p3 under its id for want of one; p3
  // is reviewed with no boxes, which states that nothing is there.
  EXPECT_EQ(t.pictures.size(), 2u);
  EXPECT_EQ(t.pictures.count("p1"), 0u);
  ASSERT_EQ(boxes_of(t, "shot").size(), 1u);
  // The record is 200x100 pixels: 20 / 200 = 0.1 and 50 / 100 = 0.5.
  EXPECT_FLOAT_EQ(boxes_of(t, "shot")[0].rect.x1, 0.1f);
  EXPECT_FLOAT_EQ(boxes_of(t, "shot")[0].rect.y2, 0.5f);
  EXPECT_TRUE(boxes_of(t, "p3").empty());
  EXPECT_EQ(t.classes, (std::vector<std::string>{"dent", "scratch"}));
}

// "class N" is turned into "N" only if the truth has "N" and lacks "class N" itself. Hence "class
// 5" stays, although "5" is there too, and "class 4" stays because there is no "4".
TEST(GroundTruth, NumberedClassesMeetDetectorsWithoutNames) {
  DetectionTruth t;
  t.classes = {"0", "3", "class 5", "5"};
  const std::pair<const char*, const char*> cases[] = {
      {"class 3", "3"}, {"class 5", "class 5"}, {"class 4", "class 4"}, {"dent", "dent"}, {"class x", "class x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(truth_class_name(t, in), out) << in;
}

}  // namespace
}  // namespace zorq::evaluation
