// Collect Dataset in real runs: what it saves, when, with which boxes, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "datasets/collect.h"
#include "datasets/dataset.h"
#include "inspect_line_harness.h"
#include "nodes/output/collect_dataset.h"
#include "one_block.h"
#include "runtime/clock.h"
#include "support/test_util.h"

namespace zorq::nodes::line_test {
namespace {

namespace fs = std::filesystem;

// Switches off the interval and the near-duplicate check, so a test saves each picture unless it
// asks otherwise. The entries of `more` are written last and override these defaults.
Json params(const fs::path& folder, Json more) {
  Json p = {{"folder", folder.string()}, {"interval", 0}, {"skip_similar", 0}};
  for (const auto& [k, v] : more.items()) p[k] = v;
  return p;
}

// A picture whose every pixel is `v`, or a gradient shifted by `v` when `busy`.
Frame scene(uint8_t v, uint64_t seq, uint32_t w = 64, uint32_t h = 48) { return flat_frame(v, w, h, seq); }

// Builds the detection set for frame `seq`. `w` and `h` are the size that the boxes refer to; a
// test passes a size other than the frame's to see the boxes scaled.
SharedDetections dets(uint64_t seq, std::vector<Detection> list, uint32_t w = 64, uint32_t h = 48) {
  auto set = std::make_shared<DetectionSet>();
  set->detections = std::move(list);
  set->source = share_text("cam");
  set->seq = seq;
  set->width = w;
  set->height = h;
  return set;
}

// A null `label` leaves the detection without a name, which lets a test see the class id take its
// place in the saved record.
Detection det(float score, const char* label = "part", uint32_t class_id = 0, float x1 = 2, float y1 = 2, float x2 = 10,
              float y2 = 10) {
  Detection d;
  d.score = score;
  d.label = label ? share_text(label) : nullptr;
  d.class_id = class_id;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x2;
  d.y2 = y2;
  return d;
}

// out.dataset fed by "in" (frames, detections, events), its events recorded by "ev".
struct Collector {
  World w;
  // The optional inputs are wired on request, since an unconnected input is itself a case in
  // Refusals. The run starts in this constructor, so whatever the folder must already hold has to
  // be written before a Collector is made.
  Collector(const Json& p, bool detections, bool trigger, runtime::RunOptions options = runtime::RunOptions::make()) {
    w.feed_node("in").node("b", "out.dataset", p).collect_node("ev");
    w.edge("in", "frames", "b", "frames").edge("b", "events", "ev", "in");
    if (detections) w.edge("in", "detections", "b", "detections");
    if (trigger) w.edge("in", "events", "b", "trigger");
    w.start(options);
  }
  // Sends the frame after its detections and triggers: those are queued before the frame is.
  void frame(Frame f, SharedDetections set = nullptr, std::vector<std::string> triggers = {}) {
    // Each trigger carries the source and number of the frame it precedes. The frame is moved away
    // in the last step, so these fields must be read before that.
    for (const std::string& kind : triggers)
      w.feed("in").send("events", Packet(std::make_shared<const NodeEvent>(NodeEvent::make("t", kind, f.source, f.seq, Json::object()))));
    // A null set sends nothing at all, which differs from sending an empty set of detections.
    if (set) w.feed("in").send("detections", Packet(set));
    w.feed("in").frame(std::move(f));
  }
  // Ends the run and returns its error text, empty when there was none. A test opens the dataset
  // after this call, once the block has stopped writing.
  std::string finish() { return run_error(w); }
};

datasets::Dataset opened(const fs::path& dir) { return datasets::open_dataset(dir); }

TEST(CollectDataset, RealGraphFromTheTestPatternMakesADatasetThatOpens) {
  test::TempDir tmp;
  const fs::path dir = tmp / "ds";
  World w;
  w.node("cam", "source.media", {{"source", "test:160x120"}, {"decode", "cpu"}})
      .node("b", "out.dataset", params(dir, {{"max_images", 4}}))
      .edge("cam", "frames", "b", "frames");
  w.start();
  // Polls the labels on disk, then waits for the message that the dataset is full, and ends the
  // run with stop instead of waiting for the source to run out.
  ASSERT_TRUE(test::eventually([&] { return datasets::read_label_folder(dir).size() >= 4; }));
  ASSERT_TRUE(w.events().wait_for_text("b", "Dataset full: 4 pictures (Stop at = 4); not saving more"));
  w.stop();
  const datasets::Dataset d = opened(dir);
  ASSERT_EQ(d.entries.size(), 4u);
  EXPECT_EQ(d.damaged, 0u);
  // The records name the block as the graph does, and "timer" is the reason given when no mode was
  // chosen.
  for (const datasets::DatasetEntry& e : d.entries) {
    EXPECT_EQ(e.record.width, 160u);
    EXPECT_EQ(e.record.node, "b");
    EXPECT_EQ(e.record.reason, "timer");
    EXPECT_TRUE(fs::is_regular_file(datasets::dataset_picture_path(dir, e.id)));
  }
  const fs::path thumb = dir / ("thumbs/" + d.entries[0].id + ".jpg");
  ASSERT_TRUE(fs::exists(thumb));
  // The thumbnail is deleted to show that asking for its bytes makes it again and writes it back
  // to the same path.
  fs::remove(thumb);
  EXPECT_FALSE(datasets::dataset_thumbnail_bytes(dir, d.entries[0].id).empty());
  EXPECT_TRUE(fs::exists(thumb));
}

TEST(CollectDataset, UncertainModeSavesUnsureFramesWithScaledBoxes) {
  test::TempDir tmp;
  Collector c(params(tmp / "ds", {{"mode", "uncertain"}}), true, false);
  c.frame(scene(10, 1), dets(1, {det(0.1f), det(0.9f)}));  // nothing unsure
  // The boxes refer to 32 by 24 while the frame is 64 by 48, so coordinates double and are
  // rounded: 1.25 becomes 2.5 and then 3, and 10.5 becomes 21. The score 0.4004 is stored as 0.4,
  // and the missing label becomes the class id "3".
  c.frame(scene(20, 2), dets(2, {det(0.1f), det(0.4004f, nullptr, 3, 1.25f, 2, 10.5f, 20), det(0.9f)}, 32, 24));
  EXPECT_EQ(c.finish(), "");
  const datasets::Dataset d = opened(tmp / "ds");
  ASSERT_EQ(d.entries.size(), 1u);
  const auto& r = d.entries[0].record;
  EXPECT_EQ(r.frame, 2u);
  EXPECT_EQ(r.reason, "uncertain");
  ASSERT_EQ(r.boxes.size(), 2u);  // the 0.1 box is left out
  EXPECT_EQ(r.boxes[0], (datasets::LabelBox{"3", 3u, 0.4f, 3, 4, 21, 40}));
  // The 0.9 box is not unsure itself, but it is stored with the picture that the 0.4 box caused to
  // be saved.
  EXPECT_EQ(r.boxes[1].score, 0.9f);
  EXPECT_EQ(r.boxes[1].label, "part");
  const auto events = c.w.collected().all<SharedEvent>("ev");
  // One event for two frames: the frame that was passed over sends none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->kind, "collected");
  // The event's path is the dataset folder joined with the record's own image path. Comparing
  // dumps also fixes the order of the keys.
  EXPECT_EQ(events[0]->data.dump(),
            Json({{"id", d.entries[0].id}, {"path", (tmp / "ds" / r.image).string()}, {"reason", "uncertain"}}).dump());
}

TEST(CollectDataset, NearDuplicatesAreSkipped) {
  struct Case {
    double skip;
    size_t saved;
  };
  // With the check on, 110 and the second 100 are too close to the first picture, so 100 and 200
  // are saved. With 0 the check is off and all four are kept, even the exact repeat.
  for (const Case& k : {Case{0.01, 2}, Case{0.0, 4}}) {
    test::TempDir tmp;
    Collector c(params(tmp / "ds", {{"skip_similar", k.skip}, {"save_boxes", false}}), true, false);
    // This frame comes with a detection, so the empty box list checked below is the work of
    // `save_boxes`. The later frames bring no detections and can still be saved.
    c.frame(scene(100, 1), dets(1, {det(0.5f)}));
    c.frame(scene(110, 2));  // changed by less than 13 grey levels
    c.frame(scene(100, 3));
    c.frame(scene(200, 4));
    EXPECT_EQ(c.finish(), "");
    const datasets::Dataset d = opened(tmp / "ds");
    ASSERT_EQ(d.entries.size(), k.saved) << k.skip;
    EXPECT_TRUE(d.entries[0].record.boxes.empty());
  }
}

TEST(CollectDataset, OnEventTakesTheLatestTriggerForTheNextFrameOnly) {
  test::TempDir tmp;
  Collector c(params(tmp / "ds", {{"mode", "on_event"}}), false, true);
  // Both triggers are queued before frame 2. The later one gives the reason, and the pair is used
  // up by that one picture, so frame 3 is not saved.
  c.frame(scene(60, 2), nullptr, {"first", "second"});
  c.frame(scene(120, 3));
  EXPECT_EQ(c.finish(), "");
  const datasets::Dataset d = opened(tmp / "ds");
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].record.reason, "second");
  EXPECT_EQ(d.entries[0].record.frame, 2u);
}

TEST(CollectDataset, IntervalHoldsBackTriggers) {
  test::TempDir tmp;
  // The interval is a whole day in seconds, so the second trigger falls inside it however slowly
  // the test runs. With the near-duplicate check off, the interval is what holds the picture back.
  Collector c(params(tmp / "ds", {{"mode", "on_event"}, {"interval", 86400}}), false, true);
  c.frame(scene(10, 1), nullptr, {"a"});
  c.frame(scene(90, 2), nullptr, {"b"});
  EXPECT_EQ(c.finish(), "");
  EXPECT_EQ(opened(tmp / "ds").entries.size(), 1u);
}

TEST(CollectDataset, FullDatasetSavesNothing) {
  test::TempDir tmp;
  // The dataset gets its two pictures before the Collector exists, because the block starts at
  // once and counts what is already there.
  datasets::DatasetWriter writer = datasets::open_or_create_dataset(tmp / "ds");
  datasets::add_dataset_picture(writer, scene(1, 1), {}, "x", "r", false, 95);
  datasets::add_dataset_picture(writer, scene(2, 2), {}, "x", "r", false, 95);
  // Stop at includes pictures from earlier runs: two are present and two are allowed, so this run
  // saves none.
  Collector c(params(tmp / "ds", {{"max_images", 2}, {"format", "png"}}), false, false);
  c.frame(scene(50, 3));
  c.frame(scene(150, 4));
  EXPECT_EQ(c.finish(), "");
  EXPECT_EQ(opened(tmp / "ds").entries.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& l : c.w.events().logs("b")) lines.push_back(l.message);
  const std::string folder = display_path(tmp / "ds");
  // The whole log is compared, so the message about the full dataset must appear once although two
  // frames arrive.
  EXPECT_EQ(lines, (std::vector<std::string>{"2 pictures in " + folder + " (0 this run)",
                                             "Dataset full: 2 pictures (Stop at = 2); not saving more"}));
}

TEST(CollectDataset, PngPicturesAndStatusLines) {
  test::TempDir tmp;
  Collector c(params(tmp / "ds", {{"format", "png"}}), false, false);
  c.frame(scene(50, 3));
  EXPECT_EQ(c.finish(), "");
  const datasets::Dataset d = opened(tmp / "ds");
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_TRUE(d.entries[0].record.image.ends_with(".png"));
  const std::string folder = display_path(tmp / "ds");
  const auto logs = c.w.events().logs("b");
  // The first and last lines are fixed by the checks below, and what lies between them is left
  // open. They also cover the wording, "0 pictures" but "1 picture".
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs.front().message, "0 pictures in " + folder + " (0 this run)");
  EXPECT_EQ(logs.back().message, "1 picture in " + folder + " (1 this run)");
}

// A folder sends its pictures faster than the interval: the last status line counts what was
// passed over and says why. The run's clock stands still, so no interval ever passes.
TEST(CollectDataset, StatusSaysWhatWasPassedOverAndWhy) {
  struct Case {
    const char* name;
    Json more;
    bool unsure;  // every frame comes with an unsure detection
    size_t saved;
    std::string tail;
  };
  // Saved and passed-over pictures add up to 18: one saved leaves 17, and two scenes saved leave
  // 16. The hint names the setting that held the pictures back, and the last case, which passes
  // nothing over, has no hint.
  const Case cases[] = {
      {"default interval", {{"interval", 2}}, false, 1,
       " \u00b7 17 passed over: one picture every 2 s; set Interval to 0 to keep every picture"},
      {"half a second", {{"interval", 0.5}}, false, 1,
       " \u00b7 17 passed over: one picture every 0.5 s; set Interval to 0 to keep every picture"},
      {"unsure frames", {{"interval", 2}, {"mode", "uncertain"}}, true, 1,
       " \u00b7 17 passed over: at least 2 s between pictures; set Interval to 0 to keep them"},
      {"near-duplicates", {{"skip_similar", 0.01}}, false, 2,
       " \u00b7 16 passed over as near-duplicates; set Skip near-duplicates to 0 to keep them"},
      {"every picture", Json::object(), false, 18, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    runtime::RunOptions options = runtime::RunOptions::make();
    // Nothing moves this clock forward, so the counts do not depend on how fast the test runs. The
    // first picture is saved and the interval holds back the rest.
    options.clock = std::make_shared<runtime::ManualClock>();
    Collector col(params(tmp / "ds", c.more), c.unsure, false, options);
    // 18 pictures; the near-duplicate case sees two scenes, each sent nine times.
    for (uint64_t i = 0; i < 18; ++i)
      col.frame(scene(c.name == std::string("near-duplicates") ? uint8_t(i < 9 ? 40 : 200) : uint8_t(10 * i), i + 1),
                c.unsure ? dets(i + 1, {det(0.4f)}) : nullptr);
    EXPECT_EQ(col.finish(), "");
    EXPECT_EQ(opened(tmp / "ds").entries.size(), c.saved);
    const auto logs = col.w.events().logs("b");
    ASSERT_FALSE(logs.empty());
    const std::string saved = c.saved == 1 ? "1 picture" : std::to_string(c.saved) + " pictures";
    // The whole line is compared, so an empty tail also proves that no hint was added.
    EXPECT_EQ(logs.back().message,
              saved + " in " + display_path(tmp / "ds") + " (" + std::to_string(c.saved) + " this run)" + c.tail);
  }
}

TEST(CollectDataset, Refusals) {
  struct Case {
    Json more;
    bool detections;
    bool trigger;
    std::string error;
  };
  // Equal limits are refused because they leave no range in between. The last case has the same
  // limits without uncertain mode and must run, so the limits are checked just where they are
  // used.
  const Case cases[] = {
      {{{"mode", "uncertain"}, {"unsure_from", 0.6}, {"unsure_below", 0.6}}, true, false,
       "`Unsure from` (0.6) must be below `Unsure below` (0.6)"},
      {{{"mode", "uncertain"}}, false, false, "mode is uncertain: input `detections` is not connected"},
      {{{"mode", "on_event"}}, false, false, "mode is on_event: input `trigger` is not connected"},
      {{{"unsure_from", 0.6}, {"unsure_below", 0.6}}, false, false, ""},
  };
  for (const Case& k : cases) {
    test::TempDir tmp;
    // The first case connects its detections input, so the error about the limits cannot be hidden
    // by the one about a missing connection.
    Collector c(params(tmp / "ds", k.more), k.detections, k.trigger);
    const std::string err = c.finish();
    // An empty text is found in any string, so the case that expects no error needs an exact
    // comparison.
    if (k.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(k.error), std::string::npos) << k.error << " -> " << err;
    }
  }
  test::TempDir tmp;
  fs::create_directories(tmp / "ds");
  // The folder holds a file but no dataset, and the block must refuse it. The file has to be there
  // before the Collector starts the run.
  test::write_file(tmp / "ds/other.txt", "x");
  Collector c(params(tmp / "ds", Json::object()), false, false);
  EXPECT_NE(c.finish().find("already has files in it and is not an ZORQ dataset"), std::string::npos);
}

TEST(CollectDataset, Signature) {
  const Frame a = scene(100, 1, 640, 480);
  const std::vector<uint8_t> sa = collect_signature(a);
  ASSERT_EQ(sa.size(), COLLECT_SIGNATURE_SIZE);
  EXPECT_EQ(sa[0], 100);  // (77 + 150 + 29) * 100 / 256
  // A cell counts as changed from a difference of 13 grey levels: 112 - 100 = 12 does not count,
  // while 113 in the next check changes each cell.
  EXPECT_EQ(changed_cells(sa, collect_signature(scene(112, 1, 640, 480))), 0u);
  EXPECT_EQ(changed_cells(sa, collect_signature(scene(113, 1, 640, 480))), COLLECT_SIGNATURE_SIZE);
  // Signatures of different lengths are compared over the shorter one: ten zeros against cells of
  // 100 give 10 changes, and the cells beyond them add nothing.
  EXPECT_EQ(changed_cells(sa, std::vector<uint8_t>(10, 0)), 10u);
}

}  // namespace
}  // namespace zorq::nodes::line_test
