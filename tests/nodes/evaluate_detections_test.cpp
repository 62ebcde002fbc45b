// Evaluate Detections in a real run: pairing by picture name, small copies, the report files
// at the end of a run (and an earlier run's kept when none arrived), and the failures the block
// ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "datasets/collect.h"
#include "datasets/labels.h"
#include "evaluation/report_read.h"
#include "evaluation/report.h"
#include "one_block.h"
#include "nodes/logic/evaluate_detections.h"
#include "support/test_util.h"

namespace zorq::nodes::line_test {
namespace {

namespace fs = std::filesystem;

// An empty `picture` leaves picture_name unset, so the block has to fall back on source and `seq`,
// here "cam" and the given number. `w` and `h` are the size the box corners are measured in. The
// default 200x100 is what turns the fractions in Bench's label files into the whole-pixel boxes
// the tests send.
Packet detection_set(const std::string& picture, std::vector<Detection> dets, uint64_t seq = 0,
                     uint32_t w = 200, uint32_t h = 100) {
  auto set = std::make_shared<DetectionSet>();
  set->detections = std::move(dets);
  set->source = share_text("cam");
  set->seq = seq;
  if (!picture.empty()) set->picture_name = share_text(picture);
  set->width = w;
  set->height = h;
  return Packet(SharedDetections(std::move(set)));
}

// Corners are in pixels of the set's own size. A null `label` leaves the field unset, while ""
// sets an empty one; PredictedClassesAndBoxes passes both, so the two must stay distinct here.
Detection box(float x1, float y1, float x2, float y2, float score, uint32_t class_id, const char* label = nullptr) {
  Detection d;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x2;
  d.y2 = y2;
  d.score = score;
  d.class_id = class_id;
  if (label) d.label = share_text(label);
  return d;
}

Frame picture_frame(const std::string& name, uint32_t w = 200, uint32_t h = 100) {
  return flat_frame(120, w, h).with_picture_name(share_text(name));
}

// One temporary folder, one label set and one run. The constructor only writes the labels, and the
// graph is built in start(), so a test can put files in out() before the block sees it. `dir` is
// declared before `w` so that the world is destroyed first, while its folders still exist.
struct Bench {
  test::TempDir dir;
  World w;
  fs::path labels() const { return dir.path() / "yolo"; }
  fs::path out() const { return dir.path() / "result"; }

  // YOLO labels without a class list: the truth names classes "0" and "1".
  Bench() {
    fs::create_directories(labels() / "labels");
    // A YOLO line is the class, then centre x, centre y, width and height as fractions of the
    // picture. At 200x100 this is a centre of (50, 50) and a size of 40x40, so the box (30, 30,
    // 70, 70) matches it exactly.
    test::write_file(labels() / "labels" / "a.txt", "0 0.25 0.5 0.2 0.4\n");
    // The centre is at x = 0.75 * 200 = 150 and the size again 40x40, so the matching box is (130,
    // 30, 170, 70).
    test::write_file(labels() / "labels" / "b.txt", "1 0.75 0.5 0.2 0.4\n");
  }
  void start(Json more = Json::object(), bool frames = true) {
    Json params = {{"labels", labels().string()}, {"folder", out().string()}};
    // Entries of `more` are assigned after the defaults, so a test can replace "labels" or
    // "folder" as well as add a setting.
    for (const auto& [k, v] : more.items()) params[k] = v;
    w.feed_node("in").node("b", "logic.evaluate_detections", params).collect_node("out");
    w.edge("in", "detections", "b", "detections").edge("b", "events", "out", "in");
    // The frames input is optional: without this edge the block has only detections to work on.
    if (frames) w.edge("in", "frames", "b", "frames");
    w.start();
  }
  Feed& feed() { return w.feed("in"); }
};

TEST(EvaluateDetections, ScoresPairedPicturesAndKeepsCopies) {
  Bench t;
  t.start();
  // "a" comes frame first, "b" detections first; "c" has no labels.
  t.feed().frame(picture_frame("a.png", 1280, 640));
  // This box equals the label in a.txt once divided by the set's 200x100. The frame sent for the
  // same picture is 1280x640, so scaling the box by the frame's size instead would lose the match
  // and lower map50.
  t.feed().send("detections", detection_set("a.png", {box(30, 30, 70, 70, 0.9f, 0)}, 0));
  t.feed().send("detections", detection_set("b.png", {box(130, 30, 170, 70, 0.8f, 1, "1")}, 1));
  t.feed().frame(picture_frame("b.png"));
  // With no c.txt this set adds to `unlabelled` and not to `pictures`, and its 0.5 box must not
  // count as a false detection, or map50 would no longer be 1.
  t.feed().send("detections", detection_set("c.png", {box(0, 0, 10, 10, 0.5f, 0)}, 2));
  EXPECT_EQ(run_error(t.w), "");

  const auto report = evaluation::read_detection_report(t.out());
  EXPECT_FALSE(report.running);
  EXPECT_EQ(report.pictures, 2u);
  EXPECT_EQ(report.unlabelled, 1u);
  ASSERT_TRUE(report.map50);
  EXPECT_EQ(*report.map50, 1.f);  // "class 0" and "0" are one class
  ASSERT_EQ(report.images.size(), 2u);
  EXPECT_EQ(report.images[0].picture, "pictures/00000.jpg");
  EXPECT_EQ(report.images[1].picture, "pictures/00001.jpg");
  // Only the start of the first row is compared: class "0" with one labelled and one predicted
  // box. The scores after it are left open.
  EXPECT_TRUE(test::read_file(t.out() / "classes.csv").starts_with("class,labelled,predicted,ap50,ap50_95,precision,recall\n0,1,1,"));
  // Copies are at most 640 on their longer side.
  const std::string jpeg = test::read_file(t.out() / "pictures" / "00000.jpg");
  ASSERT_GT(jpeg.size(), 4u);
  // FF D8 is the marker that starts a JPEG file; the size check above comes first so that there
  // are bytes to compare.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

  const auto events = t.w.collected().all<SharedEvent>("out");
  // Three detection sets went in, but the run sends a single event that sums them up.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->kind, "detection_evaluation");
  EXPECT_EQ(*events[0]->source, "evaluation");
  EXPECT_EQ(events[0]->data["pictures"], 2);
  EXPECT_EQ(events[0]->data["map50"].get<double>(), 1.0);
  // At 0.8 both correct boxes, scored 0.9 and 0.8, are kept. The score was stored as a float, and
  // 0.8f widened to double is not equal to the double 0.8, hence the cast.
  EXPECT_EQ(events[0]->data["best_confidence"].get<double>(), static_cast<double>(0.8f));
}

TEST(EvaluateDetections, RunStartClearsOnlyItsOwnCopies) {
  Bench t;
  const fs::path pics = t.out() / "pictures";
  // A folder that carries a copy's name. The clearing must not take it, nor the file inside it,
  // for a picture copy.
  fs::create_directories(pics / "00004.jpg");
  test::write_file(pics / "00004.jpg" / "inner.txt", "x");
  test::write_file(pics / "00003.jpg", "old");
  test::write_file(pics / "keep.jpg", "mine");
  // Four digits are one too few for a copy's name, so this counts as someone else's file, as
  // keep.jpg does.
  test::write_file(pics / "1234.jpg", "mine");
  test::write_file(t.dir.path() / "precious.jpg", "outside");
  // The link has a valid copy name but leads out of the folder, so the test checks both the link
  // and its target afterwards.
  fs::create_symlink(t.dir.path() / "precious.jpg", pics / "00005.jpg");
  // An old final report with pictures of its own.
  evaluation::Report old;
  old.pictures = 9;
  evaluation::write_detection_report(t.out(), old);

  t.start();
  // No frame is sent, so this run saves no pictures of its own, and 00003.jpg can only have gone
  // by the clearing.
  t.feed().send("detections", detection_set("a.png", {box(30, 30, 70, 70, 0.9f, 0)}));
  EXPECT_EQ(run_error(t.w), "");
  EXPECT_FALSE(fs::exists(pics / "00003.jpg"));
  EXPECT_EQ(test::read_file(pics / "keep.jpg"), "mine");
  EXPECT_EQ(test::read_file(pics / "1234.jpg"), "mine");
  EXPECT_TRUE(fs::exists(pics / "00004.jpg" / "inner.txt"));
  EXPECT_TRUE(fs::is_symlink(pics / "00005.jpg"));
  EXPECT_EQ(test::read_file(t.dir.path() / "precious.jpg"), "outside");
}

// A run that ends before any detection set arrived keeps the last run's report as it was, and
// so never leaves one behind that says it is still running.
TEST(EvaluateDetections, ARunWithoutDetectionsKeepsTheEarlierReport) {
  // The three ways a run can end before the block has received a detection set. In each of them
  // both report files must stay exactly as they were.
  enum class End { NothingArrives, EarlyStop, SourceFails };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"nothing arrives", End::NothingArrives}, {"an early stop", End::EarlyStop}, {"the source fails", End::SourceFails}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    evaluation::Report old;
    old.pictures = 9;
    old.images.push_back({});
    old.images.back().name = "a.png";
    old.images.back().picture = "pictures/00000.jpg";
    evaluation::write_detection_report(t.out(), old);
    // The files are kept as raw text, so a rewrite that changes even the formatting would show up
    // below.
    const std::string report = test::read_file(t.out() / "detections.json");
    const std::string classes = test::read_file(t.out() / "classes.csv");

    std::string error;
    if (c.end == End::SourceFails) {
      // A folder source that cannot start feeds the frames: its failure stops the run.
      t.w.feed_node("in")
          .node("src", "source.folder", {{"folder", (t.dir.path() / "missing").string()}})
          .node("b", "logic.evaluate_detections", {{"labels", t.labels().string()}, {"folder", t.out().string()}});
      // Detections come from a feed that sends nothing and frames from the failing source, so the
      // evaluation block is cut short by another block's error.
      t.w.edge("in", "detections", "b", "detections").edge("src", "frames", "b", "frames");
      t.w.start();
      error = run_error(t.w);
      // The prefix names the failing block: the run reports the source's error and not the missing
      // detections.
      EXPECT_TRUE(error.starts_with("src: ")) << error;
    } else {
      t.start({}, false);
      if (c.end == End::EarlyStop) {
        ASSERT_TRUE(t.w.wait_idle(0));
        t.w.stop();
      }
      error = run_error(t.w);
      // A stop before anything arrived ends with the same message as an input that closed empty.
      EXPECT_EQ(error, "b: no detections arrived; connect Detect's detections");
    }
    EXPECT_EQ(test::read_file(t.out() / "detections.json"), report);
    EXPECT_EQ(test::read_file(t.out() / "classes.csv"), classes);
    EXPECT_FALSE(evaluation::read_detection_report(t.out()).running);
  }
}

TEST(EvaluateDetections, PicturesOffStillDrainsFrames) {
  Bench t;
  t.start({{"pictures", false}});
  for (int i = 0; i < 40; ++i) t.feed().frame(picture_frame("a.png"));  // far more than a queue holds
  t.feed().send("detections", detection_set("a.png", {box(30, 30, 70, 70, 0.9f, 0)}));
  EXPECT_EQ(run_error(t.w), "");
  const auto report = evaluation::read_detection_report(t.out());
  ASSERT_EQ(report.images.size(), 1u);
  EXPECT_FALSE(report.images[0].picture);
  // fs::is_empty throws for a path that does not exist, so this also requires that the pictures
  // folder was made.
  EXPECT_TRUE(fs::is_empty(t.out() / "pictures"));
}

TEST(EvaluateDetections, Failures) {
  {
    Bench t;
    // A path of spaces only counts as no choice at all and gives the prompt to choose labels, not
    // an error about a missing folder.
    t.start({{"labels", "   "}});
    EXPECT_EQ(run_error(t.w),
              "b: choose the labels to compare with: a YOLO dataset folder, a COCO .json file or an ZORQ dataset");
  }
  {
    Bench t;
    t.start();
    EXPECT_EQ(run_error(t.w), "b: no detections arrived; connect Detect's detections");
  }
  {
    Bench t;
    t.start();
    // With no picture name the set is known as "cam#17", which no label file is called. If no
    // picture at all pairs, the run fails, yet a readable report without images is still written.
    t.feed().send("detections", detection_set("", {box(0, 0, 10, 10, 0.5f, 0)}, 17));
    EXPECT_EQ(run_error(t.w), "b: the picture has no labels: pictures pair with labels by file name (YOLO labels in " +
                                  (t.labels() / "labels").string() + ")");
    EXPECT_EQ(evaluation::read_detection_report(t.out()).images.size(), 0u);
  }
  {
    Bench t;
    fs::create_directories(t.out());
    fs::create_directories(t.dir.path() / "elsewhere");
    test::write_file(t.dir.path() / "elsewhere" / "00000.jpg", "keep");
    // The pictures folder itself is a link, and its target holds a file with a copy's name.
    // Clearing or saving through the link would destroy that file, so the run has to refuse.
    fs::create_directory_symlink(t.dir.path() / "elsewhere", t.out() / "pictures");
    t.start();
    EXPECT_NE(run_error(t.w).find("is a link"), std::string::npos);
    EXPECT_EQ(test::read_file(t.dir.path() / "elsewhere" / "00000.jpg"), "keep");
  }
}

// A dataset keeps each picture's original name and saves the picture under a name of its own:
// an Image Folder on the dataset's "images" pairs with its labels by the saved names.
TEST(EvaluateDetections, ADatasetsOwnPicturesPairWithItsLabels) {
  test::TempDir dir;
  const fs::path ds = dir.path() / "parts";
  datasets::DatasetWriter writer = datasets::open_or_create_dataset(ds);
  struct Shot {
    const char* original;
    uint32_t x;
    bool reviewed;
  };
  // The fourth picture is saved with labels but not marked as reviewed. It is the one counted as
  // unlabelled below, which leaves three scored pictures.
  const Shot shots[] = {{"part-1.png", 8, true}, {"part-2.png", 30, true}, {"part-3.png", 50, true}, {"part-4.png", 20, false}};
  for (const Shot& s : shots) {
    std::vector<uint8_t> grey(64 * 48, 20);
    for (uint32_t y = 10; y < 26; ++y)
      for (uint32_t x = s.x; x < s.x + 12; ++x) grey[y * 64 + x] = 220;
    const Frame frame = gray_frame(grey, 64, 48).with_picture_name(share_text(s.original));
    const auto entry = datasets::add_dataset_picture(writer, frame, {}, "collect", "test", true, 90);
    ASSERT_EQ(entry.record.name, s.original);
    // The saved name must differ from the original one; otherwise the run could pair by the
    // original names and this test would not notice.
    ASSERT_NE(fs::path(entry.record.image).stem().string(), fs::path(s.original).stem().string());
    // The far corner is exclusive: pixels s.x to s.x + 11 and rows 10 to 25 are bright, so the box
    // ends at s.x + 12 and 26.
    const datasets::LabelBox part{"part", std::nullopt, std::nullopt, float(s.x), 10.f, float(s.x + 12), 26.f};
    datasets::save_picture_labels(ds, entry.id, {part}, std::nullopt, s.reviewed);
  }

  World w;
  const fs::path out = dir.path() / "evaluation";
  // The source feeds the block twice: directly as frames, and through threshold and blobs as
  // detections. The 220 patch on a background of 20 is split cleanly at 128, and its 12 * 16 = 192
  // pixels are well above min_area.
  w.node("cam", "source.folder", {{"folder", (ds / "images").string()}})
      .node("thr", "transform.threshold", {{"level", 128}})
      .node("blobs", "measure.blobs", {{"min_area", 10}, {"label", "part"}})
      .node("eval", "logic.evaluate_detections", {{"labels", ds.string()}, {"folder", out.string()}});
  w.edge("cam", "frames", "thr", "frames")
      .edge("thr", "frames", "blobs", "mask")
      .edge("blobs", "detections", "eval", "detections")
      .edge("cam", "frames", "eval", "frames");
  w.start();
  EXPECT_EQ(run_error(w), "");

  const auto report = evaluation::read_detection_report(out);
  EXPECT_EQ(report.pictures, 3u);
  EXPECT_EQ(report.unlabelled, 1u);
  ASSERT_TRUE(report.map50);
  EXPECT_EQ(*report.map50, 1.f);
}

TEST(EvaluateDetections, PredictedClassesAndBoxes) {
  evaluation::DetectionTruth truth;
  truth.classes = {"dent", "7"};
  DetectionSet set;
  set.width = 0;
  set.height = 0;
  set.detections = {box(1, 2, 3, 4, 0.5f, 7, "7"), box(0, 0, 1, 1, 0.5f, 7), box(0, 0, 1, 1, 0.5f, 3, ""),
                    box(0, 0, 1, 1, 0.5f, 3, "dent")};
  const auto p = detections_to_predicted(set, truth);
  ASSERT_EQ(p.size(), 4u);
  // Where the class name comes from: a label that is not empty wins, even over the id ("dent" with
  // id 3). Without one, the id is used if the truth has a class of that number ("7"), and
  // otherwise the name becomes "class 3".
  EXPECT_EQ(p[0].class_name, "7");
  EXPECT_EQ(p[1].class_name, "7");
  EXPECT_EQ(p[2].class_name, "class 3");
  EXPECT_EQ(p[3].class_name, "dent");
  EXPECT_EQ(p[0].rect.x2, 3.f);  // a size of 0 divides by 1
  // A missing picture name is replaced by the source and the sequence number, joined by '#'.
  EXPECT_EQ(evaluation_picture_name(nullptr, share_text("cam1"), 17), "cam1#17");
  // Five or six digits followed by exactly ".jpg" make a copy's name. This check decides what may
  // be deleted at the start of a run, so loosening it would put users' files at risk.
  for (const auto& [name, own] : std::vector<std::pair<std::string, bool>>{
           {"00000.jpg", true}, {"123456.jpg", true}, {"1234.jpg", false}, {"0000a.jpg", false}, {"00000.jpeg", false}})
    EXPECT_EQ(is_copy_file_name(name), own) << name;
}

}  // namespace
}  // namespace zorq::nodes::line_test
