/*
 * Checks the detection report's JSON text, its table of classes and the writing of both to a
 * folder. The tests share one small evaluated report with known figures, so encoded text can be
 * compared piece by piece and written files can be compared with what the encoders return. Write
 * failures are provoked by putting a folder or a plain file where the writer needs a path, then
 * checking the error and what was left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/json.h"
#include "evaluation/report.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

namespace fs = std::filesystem;

Report sample_report() {
  EvalPicture p;
  p.name = "a\"b";
  p.width = 100;
  p.height = 50;
  p.picture = "pictures/00000.jpg";
  p.boxes = {{"dent, deep", {0.f, 0.f, 0.5f, 0.5f}}};
  p.predictions = {{"dent, deep", 0.7f, {0.f, 0.f, 0.5f, 0.5f}}};
  // The copy is taken before the name changes and the picture is dropped, so the two entries
  // differ in nothing else. The second one shows that an unset picture leaves its key out of the
  // JSON instead of writing null.
  EvalPicture q = p;
  q.name = "plain";
  q.picture.reset();
  Report r = evaluate_detections({p, q}, {}, 0.5f, 0.25f, "COCO file x.json");
  r.created = "2025-01-31T12:00:00Z";
  r.running = true;
  return r;
}

TEST(DetectionReport, EncodesEveryFieldInOrder) {
  Report r = sample_report();
  // JSON has no NaN, so the encoder must write null here; a bare nan would make the parse further
  // down fail.
  r.iou = std::numeric_limits<float>::quiet_NaN();
  const std::string text = encode_detection_report(r);
  EXPECT_EQ(text.find_first_of(" \n"), text.find("COCO file") + 4);  // no blanks but inside texts
  EXPECT_TRUE(text.starts_with(
      "{\"format\":\"zorq-detection-evaluation\",\"created\":\"2025-01-31T12:00:00Z\",\"running\":true,"
      "\"truth_from\""));
  EXPECT_NE(text.find("\"iou\":null,\"confidence\":0.25,\"pictures\":2,\"unlabelled\":0,\"map50\":1,\"map\":1,"),
            std::string::npos);
  EXPECT_NE(text.find("\"mistakes\":{\"missed\":0,\"phantom\":0,\"wrong_class\":0,\"misplaced\":0},"
                      "\"picture\":\"pictures/00000.jpg\",\"boxes\""),
            std::string::npos);
  EXPECT_NE(text.find("{\"name\":\"plain\",\"labelled\":1,\"found\":1,\"mistakes\":{\"missed\":0,\"phantom\":0,"
                      "\"wrong_class\":0,\"misplaced\":0},\"boxes\""),
            std::string::npos);
  EXPECT_NE(text.find("{\"class\":\"dent, deep\",\"score\":0.7,\"rect\":{\"x1\":0,\"y1\":0,\"x2\":0.5,\"y2\":0.5}}"),
            std::string::npos);
  EXPECT_NE(text.find("\"name\":\"a\\\"b\""), std::string::npos);
  // Each box covers 50 by 25 pixels of its 100 by 50 picture, an area of 1250, and both are
  // expected under medium.
  EXPECT_NE(text.find("\"sizes\":{\"small\":[0,0],\"medium\":[2,2],\"large\":[0,0]},\"lowest_score\":0.7,"),
            std::string::npos);
  const Json parsed = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "created", "running", "truth_from", "iou", "confidence",
                                            "pictures", "unlabelled", "map50", "map", "classes", "overall",
                                            "f1_curve", "best", "sizes", "lowest_score", "images"}));
}

TEST(DetectionReport, ClassesCsv) {
  Report r;
  EXPECT_EQ(encode_classes_csv(r), "class,labelled,predicted,ap50,ap50_95,precision,recall\n");
  ClassResult c;
  // A comma in a class name becomes a blank instead of being quoted, so "a, b" is expected with
  // two blanks. Unset figures give empty cells, while a recall of 0 is written as 0.0000.
  c.class_name = "a, b";
  c.labelled = 3;
  c.predicted = 4;
  c.ap50 = 0.5f;
  c.recall = 0.f;
  ClassResult d = c;
  d.class_name = "tie";
  d.ap50 = 0.03125f;  // an exact tie goes to the even digit
  d.ap = 0.123456f;
  r.classes = {c, d};
  EXPECT_EQ(encode_classes_csv(r),
            "class,labelled,predicted,ap50,ap50_95,precision,recall\n"
            "a  b,3,4,0.5000,,,0.0000\n"
            "tie,3,4,0.0312,0.1235,,0.0000\n");
}

TEST(DetectionReport, WritesWholeAndKeepsTheOldReportOnFailure) {
  test::TempDir dir;
  const fs::path folder = dir / "out" / "nested";
  const Report r = sample_report();
  write_detection_report(folder, r);
  const std::string first = test::read_file(folder / REPORT_FILE);
  EXPECT_EQ(first, encode_detection_report(r));
  EXPECT_EQ(test::read_file(folder / CLASSES_FILE), encode_classes_csv(r));
  write_detection_report(folder, r);
  EXPECT_EQ(test::read_file(folder / REPORT_FILE), first);  // byte-identical
  EXPECT_FALSE(fs::exists(folder / "detections.json.partial"));

  // A report that cannot be put in place (a folder holds its name) fails naming the file and
  // leaves what was there.
  const fs::path blocked = dir / "blocked";
  // The entry inside makes this folder non-empty, so a file cannot simply be renamed over it. The
  // old table must survive too, which means it may not be replaced before the report is in place.
  fs::create_directories(blocked / REPORT_FILE / "keep");
  test::write_file(blocked / CLASSES_FILE, "old");
  try {
    write_detection_report(blocked, r);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + (blocked / REPORT_FILE).string());
  }
  EXPECT_TRUE(fs::exists(blocked / REPORT_FILE / "keep"));
  EXPECT_EQ(test::read_file(blocked / CLASSES_FILE), "old");
  // A folder that cannot be made: nothing written.
  test::write_file(dir / "file", "x");
  EXPECT_THROW(write_detection_report(dir / "file" / "sub", r), Error);
}

}  // namespace
}  // namespace zorq::evaluation
