// Logic blocks joined in real graphs: a counting line from a stand-in detector to a CSV
// file, and Merge of two sources.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/util.h"
#include "detection_scripts.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace logic_test;
using test::TempDir;

// Stands in for Detect: for each frame, the detections scripted for its frame number.
using Script = std::map<uint64_t, std::vector<Detection>>;

class ScriptedDetect final : public runtime::Node {
 public:
  explicit ScriptedDetect(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  void run(runtime::NodeContext& ctx) override {
    const auto in = ctx.input("frames");
    while (auto p = in->recv()) {
      const auto* f = std::get_if<Frame>(&*p);
      if (!f) continue;
      const auto it = script_->find(f->seq);
      ctx.send_detections(*f, it == script_->end() ? std::vector<Detection>{} : it->second);
    }
  }

 private:
  std::shared_ptr<const Script> script_;
};

runtime::NodeKind scripted_detect_kind(std::shared_ptr<const Script> script) {
  return runtime::NodeKind::make(NodeSpec::make("test.detect", NodeCategory::Ai, "Scripted detections", "")
                                     .input(PortSpec::required("frames", PortKind::Frame))
                                     .output(PortSpec::optional("detections", PortKind::Detections)),
                                 [script](runtime::BuildContext&) { return std::make_unique<ScriptedDetect>(script); });
}

// A person box 40 px wide on a 640 x 480 frame whose bottom centre is at x (fraction).
Detection walker(float x, float y2, const char* label = "person", float score = 0.9f) {
  return det({x * 640 - 20, y2 - 100, x * 640 + 20, y2}, label, score);
}

TEST(LogicGraph, DetectionsToTracksToLineCountsToCsv) {
  // Person A walks left to right; person B from frame 3 right to left, lower down; a car
  // and a faint ghost also cross but are filtered out.
  auto script = std::make_shared<Script>();
  for (uint64_t f = 0; f < 20; ++f) {
    auto& dets = (*script)[f];
    const float step = 0.02f * float(f);
    dets.push_back(walker(0.30f + step, 200));
    if (f >= 3) dets.push_back(walker(0.70f - 0.03f * float(f - 3), 420));
    dets.push_back(walker(0.20f + step * 2, 300, "car"));
    dets.push_back(walker(0.80f - step * 2, 100, "person", 0.2f));
  }
  TempDir dir;
  const auto csv = dir / "counts.csv";
  World w;
  w.add_kind(scripted_detect_kind(script));
  w.feed_node("cam")
      .node("detect", "test.detect")
      .node("filter", "logic.filter", {{"classes", "person"}, {"min_score", 0.5}})
      .node("tracker", "logic.tracker")
      .node("line", "logic.line")
      .node("counter", "logic.counter", {{"mode", "unique"}})
      .node("log", "out.csv", {{"path", csv.string()}})
      .collect_node("paths");
  w.edge("cam", "frames", "detect", "frames")
      .edge("detect", "detections", "filter", "detections")
      .edge("filter", "detections", "tracker", "detections")
      .edge("tracker", "detections", "line", "detections")
      .edge("cam", "frames", "line", "frames")
      .edge("line", "detections", "counter", "detections")
      .edge("line", "events", "log", "in")
      .edge("counter", "events", "log", "in")
      .edge("line", "paths", "paths", "in");
  w.start();
  for (uint64_t f = 0; f < 20; ++f) w.feed("cam").frame(flat_frame(30, 640, 480, f));
  ASSERT_EQ(run_error(w), "");

  // Every frame gets its picture, in order.
  const auto pictures = w.collected().all<Frame>("paths");
  ASSERT_EQ(pictures.size(), 20u);
  for (uint64_t f = 0; f < 20; ++f) EXPECT_EQ(pictures[f].seq, f);

  const std::string text = test::read_file(csv);
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    rows.push_back(parse_csv_line(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][0], "timestamp_ms");
  std::vector<Json> crossings;
  std::vector<Json> counts;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 13u);
    EXPECT_EQ(rows[i][4], "event");
    (rows[i][5] == "line_cross" ? crossings : counts).push_back(Json::parse(rows[i][12]));
    EXPECT_EQ(rows[i][1], rows[i][5] == "line_cross" ? "line" : "counter");
  }
  // A crosses left to right (B to A), B right to left, each once, with their own ids.
  ASSERT_EQ(crossings.size(), 2u) << text;
  std::map<std::string, uint64_t> by_direction;
  for (const Json& c : crossings) by_direction[c["direction"].get<std::string>()] = c["track_id"].get<uint64_t>();
  ASSERT_EQ(by_direction.size(), 2u) << text;
  EXPECT_EQ(by_direction["b_to_a"], 1u);
  EXPECT_EQ(by_direction["a_to_b"], 2u);
  // One person, then two: the car and the ghost never count.
  ASSERT_EQ(counts.size(), 2u) << text;
  EXPECT_EQ(dump_json(counts[0]), R"({"counts":{"person":1},"total":1,"mode":"unique"})");
  EXPECT_EQ(dump_json(counts[1]), R"({"counts":{"person":2},"total":2,"mode":"unique"})");
}

struct MergeRun {
  World w;
  explicit MergeRun(bool with_b, bool with_out = true) {
    w.feed_node("a").node("m", "logic.merge");
    w.edge("a", "frames", "m", "a").edge("a", "events", "m", "a");
    if (with_b) w.feed_node("b").edge("b", "frames", "m", "b").edge("b", "events", "m", "b");
    if (with_out) w.collect_node("out").edge("m", "out", "out", "in");
    w.start();
  }
};

SharedEvent event(uint64_t frame, const char* source) {
  return std::make_shared<const NodeEvent>(NodeEvent::make("x", "e", share_text(source), frame, Json::object()));
}

TEST(Merge, TwoSourcesComeOutUnchangedInTheirOwnOrder) {
  MergeRun r(true);
  std::vector<Frame> frames;
  std::vector<SharedEvent> events;
  for (uint64_t i = 0; i < 6; ++i) {
    frames.push_back(flat_frame(uint8_t(i), 4, 4, i));
    events.push_back(event(i, "cam2"));
    r.w.feed("a").frame(frames.back());
    r.w.feed("b").send("events", Packet(events.back()));
  }
  // With a ended, b still goes through: the block ends only when both have.
  r.w.feed("a").close();
  ASSERT_TRUE(r.w.collected().wait_count("out", 12));
  const auto late = event(6, "cam2");
  r.w.feed("b").send("events", Packet(late));
  ASSERT_TRUE(r.w.collected().wait_count("out", 13));
  EXPECT_EQ(run_error(r.w), "");

  std::vector<Frame> got_frames = r.w.collected().all<Frame>("out");
  std::vector<SharedEvent> got_events = r.w.collected().all<SharedEvent>("out");
  ASSERT_EQ(got_frames.size(), 6u);
  ASSERT_EQ(got_events.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got_frames[i].seq, i);
    EXPECT_EQ(got_frames[i].pixels, frames[i].pixels);  // shared, not copied
    EXPECT_EQ(got_events[i].get(), events[i].get());
  }
  EXPECT_EQ(got_events[6].get(), late.get());
}

TEST(Merge, OnlyAConnectedAndNobodyListening) {
  {
    MergeRun r(false);
    for (uint64_t i = 0; i < 5; ++i) r.w.feed("a").frame(flat_frame(1, 2, 2, i));
    EXPECT_EQ(run_error(r.w), "");
    const auto got = r.w.collected().all<Frame>("out");
    ASSERT_EQ(got.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].seq, i);
  }
  {
    // Far more packets than an input queue holds: they are taken and dropped.
    MergeRun r(true, false);
    for (uint64_t i = 0; i < 50; ++i) {
      r.w.feed("a").frame(flat_frame(1, 2, 2, i));
      r.w.feed("b").send("events", Packet(event(i, "cam2")));
    }
    EXPECT_EQ(run_error(r.w), "");
  }
}

}  // namespace
}  // namespace zorq::nodes
