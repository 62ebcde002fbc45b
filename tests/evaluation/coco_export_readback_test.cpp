// A YOLO folder imported, reviewed and exported for detector training: the annotation files
// pass the independent checker and read back through detection evaluation's COCO reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datasets/coco_export.h"
#include "datasets/labels.h"
#include "datasets/picture_maker.h"
#include "datasets/yolo_import.h"
#include "evaluation/ground_truth.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

namespace fs = std::filesystem;
namespace ds = datasets;

TEST(CocoExportReadBack, ImportReviewExportAndReadTheTruthBack) {
  zorq::test::TempDir tmp;
  const fs::path images = tmp / "yolo" / "images";
  fs::create_directories(images);
  fs::create_directories(tmp / "yolo" / "labels");
  zorq::test::write_file(tmp / "yolo" / "classes.txt", "bolt\nnut\n");
  for (uint32_t i = 0; i < 14; ++i) {
    const auto bytes = media::encode_png(ds::test::smooth_scene(i, 80, 60));
    zorq::test::write_file(images / fmt::format("part{:02}.png", i), std::string(bytes.begin(), bytes.end()));
    if (i == 13) continue;  // left for the editor to label
    // One box inside, one whose centre lies beyond the right edge, one empty.
    zorq::test::write_file(tmp / "yolo" / "labels" / fmt::format("part{:02}.txt", i),
                           fmt::format("{} 0.5 0.5 0.5 0.5\n1 1.3 0.5 0.3 0.2\n0 0.2 0.2 0 0\n", i % 2));
  }
  const fs::path set = tmp / "set";
  const ds::YoloImportReport imported = ds::import_yolo(set, images, "");
  ASSERT_EQ(imported.pictures, 14u);
  ASSERT_EQ(imported.unlabelled, 1u);

  // Review the unlabelled one as the label editor does, with a box drawn the wrong way round.
  const ds::Dataset before = ds::open_dataset(set);
  const std::string last = before.entries.back().id;
  ds::save_picture_labels(set, last, {ds::LabelBox{"nut", std::nullopt, std::nullopt, 70, 50, 10, 5}}, std::nullopt, true);

  const fs::path out = tmp / "coco";
  const ds::CocoExportSummary s = ds::export_coco(set, out, ds::SplitGrouping::automatic());
  EXPECT_EQ(s.classes, (std::vector<std::string>{"bolt", "nut"}));
  EXPECT_EQ(s.train + s.valid, 14u);

  std::string said;
  const std::string checker = std::string(ZORQ_SOURCE_DIR) + "/tests/datasets/coco_check.py";
  std::vector<std::string> argv{zorq::test::system_python(), checker};
  for (const char* g : {"train", "valid", "test"}) argv.push_back((out / g / "_annotations.coco.json").string());
  EXPECT_EQ(zorq::test::run_program(argv, &said), 0) << said;

  // Every reviewed box comes back, as fractions of its picture, under its picture's name.
  size_t pictures = 0, boxes = 0;
  const ds::Dataset after = ds::open_dataset(set);
  for (const char* g : {"train", "valid"}) {
    const DetectionTruth truth = load_detection_truth(out / g / "_annotations.coco.json");
    EXPECT_EQ(truth.classes, (std::vector<std::string>{"_unused", "bolt", "nut"}));
    pictures += truth.pictures.size();
    for (const auto& e : after.entries) {
      const auto it = truth.pictures.find(truth_picture_key(e.id + ".jpg"));
      if (it == truth.pictures.end()) continue;
      ASSERT_EQ(it->second.size(), e.record.boxes.size()) << e.id;
      for (size_t k = 0; k < e.record.boxes.size(); ++k) {
        const ds::LabelBox& b = e.record.boxes[k];
        const Labelled& l = it->second[k];
        EXPECT_EQ(l.class_name, b.label);
        EXPECT_FLOAT_EQ(l.rect.x1, b.x1 / 80.f);
        EXPECT_FLOAT_EQ(l.rect.y2, b.y2 / 60.f);
        EXPECT_LE(l.rect.x1, l.rect.x2);
        EXPECT_LE(l.rect.y1, l.rect.y2);
        ++boxes;
      }
    }
  }
  EXPECT_EQ(pictures, 14u);
  EXPECT_EQ(boxes, 14u);  // one kept box per picture
}

}  // namespace
}  // namespace zorq::evaluation
