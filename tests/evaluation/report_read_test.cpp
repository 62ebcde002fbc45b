/*
 * Checks that a detection report written to a folder reads back unchanged, and how the reader
 * answers absent, damaged and foreign files. Reports come from make_report, which runs a real
 * evaluation, or from JSON text written by hand where the writer wouldn't produce the case.
 * Picture paths stored in a report are checked against the report's folder. The last test needs
 * fork and signals: it reads while a second process keeps replacing the file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "evaluation/report.h"
#include "evaluation/report_read.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

namespace fs = std::filesystem;

// The "dent" detection is slightly taller than its box, IoU 0.2 / 0.21 = 0.95, and "scratch" has
// no truth, so the report holds matched and unmatched detections. Only even pictures get a picture
// path, which takes the optional field through both of its states.
Report make_report(size_t pictures, const std::string& truth_from) {
  std::vector<EvalPicture> list;
  for (size_t i = 0; i < pictures; ++i) {
    EvalPicture p;
    p.name = "p" + std::to_string(i);
    p.width = 640;
    p.height = 480;
    const float x = static_cast<float>(i % 10) / 10.f;
    p.boxes = {{"dent", {x, 0.1f, x + 0.08f, 0.3f}}};
    p.predictions = {{"dent", 0.9f, {x, 0.1f, x + 0.08f, 0.31f}}, {"scratch", 0.3f, {0.f, 0.f, 1.f, 1.f}}};
    if (i % 2 == 0) p.picture = "pictures/" + std::to_string(10000 + i) + ".jpg";
    list.push_back(std::move(p));
  }
  Report r = evaluate_detections(list, {"dent"}, 0.5f, 0.25f, truth_from);
  r.running = true;
  return r;
}

// Catches only the project's Error; another exception type escapes and fails the test.
std::string error_of(const fs::path& folder) {
  try {
    read_detection_report(folder);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(DetectionReportRead, ReadsBackWhatWasWritten) {
  test::TempDir dir;
  const Report r = make_report(5, "YOLO labels in x");
  write_detection_report(dir.path(), r);
  const Report back = read_detection_report(dir.path());
  // Comparing the encoded text covers each field the encoder writes, with no field by field list
  // to keep up.
  EXPECT_EQ(encode_detection_report(back), encode_detection_report(r));
  EXPECT_TRUE(back.running);
}

TEST(DetectionReportRead, OptionalFieldsAndUnknownKeys) {
  test::TempDir dir;
  const std::string minimal =
      R"({"format":"zorq-detection-evaluation","created":"x","running":false,"truth_from":"t","iou":1,)"
      R"("confidence":0.25,"pictures":1,"unlabelled":0,"extra":{"a":[1,{"b":null}]},"classes":[{"class":"a",)"
      R"("labelled":1,"predicted":0,"curve":[],"ap50":null}],"overall":{"confidence":0.25,"precision":1,)"
      R"("recall":0,"f1":0},"f1_curve":[],"sizes":{"small":[0,1],"medium":[0,0],"large":[0,0]},)"
      R"("images":[{"name":"n","labelled":1,"found":0,"mistakes":{"missed":1,"phantom":0,"wrong_class":0,)"
      R"("misplaced":0,"why":"?"}}]} )"
      "\r\n\t";
  test::write_file(dir / "detections.json", minimal);
  // Unknown keys are skipped at the top level and inside nested objects, a whole number is
  // accepted for iou, and blanks may follow the document.
  const Report r = read_detection_report(dir.path());
  EXPECT_EQ(r.iou, 1.f);
  // An absent key and an explicit null, like ap50 above, both read as unset.
  EXPECT_FALSE(r.map50 || r.map || r.best || r.lowest_score);
  ASSERT_EQ(r.classes.size(), 1u);
  EXPECT_FALSE(r.classes[0].ap50 || r.classes[0].ap || r.classes[0].precision || r.classes[0].recall);
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_FALSE(r.images[0].picture);
  EXPECT_TRUE(r.images[0].boxes.empty() && r.images[0].predictions.empty());
  EXPECT_EQ(r.images[0].mistakes.missed, 1u);
}

TEST(DetectionReportRead, FailuresNameTheFolderOrFile) {
  test::TempDir dir;
  const fs::path file = dir / "detections.json";
  EXPECT_EQ(error_of(dir.path()).rfind("no detection results in " + dir.path().string() + " yet: run the graph", 0), 0u);
  // A file that isn't valid UTF-8 gets the same answer as no file, not the "damaged" one.
  test::write_file(file, "{\"format\":\"\xff\"}");
  EXPECT_EQ(error_of(dir.path()).rfind("no detection results in ", 0), 0u);

  const std::string good = encode_detection_report(make_report(2, "t"));
  // Changes the first occurrence only, leaving the rest of a good report intact, so a refusal can
  // be put down to that one edit. If the encoder stops writing the searched text, the case fails
  // here instead of testing an unedited report.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string damaged = file.string() + " is damaged: ";
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // expected start after the "damaged" prefix; empty: any
  } cases[] = {
      {"empty", "", ""},
      {"blanks", "  \n", ""},
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good, ""},
      {"empty object", "{}", "missing field `format`"},
      {"coco file", R"({"images":[{"id":1}],"annotations":[]})", "missing field `name`"},
      {"duplicate", with("\"iou\":0.5,", "\"iou\":0.5,\"iou\":0.5,"), "duplicate field `iou`"},
      {"fraction count", with("\"pictures\":2", "\"pictures\":3.0"), ""},
      {"negative count", with("\"pictures\":2", "\"pictures\":-1"), ""},
      {"number for bool", with("\"running\":true", "\"running\":1"), ""},
      {"null iou", with("\"iou\":0.5", "\"iou\":null"), ""},
      {"null score", with("\"score\":0.9", "\"score\":null"), ""},
      {"null boxes", with("\"boxes\":[", "\"boxes\":null,\"x\":["), ""},
      {"three counts", with("\"small\":[", "\"small\":[0,"), ""},
      {"two numbers", with("\"curve\":[[", "\"curve\":[[0.5],["), ""},
      {"trailing text", good + " x", ""},
  };
  // The null boxes case moves the old array under an unknown key, which keeps the text valid JSON
  // with null as its one fault. The COCO file fails on `name` because it too has an "images" list,
  // whose entries are read first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(file, c.text);
    const std::string e = error_of(dir.path());
    EXPECT_EQ(e.rfind(damaged + c.message, 0), 0u) << e;
    if (!c.message.empty()) {
      EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e;
    }
  }
  // The format must match exactly: a trailing blank or capitals make it another kind of file,
  // reported as such and not as damaged.
  for (const char* format : {"zorq-detection-evaluation ", "ZORQ-detection-evaluation", "zorq-evaluation"}) {
    test::write_file(file, with("zorq-detection-evaluation", format));
    EXPECT_EQ(error_of(dir.path()), file.string() + " is not a detection evaluation");
  }
}

TEST(DetectionReportRead, PicturePathsStayInsideTheFolder) {
  test::TempDir dir;
  const fs::path folder = dir / "result";
  fs::create_directories(folder / "pictures");
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside" / "secret.jpg", "x");
  fs::create_directory_symlink(dir / "outside", folder / "link");
  // The file needn't exist: only its place is judged. The folder is made canonical because the
  // temporary folder itself may be reached through a link.
  EXPECT_EQ(report_picture_file(folder, "pictures/00007.jpg"), fs::weakly_canonical(folder) / "pictures" / "00007.jpg");
  // "link/secret.jpg" has no dots in it and is caught only once the link is resolved.
  // "./pictures/00000.jpg" would stay inside, yet it is refused for its leading dot.
  for (const char* bad : {"", "/etc/passwd", "../outside/secret.jpg", "pictures/../../outside/secret.jpg",
                          "link/secret.jpg", "./pictures/00000.jpg"})
    EXPECT_FALSE(report_picture_file(folder, bad)) << "[" << bad << "]";
}

// A writer that replaces the report over and over in another process, read meanwhile and
// then killed: every read sees one whole report, and the last whole one survives the kill.
TEST(DetectionReportRead, ReadsWhileAnotherProcessReplacesAndSurvivesKill) {
  test::TempDir dir;
  const Report a = make_report(3000, "A");
  const Report b = make_report(2500, "B");
  // Written before the fork, so the first read finds a report however late the child starts.
  write_detection_report(dir.path(), a);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child loops until it is killed and so doesn't return into the test runner or clean up the
  // folder the parent is reading.
  if (child == 0) {
    for (;;) {
      write_detection_report(dir.path(), b);
      write_detection_report(dir.path(), a);
    }
  }
  size_t seen_b = 0;
  // At least 40 reads, then on until a B has been seen, 300 at most. Stopping earlier could mean
  // that no replacement was ever observed.
  for (int i = 0; i < 300 && (i < 40 || seen_b == 0); ++i) {
    const Report r = read_detection_report(dir.path());
    ASSERT_TRUE(r.truth_from == "A" || r.truth_from == "B");
    // The picture count has to fit the label: an A with 2500 pictures would be a mix of two
    // reports.
    ASSERT_EQ(r.images.size(), r.truth_from == "A" ? 3000u : 2500u);
    seen_b += r.truth_from == "B";
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it has ended, so the last read sees what the kill left behind
  // and not a write still going on.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_GT(seen_b, 0u);
  const Report last = read_detection_report(dir.path());
  EXPECT_EQ(last.images.size(), last.truth_from == "A" ? 3000u : 2500u);
}

}  // namespace
}  // namespace zorq::evaluation
