/*
 * Builds small datasets in temporary folders, exports them with export_coco and checks the
 * returned summary against the files on disk. CocoFixture holds the dataset folder and the output
 * folder. Its add() stores one labelled picture, and annotations() parses a group's JSON after an
 * export. A test therefore adds its pictures first, then exports, then reads. Refusals are checked
 * by message, and repeatability by comparing a byte snapshot of the output with that of a second
 * export into the same folder. Two tests also run a separate Python checker over the written
 * annotations.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "core/json.h"
#include "datasets/coco_export.h"
#include "datasets/datasets_test_util.h"
#include "datasets/picture_maker.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::add_test_picture;
using test::smooth_scene;

// The two empty fields are the class id and the score. Corners are passed through unordered, so a
// test can store a box the wrong way round.
LabelBox box(std::string label, float x1, float y1, float x2, float y2) {
  return LabelBox{std::move(label), std::nullopt, std::nullopt, x1, y1, x2, y2};
}

// Member order matters: dir and out are built from tmp, so tmp has to be declared first. The
// constructor creates the dataset but not out, which lets a test check that a refused export never
// made it.
struct CocoFixture {
  zorq::test::TempDir tmp;
  fs::path dir = tmp / "set";
  fs::path out = tmp / "coco";
  explicit CocoFixture(std::vector<std::string> classes = {"scratch", "dent"}) { make_test_dataset(dir, std::move(classes)); }
  // Pictures are 64 by 48, so box coordinates in these tests are chosen to fit that size. The seed
  // varies the scene, and callers pass the loop index to give each picture its own.
  void add(const std::string& id, std::vector<LabelBox> boxes, bool reviewed = true, uint32_t seed = 0) {
    dataset::Record r = test_record("");
    r.name = id;
    r.boxes = std::move(boxes);
    r.reviewed = reviewed;
    add_test_picture(dir, id, smooth_scene(seed, 64, 48), r);
  }
  Json annotations(const char* group) const {
    return Json::parse(zorq::test::read_file(out / group / "_annotations.coco.json"));
  }
};

// Returns the refusal's message, or "exported" when nothing was thrown, so a wrongly accepted
// dataset shows up as a readable mismatch. Exceptions other than Error escape and fail the test.
std::string refusal(const CocoFixture& f) {
  try {
    export_coco(f.dir, f.out, SplitGrouping::automatic());
  } catch (const Error& e) {
    return e.what();
  }
  return "exported";
}

TEST(CocoExport, RefusesTooFewReviewedPicturesOrBoxesBeforeTouchingTheFolder) {
  const std::string no_boxes = "no reviewed picture has boxes yet; label some pictures and accept them (Enter) first";
  {
    CocoFixture f;
    fs::create_directories(f.out);
    zorq::test::write_file(f.out / "keep.txt", "x");
    f.add("n0", {box("scratch", 1, 1, 9, 9)}, false);  // boxes, but not reviewed
    // No picture is reviewed here, yet the message is about boxes and not about the count: the
    // check for boxes comes before the check for ten pictures.
    EXPECT_EQ(refusal(f), no_boxes);
    // Twelve reviewed pictures clear the minimum of ten, so the missing boxes alone must cause
    // this refusal.
    for (int i = 0; i < 12; ++i) f.add(fmt::format("r{:02}", i), {}, true, i);
    EXPECT_EQ(refusal(f), no_boxes);
    EXPECT_TRUE(fs::exists(f.out / "keep.txt"));
  }
  CocoFixture f;
  // Nine is one below the minimum, and each picture has a box, so the count is what is refused.
  for (int i = 0; i < 9; ++i) f.add(fmt::format("r{}", i), {box("scratch", 1, 1, 9, 9)}, true, i);
  EXPECT_EQ(refusal(f), "only 9 reviewed pictures; label and accept at least 10 (100+ per class work well)");
  EXPECT_FALSE(fs::exists(f.out));
}

TEST(CocoExport, ClassesFollowTheManifestThenByteOrderAndLeaveUnusedOnesOut) {
  std::vector<DatasetEntry> reviewed(1);
  reviewed[0].record.boxes = {box("c", 0, 0, 1, 1), box("a", 0, 0, 1, 1), box("z", 0, 0, 1, 1), box("m", 0, 0, 1, 1)};
  // Used classes a and c keep their manifest order and b is dropped as unused. The labels z and m
  // are not in the manifest, so they follow in byte order as m, z.
  EXPECT_EQ(coco_class_list({"a", "b", "c"}, reviewed), (std::vector<std::string>{"a", "c", "m", "z"}));
}

// Maps each file's path relative to root to its bytes. Comparing two such maps catches missing,
// extra and changed files at once; empty directories go unnoticed.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().lexically_relative(root).string()] = zorq::test::read_file(e.path());
  return files;
}

TEST(CocoExport, WritesTheThreeGroupsWithCompactAnnotationsThatRepeatValidInTest) {
  CocoFixture f({"dent", "unused", "scratch"});
  for (int i = 0; i < 12; ++i) {
    std::vector<LabelBox> boxes{box("scratch", 2, 3, 14.5f, 15)};
    // True for i = 0, 3, 6 and 9, which gives four dent boxes beside the twelve scratch boxes.
    if (i % 3 == 0) boxes.push_back(box("dent", 0.1f, 0, 10, 12));
    f.add(fmt::format("p{:02}", i), boxes, true, uint32_t(i));
  }
  f.add("p12", {}, true, 12);                                                // reviewed, no boxes
  f.add("p13", {box("hole", 1, 1, 30, 30)}, false, 13);                      // not reviewed: left out
  f.add("p14", {LabelBox{"scratch", 0u, 0.4f, 1, 1, 5, 5}}, true, 14);      // a box with a score
  f.add("p15", {box("dent", 40, 30, 20, 10)}, true, 15);                    // stored the wrong way round
  // A leftover folder from an earlier export, which the new export must clear away.
  fs::create_directories(f.out / "old");
  zorq::test::write_file(f.out / "old" / "stale.txt", "x");

  const CocoExportSummary s = export_coco(f.dir, f.out, SplitGrouping::automatic());
  // The class "hole" is absent because its one box sits on the unreviewed p13.
  EXPECT_EQ(s.classes, (std::vector<std::string>{"dent", "scratch"}));
  // Twelve from the loop plus p12, p14 and p15; a reviewed picture without boxes still counts.
  EXPECT_EQ(s.train + s.valid, 15u);
  EXPECT_GT(s.valid, 0u);
  // Dent has 4 from the loop and 1 from p15; scratch has 12 from the loop and 1 from p14.
  EXPECT_EQ(s.boxes, (std::vector<uint64_t>{5, 13}));  // train and valid, not test
  EXPECT_EQ(s.augmented, 0u);
  EXPECT_FALSE(fs::exists(f.out / "old"));

  const std::string valid_text = zorq::test::read_file(f.out / "valid" / "_annotations.coco.json");
  EXPECT_EQ(zorq::test::read_file(f.out / "test" / "_annotations.coco.json"), valid_text);
  // This works as a test of compactness because no class or file name used here contains a space.
  EXPECT_EQ(valid_text.find_first_of(" \n"), std::string::npos);

  std::set<std::string> names;
  for (const char* group : {"train", "valid"}) {
    const Json j = f.annotations(group);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"images", "annotations", "categories"}));
    // Category 0 is a placeholder, so real classes start at id 1: dent is 1 and scratch is 2.
    EXPECT_EQ(j["categories"][0], (Json{{"id", 0}, {"name", "_unused"}, {"supercategory", "none"}}));
    EXPECT_EQ(j["categories"][2]["name"], "scratch");
    for (size_t i = 0; i < j["images"].size(); ++i) {
      const Json& im = j["images"][i];
      // Ids are positions counted from zero within each file, so they restart in every group.
      EXPECT_EQ(im["id"], i);
      names.insert(im["file_name"].get<std::string>());
      EXPECT_TRUE(fs::exists(f.out / group / im["file_name"].get<std::string>()));
    }
    for (size_t i = 0; i < j["annotations"].size(); ++i) {
      const Json& a = j["annotations"][i];
      EXPECT_EQ(a["id"], i);
      EXPECT_GE(a["bbox"][2].get<double>(), 0.0);
      EXPECT_GE(a["bbox"][3].get<double>(), 0.0);
      EXPECT_GE(a["area"].get<double>(), 0.0);
    }
  }
  // Fifteen distinct names over both groups, equal to train + valid above, means no picture landed
  // in both.
  EXPECT_EQ(names.size(), 15u);
  EXPECT_FALSE(names.contains("p13.png"));

  // Exact number forms: 2 is 2.0; a 32-bit 0.1 keeps its widened digits; whole ids.
  const std::string train_text = zorq::test::read_file(f.out / "train" / "_annotations.coco.json");
  // The two texts are joined because the tests below do not depend on which group a picture fell
  // into.
  const std::string all = train_text + valid_text;
  // The width is 14.5 - 2 = 12.5 and the height 15 - 3 = 12, giving an area of 150.
  EXPECT_NE(all.find(R"("bbox":[2.0,3.0,12.5,12.0],"area":150.0,"iscrowd":0)"), std::string::npos);
  // The width 10 - 0.1 is taken in 32 bits and then widened, hence 9.899999618530273; a 64-bit
  // subtraction would print other digits.
  EXPECT_NE(all.find(R"("bbox":[0.10000000149011612,0.0,9.899999618530273,12.0])"), std::string::npos);
  // Corners (40,30) and (20,10) are put in order first, so the box starts at (20,10) and measures
  // 20 by 20.
  EXPECT_NE(all.find(R"("bbox":[20.0,10.0,20.0,20.0],"area":400.0)"), std::string::npos);

  // The pictures are the dataset's own files, linked where the file system allows.
  struct stat a {}, b {};
  const std::string group = fs::exists(f.out / "train" / "p00.png") ? "train" : "valid";
  ASSERT_EQ(::stat((f.dir / "images" / "p00.png").c_str(), &a), 0);
  ASSERT_EQ(::stat((f.out / group / "p00.png").c_str(), &b), 0);
  // Equal inode numbers mean the export shares the picture's data instead of copying it. Both
  // folders lie under one temporary folder, so they are on the same file system.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Again: the same files, byte for byte.
  const auto first = folder_files(f.out);
  export_coco(f.dir, f.out, SplitGrouping::automatic());
  EXPECT_EQ(folder_files(f.out), first);

  // The independent checker accepts every file, and is not a rubber stamp.
  std::string said;
  const std::string checker = std::string(ZORQ_SOURCE_DIR) + "/tests/datasets/coco_check.py";
  EXPECT_EQ(zorq::test::run_program({zorq::test::system_python(), checker, (f.out / "train/_annotations.coco.json").string(),
                                     (f.out / "valid/_annotations.coco.json").string(),
                                     (f.out / "test/_annotations.coco.json").string()},
                                    &said),
            0)
      << said;
  std::string broken = valid_text;
  // The 11 characters are the whole of "iscrowd":0 with its quotes. This damages the exported
  // file, so it has to come after the comparisons above.
  broken.replace(broken.find("\"iscrowd\":0"), 11, "\"iscrowd\":1");
  zorq::test::write_file(f.out / "valid" / "_annotations.coco.json", broken);
  EXPECT_NE(zorq::test::run_program({zorq::test::system_python(), checker, (f.out / "valid/_annotations.coco.json").string()},
                                    &said),
            0);
  EXPECT_NE(said.find("iscrowd"), std::string::npos) << said;
}

TEST(CocoExport, ImageSizesComeFromTheRecordAndCopiesScaleBoxesToThePicture) {
  CocoFixture f;
  for (int i = 0; i < 10; ++i) f.add(fmt::format("p{}", i), {box("dent", 1, 1, 20, 20)}, true, uint32_t(i));
  dataset::Record r = read_picture_label(f.dir, "p0");
  // Record and file now disagree on the width, so the test can tell which of the two a number came
  // from.
  r.width = 128;  // the file is 64 wide
  r.boxes = {box("dent", 20, 4, 60, 24)};
  write_picture_label(f.dir, "p0", r);
  imaging::AugmentSpec light;  // a change without geometry: boxes only scaled
  light.brightness = 0.2f;
  light.copies = 1;
  const CocoExportSummary s = export_coco(f.dir, f.out, SplitGrouping::each_picture(), light, 0);
  // Ten pictures with every fifth held for validation leave eight to train, with one copy each.
  EXPECT_EQ(s.augmented, 8u);
  const Json j = f.annotations("train");  // every fifth is held: p0 trains
  ASSERT_EQ(j["images"][0]["file_name"], "p0.png");
  EXPECT_EQ(j["images"][0]["width"], 128);
  EXPECT_EQ(j["images"][0]["height"], 48);
  // The copy is listed right after its source, with the real size of the file and not the record's
  // 128.
  EXPECT_EQ(j["images"][1], (Json{{"id", 1}, {"file_name", "p0.aug1.jpg"}, {"width", 64}, {"height", 48}}));
  EXPECT_EQ(j["annotations"][0]["bbox"], Json({20.0, 4.0, 40.0, 20.0}));
  EXPECT_EQ(j["annotations"][1]["image_id"], 1);
  // The x values shrink by 64 / 128: 20 to 60 becomes 10 to 30, so the width is 20. Heights agree
  // at 48, so y stays as it was.
  EXPECT_EQ(j["annotations"][1]["bbox"], Json({10.0, 4.0, 20.0, 20.0}));
}

TEST(CocoExport, TrainingPicturesGetChangedCopiesThatRepeatExactly) {
  CocoFixture f;
  for (int i = 0; i < 10; ++i) f.add(fmt::format("p{}", i), {box("dent", 8, 6, 40, 30), box("scratch", 0, 0, 5, 5)}, true, uint32_t(i));
  imaging::AugmentSpec spec = imaging::parse_augment_spec("flip=h; rotate=20; noise=0.05; copies=3");
  const CocoExportSummary s = export_coco(f.dir, f.out, SplitGrouping::each_picture(), spec, 7);
  EXPECT_EQ(s.train, 8u);
  EXPECT_EQ(s.augmented, 24u);
  EXPECT_EQ(s.boxes, (std::vector<uint64_t>{10, 10}));  // copies do not count
  const Json train = f.annotations("train");
  // Eight training pictures, each followed by its three copies: 8 × 4 = 32.
  ASSERT_EQ(train["images"].size(), 32u);
  for (size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(train["images"][k]["file_name"], fmt::format("p0.aug{}.jpg", k));
    EXPECT_TRUE(fs::exists(f.out / "train" / fmt::format("p0.aug{}.jpg", k)));
  }
  size_t copy_boxes = 0;
  // Each source starts a run of four images, so an image id that is not a multiple of 4 belongs to
  // a copy.
  for (const Json& a : train["annotations"]) copy_boxes += a["image_id"].get<size_t>() % 4 != 0;
  EXPECT_GT(copy_boxes, 0u);
  // The ceiling is 24 copies with two boxes each.
  EXPECT_LE(copy_boxes, 48u);  // boxes pushed out of a copy are left out
  EXPECT_EQ(f.annotations("valid")["images"].size(), 2u);
  // p4 is the fifth picture and so held for validation, where no copies are made.
  EXPECT_FALSE(fs::exists(f.out / "valid" / "p4.aug1.jpg"));

  const auto first = folder_files(f.out);
  export_coco(f.dir, f.out, SplitGrouping::each_picture(), spec, 7);
  EXPECT_EQ(folder_files(f.out), first);
  std::string said;
  const std::string checker = std::string(ZORQ_SOURCE_DIR) + "/tests/datasets/coco_check.py";
  EXPECT_EQ(zorq::test::run_program({zorq::test::system_python(), checker, (f.out / "train/_annotations.coco.json").string()}, &said), 0)
      << said;

  // Copies asked without any change: none.
  spec = imaging::parse_augment_spec("copies=3");
  EXPECT_EQ(export_coco(f.dir, f.out, SplitGrouping::each_picture(), spec, 7).augmented, 0u);
  // The earlier export did write this file, so its absence also shows that the folder was cleared.
  EXPECT_FALSE(fs::exists(f.out / "train" / "p0.aug1.jpg"));
}

}  // namespace
}  // namespace zorq::datasets
