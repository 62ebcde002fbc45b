// The shared pieces of the detection-logic blocks, and Pass / Fail in real graphs.
#include <gtest/gtest.h>

#include "inspect_line_harness.h"
#include "nodes/logic/logic.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

Detection det(std::optional<std::string> label, float score, uint32_t class_id = 0) {
  Detection d;
  d.x1 = 10;
  d.y1 = 20;
  d.x2 = 30;
  d.y2 = 60;
  if (label) d.label = share_text(*label);
  d.score = score;
  d.class_id = class_id;
  return d;
}

SharedDetections set_of(std::vector<Detection> dets, uint64_t seq, const char* picture = nullptr) {
  auto s = std::make_shared<DetectionSet>();
  s->detections = std::move(dets);
  s->source = share_text("cam");
  s->seq = seq;
  if (picture) s->picture_name = share_text(picture);
  s->width = 640;
  s->height = 480;
  return s;
}

// ---- class lists and anchors ----

TEST(ClassFilter, ParsesAndMatchesByLabelOrClassId) {
  EXPECT_EQ(parse_class_list("Person, , FORKLIFT ,3").names,
            (std::unordered_set<std::string>{"person", "forklift", "3"}));
  EXPECT_TRUE(parse_class_list(" , ,\u3000,").names.empty());
  // Unicode white space trims and Unicode letters lower-case.
  EXPECT_EQ(parse_class_list("\u00a0\u00c4PFEL\u2003,\u0416").names, (std::unordered_set<std::string>{"\u00e4pfel", "\u0436"}));

  struct Case {
    const char* classes;
    std::optional<std::string> label;
    uint32_t class_id;
    bool matches;
  };
  const Case cases[] = {
      {"", "anything", 5, true},
      {" , ", std::nullopt, 5, true},
      {"Forklift", "forklift", 0, true},
      {"Forklift", "FORKLIFT", 0, true},
      {"Forklift", "fork", 0, false},
      {"2", "person", 2, true},
      {"2", "2", 7, true},
      {"0", std::nullopt, 0, true},
      {"00", std::nullopt, 0, false},
      {"person", std::nullopt, 1, false},
      {"\u00e4pfel", "\u00c4PFEL", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(class_filter_matches(parse_class_list(c.classes), det(c.label, 1.f, c.class_id)), c.matches)
        << c.classes << " / " << c.label.value_or("(none)") << " / " << c.class_id;
  }
}

TEST(LogicCommon, AnchorsDerivedSetsAndScaling) {
  const Detection d = det("x", 1.f);
  EXPECT_EQ(anchor_point(parse_anchor("bottom_center"), d), (std::pair<float, float>{20, 60}));
  EXPECT_EQ(anchor_point(parse_anchor("center"), d), (std::pair<float, float>{20, 40}));
  EXPECT_EQ(anchor_point(parse_anchor("Center"), d), (std::pair<float, float>{20, 60}));

  DetectionSet s = *set_of({d}, 9, "p.png");
  s.truth_label = share_text("bad");
  const DetectionSet empty = with_detections(s, {});
  EXPECT_TRUE(empty.detections.empty());
  EXPECT_EQ(empty.seq, 9u);
  EXPECT_EQ(*empty.source, "cam");
  EXPECT_EQ(*empty.picture_name, "p.png");
  EXPECT_EQ(*empty.truth_label, "bad");
  EXPECT_EQ(empty.width, 640u);

  const auto scaled = scaled_detections(s.detections, 0.5f, 2.f);
  EXPECT_EQ((std::array<float, 4>{scaled[0].x1, scaled[0].y1, scaled[0].x2, scaled[0].y2}),
            (std::array<float, 4>{5, 40, 15, 120}));
  EXPECT_EQ(scaled[0].label, s.detections[0].label);  // shared, not copied

  const runtime::PointF a[] = {{0.5f, 0.25f}};
  const runtime::PointF b[] = {{1.f, 1.f}};
  EXPECT_EQ(polygon_to_pixels(a, b, 200, 100),
            (std::vector<std::array<double, 2>>{{100.0, 25.0}, {200.0, 100.0}}));
}

// ---- Pass / Fail ----

TEST(PassFailSpec, RegistryJsonMatchesTheDescriptorTable) {
  const World w;
  const Json want = Json::parse(R"J({"kind":"logic.pass_fail","category":"logic","title":"Pass / Fail",
    "description":"Inspection verdict per frame: fail when a defect is found",
    "inputs":[{"name":"detections","type":"detections","required":true}],
    "outputs":[{"name":"events","type":"event","required":false}],
    "params":[
     {"key":"classes","label":"Classes","type":"text","placeholder":"person, forklift","default":"","help":"Which detections count as defects (comma-separated); empty = all, e.g. every area Anomaly Detection reports"},
     {"key":"min_score","label":"Fail from score","type":"number","min":0.0,"max":1.0,"step":0.05,"default":0.5,"help":"Ignore defects scoring lower. For Anomaly Detection 0.5 is the threshold it learned"},
     {"key":"min_count","label":"Fail from count","type":"integer","min":1,"max":1000,"default":1,"help":"Defects needed for a fail"},
     {"key":"emit","label":"Send an event","type":"select","options":["every_frame","fail_only","on_change"],"default":"every_frame","help":"every_frame: one verdict per part (triggered cameras); on_change: when the verdict flips (continuous video)"}],
    "keywords":["inspection","verdict","ok","ng","reject","yield","quality","defect"]})J");
  EXPECT_EQ(dump_json(kind_json(w.library(), "logic.pass_fail")), dump_json(want));
}

struct PassFailRun {
  std::vector<SharedEvent> events;
  std::vector<std::string> logs;
};

PassFailRun pass_fail(Json params, const std::vector<SharedDetections>& sets,
                      std::shared_ptr<runtime::RunClock> clock = runtime::system_clock()) {
  World w;
  w.feed_node("in").node("pf", "logic.pass_fail", std::move(params)).collect_node("ev");
  w.edge("in", "detections", "pf", "detections").edge("pf", "events", "ev", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = std::move(clock);
  w.start(options);
  for (const auto& s : sets) w.feed("in").send("detections", Packet(s));
  EXPECT_TRUE(w.finish());
  return {w.collected().all<SharedEvent>("ev"), w.events().texts("pf")};
}

TEST(PassFail, VerdictDataByDefectsScoresAndClasses) {
  auto bad = set_of({det("scratch", 0.9f), det("dent", 0.7f), det("scratch", 0.3f), det(std::nullopt, 0.6f, 4),
                     det("dust", 0.95f)},
                    3, "part-0003.png");
  auto truth = std::make_shared<DetectionSet>(*set_of({}, 4));
  truth->truth_label = share_text("good");
  truth->dataset_product = share_text("bolt");
  const PassFailRun r =
      pass_fail({{"classes", "Scratch, dent, 4"}, {"min_score", 0.6}, {"min_count", 3}},
                {bad, set_of({det("scratch", 0.6f)}, 5), truth});
  ASSERT_EQ(r.events.size(), 3u);
  // 0.3 scores below the level and "dust" is not listed; a score equal to the level counts.
  EXPECT_EQ(r.events[0]->kind, "fail");
  EXPECT_EQ(r.events[0]->frame, 3u);
  EXPECT_EQ(*r.events[0]->source, "cam");
  EXPECT_EQ(r.events[0]->node, "pf");
  EXPECT_EQ(dump_json(r.events[0]->data),
            R"({"verdict":"fail","defects":3,"worst_score":0.8999999761581421,"labels":["scratch","dent"],)"
            R"("part":"part-0003.png"})");
  // One defect under a count of 3 passes but is still described.
  EXPECT_EQ(dump_json(r.events[1]->data),
            R"({"verdict":"pass","defects":1,"worst_score":0.6000000238418579,"labels":["scratch"],"part":null})");
  EXPECT_EQ(dump_json(r.events[2]->data),
            R"({"verdict":"pass","defects":0,"worst_score":0.0,"labels":[],"part":null,"truth":"good",)"
            R"("dataset_product":"bolt"})");
  EXPECT_EQ(r.logs.back(), "2 pass \u00b7 1 fail (33.3% rejected)");
}

TEST(PassFail, EmitModes) {
  auto pass = [](uint64_t seq) { return set_of({}, seq); };
  auto fail = [](uint64_t seq) { return set_of({det("x", 1.f)}, seq); };
  const std::vector<SharedDetections> sets = {pass(0), pass(1), fail(2), fail(3), pass(4), pass(5), fail(6)};
  struct Case {
    const char* emit;
    std::vector<uint64_t> frames;
  };
  const Case cases[] = {
      {"every_frame", {0, 1, 2, 3, 4, 5, 6}},
      {"fail_only", {2, 3, 6}},
      {"on_change", {0, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    const PassFailRun r = pass_fail({{"emit", c.emit}}, sets);
    std::vector<uint64_t> frames;
    for (const auto& e : r.events) {
      frames.push_back(e->frame);
      EXPECT_EQ(e->kind, e->data["verdict"]);
    }
    EXPECT_EQ(frames, c.frames) << c.emit;
    EXPECT_EQ(r.logs.back(), "4 pass \u00b7 3 fail (42.9% rejected)") << c.emit;
  }
}

TEST(PassFail, StatusLinesAtMostOnceASecondWithTheLastCountFlushed) {
  const PassFailRun none = pass_fail(Json::object(), {});
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.logs, std::vector<std::string>{"0 pass \u00b7 0 fail (0.0% rejected)"});

  // The run clock stands still: the second set's line waits for idle input or the end.
  auto clock = std::make_shared<runtime::ManualClock>();
  World w;
  w.feed_node("in").node("pf", "logic.pass_fail").collect_node("ev");
  w.edge("in", "detections", "pf", "detections").edge("pf", "events", "ev", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  w.start(options);
  w.feed("in").send("detections", Packet(set_of({}, 0)));
  w.feed("in").send("detections", Packet(set_of({det("x", 1.f)}, 1)));
  ASSERT_TRUE(w.events().wait_for([](const RuntimeEvent& e) {
    auto* l = e.as<RuntimeEvent::Log>();
    return l && l->message == "1 pass \u00b7 1 fail (50.0% rejected)";
  }));
  const auto logs = w.events().texts("pf");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "1 pass \u00b7 0 fail (0.0% rejected)");
  // A second later the next set writes its line at once.
  clock->advance(std::chrono::seconds(1));
  w.feed("in").send("detections", Packet(set_of({}, 2)));
  ASSERT_TRUE(w.events().wait_for([](const RuntimeEvent& e) {
    auto* l = e.as<RuntimeEvent::Log>();
    return l && l->message == "2 pass \u00b7 1 fail (33.3% rejected)";
  }));
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.events().texts("pf").back(), "2 pass \u00b7 1 fail (33.3% rejected)");
}

TEST(PassFail, OtherPacketsAreIgnoredAndParametersAreNotHot) {
  World w;
  w.feed_node("in").node("pf", "logic.pass_fail").collect_node("ev");
  w.edge("in", "detections", "pf", "detections").edge("pf", "events", "ev", "in");
  w.start();
  EXPECT_FALSE(w.set_param("pf", "min_count", 5));  // read once at the build
  w.feed("in").send("detections", Packet(flat_frame(1, 2, 2)));
  w.feed("in").send("detections", Packet(set_of({det("x", 1.f)}, 1)));
  ASSERT_TRUE(w.finish());
  const auto events = w.collected().all<SharedEvent>("ev");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->kind, "fail");
}

}  // namespace
}  // namespace zorq::nodes
