// Line Crossing: counting over scripted tracks, bounded memory over long runs, the paths
// picture, and the block in real runs.
#include <gtest/gtest.h>

#include "detection_scripts.h"
#include "nodes/logic/line_crossing.h"

namespace zorq::nodes {
namespace {

using namespace logic_test;

// A box on a 100 x 100 frame whose bottom centre is (x, y) in fractions.
Detection at(uint64_t track, float x, float y = 0.5f, const char* label = "person") {
  // The y given is the bottom edge of a 10 x 10 box, because the counter judges a track by its
  // bottom centre. A NaN x passes straight into the box, which one case below uses.
  return det({x * 100 - 5, y * 100 - 10, x * 100 + 5, y * 100}, label, 1.f, 0, track);
}

// The default line is vertical at x = 0.5 over the full height. With the 0.02 margin, positions
// between about 0.48 and 0.52 fall in the dead zone.
LineSettings settings(const char* line = "0.5,0; 0.5,1", float margin = 0.02f, const char* direction = "both") {
  LineSettings s;
  std::tie(s.p1, s.p2) = parse_line(line);
  s.margin = margin;
  s.direction = direction;
  return s;
}

TEST(LineCrossing, CountsOverScriptedTracks) {
  struct Step {
    uint64_t track;
    float x, y;
  };
  struct Case {
    const char* name;
    LineSettings settings;
    std::vector<Step> steps;
    // Per counted crossing: the step that counted it, its direction and counted_before.
    std::vector<std::tuple<size_t, std::string, uint64_t>> counted;
  };
  // A crossing is judged against the last side remembered, not the last position: 0.40, 0.49,
  // 0.51, 0.60 counts once, at the final step. Beside the short segment, the move at y = 0.8 only
  // updates the side. The return to (0.4, 0.3) counts because it lands within the segment's
  // height, though the straight step meets x = 0.5 at y = 0.55. A crossing in the unwanted
  // direction does not raise counted_before, and a NaN position leaves no side, so the next
  // position is the track's first.
  const Case cases[] = {
      {"left to right is b to a", settings(), {{1, 0.40f, 0.5f}, {1, 0.60f, 0.5f}}, {{1, "b_to_a", 0}}},
      {"right to left is a to b", settings(), {{1, 0.60f, 0.5f}, {1, 0.40f, 0.5f}}, {{1, "a_to_b", 0}}},
      {"the dead zone changes nothing", settings(),
       {{1, 0.40f, 0.5f}, {1, 0.49f, 0.5f}, {1, 0.51f, 0.5f}, {1, 0.60f, 0.5f}}, {{3, "b_to_a", 0}}},
      {"jitter on the line never counts", settings(),
       {{1, 0.495f, 0.5f}, {1, 0.515f, 0.5f}, {1, 0.495f, 0.5f}, {1, 0.515f, 0.5f}}, {}},
      {"beside the segment changes side without counting", settings("0.5,0.2; 0.5,0.4"),
       {{1, 0.4f, 0.8f}, {1, 0.6f, 0.8f}, {1, 0.4f, 0.3f}}, {{2, "a_to_b", 0}}},
      {"the other direction is remembered, not counted", settings("0.5,0; 0.5,1", 0.02f, "a_to_b"),
       {{1, 0.4f, 0.5f}, {1, 0.6f, 0.5f}, {1, 0.4f, 0.5f}}, {{2, "a_to_b", 0}}},
      {"a track crossing three times", settings(),
       {{1, 0.4f, 0.5f}, {1, 0.6f, 0.5f}, {1, 0.4f, 0.5f}, {1, 0.6f, 0.5f}},
       {{1, "b_to_a", 0}, {2, "a_to_b", 1}, {3, "b_to_a", 2}}},
      {"tracks are apart", settings(),
       {{1, 0.4f, 0.5f}, {2, 0.6f, 0.5f}, {2, 0.4f, 0.5f}, {1, 0.6f, 0.5f}}, {{2, "a_to_b", 0}, {3, "b_to_a", 0}}},
      {"a box without a position has no side", settings(), {{1, std::nanf(""), 0.5f}, {1, 0.6f, 0.5f}}, {}},
      {"a zero margin counts any change of side", settings("0.5,0; 0.5,1", 0.f),
       {{1, 0.499f, 0.5f}, {1, 0.501f, 0.5f}}, {{1, "b_to_a", 0}}},
  };
  for (const Case& c : cases) {
    // Sides and totals build up inside a counter, so each case needs its own; the steps of a case
    // must share one.
    LineCounter counter(c.settings);
    std::vector<std::tuple<size_t, std::string, uint64_t>> got;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      for (const auto& k : counter.update(*set_of({at(c.steps[i].track, c.steps[i].x, c.steps[i].y)}, i)))
        got.emplace_back(i, k.data["direction"].get<std::string>(), k.data["counted_before"].get<uint64_t>());
    }
    EXPECT_EQ(got, c.counted) << c.name;
  }
}

TEST(LineCrossing, EventDataAndStatusLines) {
  LineCounter counter(settings());
  std::vector<LineCounter::Counted> all;
  // The first position only sets the side, so four positions give three crossings. The car in each
  // set has its own id and never moves, so it adds nothing.
  const float xs[] = {0.4f, 0.6f, 0.4f, 0.6f};
  for (uint64_t i = 0; i < 4; ++i)
    for (auto& k : counter.update(*set_of({at(12, xs[i]), det({0, 0, 1, 1}, "car", 1.f, 0, 99)}, i))) all.push_back(std::move(k));
  ASSERT_EQ(all.size(), 3u);
  // At the second crossing count is the total over both directions, 1 + 1 = 2, while
  // counted_before covers this track's earlier crossings alone. Comparing text also fixes the
  // order of the keys.
  EXPECT_EQ(dump_json(all[1].data),
            R"({"track_id":12,"label":"person","direction":"a_to_b","total_a_to_b":1,"total_b_to_a":1,"count":2,)"
            R"("counted_before":1})");
  // The three lines cover the three wordings: no suffix on a first crossing, "1 time" and then "2
  // times".
  EXPECT_EQ(all[0].status, "1 counted \u00b7 last: track #12");
  EXPECT_EQ(all[1].status, "2 counted \u00b7 last: track #12 (counted 1 time before)");
  EXPECT_EQ(all[2].status, "3 counted \u00b7 last: track #12 (counted 2 times before)");
}

// The class filter comes before the check for track ids. A car without an id is skipped quietly,
// whereas a listed person without one stops the update with an error.
TEST(LineCrossing, UnlistedClassesNeedNoIdsListedOnesDo) {
  LineSettings s = settings();
  s.filter = parse_class_list("person");
  LineCounter counter(std::move(s));
  EXPECT_TRUE(counter.update(*set_of({det({0, 0, 10, 10}, "car")}, 0)).empty());
  try {
    counter.update(*set_of({det({0, 0, 10, 10}, "person")}, 1));
    // Without this line the test would pass when update() throws nothing.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "detections have no track ids: put a Tracker node before Line Crossing");
  }
}

TEST(LineCrossing, BadLinesFailTheBuild) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"0.5,0; 0.5,1; 0.2,0.2", "line: exactly 2 points are needed"},
      {"0.3,0.3; 0.3,0.3", "line: the two points are the same"},
      {"0.5,0", "line: need at least 2 points, got 1"},
  };
  for (const Case& c : cases) {
    // The run gets no sets, so the error can only come from building the block with this line.
    LogicRun r("logic.line", {{"line", c.line}}, {}, {"events"});
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(LineCrossing, PathsGoAfterSixtyFramesButSidesStay) {
  LineCounter counter(settings());
  // Path age is measured in sequence numbers: 70 - 10 = 60 is still kept, 71 - 10 = 61 is dropped.
  // The set at 71 is empty, which shows that old paths go even when no track is updated.
  counter.update(*set_of({at(1, 0.4f)}, 10));
  counter.update(*set_of({at(2, 0.4f)}, 70));
  EXPECT_EQ(counter.paths().count(1), 1u);  // exactly 60 back
  counter.update(*set_of({}, 71));
  EXPECT_EQ(counter.paths().count(1), 0u);
  EXPECT_EQ(counter.paths().count(2), 1u);
  // Back on the other side: its side was kept.
  EXPECT_EQ(counter.update(*set_of({at(1, 0.6f)}, 200)).size(), 1u);
}

// Long runs: remembered sides of tracks the tracker can no longer bring back are dropped and
// only the latest crossings are drawn, so memory and drawing cost stay flat.
TEST(LineCrossing, MemoryStaysBoundedOverLongRuns) {
  LineCounter counter(settings());
  // A track gone for as long as the tracker may keep it still counts when it comes back.
  counter.update(*set_of({at(1, 0.4f)}, 0));
  // Track 1 is last seen at 0 and returns at kSideSets, the longest gap this test requires its
  // side to survive. The empty sets between give the counter every chance to drop it too early.
  for (uint64_t seq = 1; seq <= LineCounter::kSideSets - 1; ++seq) counter.update(*set_of({}, seq));
  EXPECT_EQ(counter.update(*set_of({at(1, 0.6f)}, LineCounter::kSideSets)).size(), 1u);

  // Then 10 fresh tracks every 10 sets, each crossing once, for 20000 sets.
  uint64_t seq = LineCounter::kSideSets + 1;
  size_t most_sides = 0;
  // Each group uses ten new ids, starting at 100 to stay clear of track 1, and holds them left of
  // the line for five sets and right for five. That makes 2000 * 10 = 20000 crossings, plus the
  // one by track 1 above.
  for (uint64_t group = 0; group < 2000; ++group) {
    for (uint64_t step = 0; step < 10; ++step, ++seq) {
      std::vector<Detection> dets;
      for (uint64_t k = 0; k < 10; ++k) dets.push_back(at(100 + group * 10 + k, step < 5 ? 0.4f : 0.6f, 0.05f + 0.09f * float(k)));
      counter.update(*set_of(std::move(dets), seq));
    }
    most_sides = std::max(most_sides, counter.remembered_sides());
  }
  EXPECT_EQ(counter.total(), 20001u);
  // New tracks arrive at an average of one per set, so about kSideSets + kSidePruneEvery sides can
  // be waiting between two prunings. The factor of two leaves slack for arriving in tens.
  EXPECT_LE(most_sides, 2 * (LineCounter::kSideSets + LineCounter::kSidePruneEvery));
  // Paths reach 60 sets back, which takes in groups last seen 0, 10 and so on up to 60 sets ago:
  // seven groups, or 70 tracks, under the limit of 80.
  EXPECT_LE(counter.paths().size(), 80u);
  EXPECT_EQ(counter.drawn_crossings().size(), LineCounter::kDrawnCrossings);
  EXPECT_EQ(counter.drawn_crossings().back().count, 20001u);
  // The count per track goes with its side, while total() keeps the crossing. A track that came
  // back after this would start again from zero.
  EXPECT_EQ(counter.crossings_of(1), 0u);  // long gone
}

// A track counted twice keeps its red labels after its side is dropped.
TEST(LineCrossing, DroppedTracksKeepTheColourOfTheirLabels) {
  LineCounter counter(settings());
  const float xs[] = {0.4f, 0.6f, 0.4f};
  for (uint64_t i = 0; i < 3; ++i) counter.update(*set_of({at(1, xs[i], 0.8f)}, i));
  // Passing the age limit is not enough, as pruning happens only at intervals. The additional
  // kSidePruneEvery sets make sure one pruning falls after track 1 has become too old.
  for (uint64_t i = 3; i < 3 + LineCounter::kSideSets + LineCounter::kSidePruneEvery; ++i) counter.update(*set_of({}, i));
  EXPECT_EQ(counter.remembered_sides(), 0u);
  ASSERT_EQ(counter.drawn_crossings().size(), 2u);
  // With the side gone and no detections passed in, the label colour can only come from what was
  // stored with the drawn crossings.
  const auto px = pixels_of(counter.draw(rgb_frame(std::vector<Rgb>(200 * 100, Rgb{0, 0, 0}), 200, 100), nullptr));
  EXPECT_GT(std::count(px.begin(), px.end(), Rgb{255, 70, 70}), 0);
  EXPECT_EQ(std::count(px.begin(), px.end(), Rgb{60, 230, 110}), 0);
}

TEST(LineCrossing, PathsPicture) {
  LineCounter counter(settings());
  // Track 1 walks along y = 0.8 from x 0.2 to 0.4 and crosses to 0.6 twice.
  counter.update(*set_of({at(1, 0.2f, 0.8f)}, 0));
  // The move from 0.3 to 0.6 is the first crossing and the move back to 0.3 the second, so the
  // track ends with two.
  counter.update(*set_of({at(1, 0.3f, 0.8f)}, 1));
  counter.update(*set_of({at(1, 0.6f, 0.8f)}, 2));
  counter.update(*set_of({at(1, 0.3f, 0.8f)}, 3));
  // The picture is 200 x 100 although the sets were made for 100 x 100, so positions must be
  // scaled as fractions. The line lands on column 100, and the path from 0.2 to 0.3 at y = 0.8 on
  // row 80, columns 40 to 60, where (45, 80) is checked.
  const Frame frame = rgb_frame(std::vector<Rgb>(200 * 100, Rgb{0, 0, 0}), 200, 100, 3);
  const Frame out = counter.draw(frame, set_of({at(1, 0.3f, 0.8f)}, 3).get());
  ASSERT_EQ(out.width, 200u);
  ASSERT_EQ(out.height, 100u);
  EXPECT_EQ(out.seq, 3u);
  const auto px = pixels_of(out);
  auto pixel = [&](uint32_t x, uint32_t y) { return px[size_t(y) * 200 + x]; };
  EXPECT_EQ(pixel(100, 30), (Rgb{255, 220, 0}));  // the line
  EXPECT_EQ(pixel(45, 80), (Rgb{60, 240, 112}));  // the path in track 1's colour
  // Two crossings of one track: their labels are red; the total in yellow at the top left.
  auto count = [&](Rgb c, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) n += pixel(x, y) == c;
    return n;
  };
  // Labels are looked for in the lower half, near the crossings at y = 0.8, and the colour of
  // tracks counted once must be absent everywhere. The total shares the line's yellow, so its
  // search stays in the top left corner, well away from column 100.
  EXPECT_GT(count({255, 70, 70}, 0, 50, 200, 100), 0u);
  EXPECT_EQ(count({60, 230, 110}, 0, 0, 200, 100), 0u);
  EXPECT_GT(count({255, 220, 0}, 0, 0, 20, 20), 0u);
}

TEST(LineCrossing, RunsWithFramesAndSendsPathsPictures) {
  World w;
  w.feed_node("in").node("line", "logic.line").collect_node("ev").collect_node("det").collect_node("paths");
  w.edge("in", "detections", "line", "detections").edge("in", "frames", "line", "frames");
  w.edge("line", "events", "ev", "in").edge("line", "detections", "det", "in").edge("line", "paths", "paths", "in");
  w.start();
  const float xs[] = {0.4f, 0.6f, 0.4f};
  // Frame and detections go in with the same sequence number, which is how the block can match a
  // picture to its set.
  for (uint64_t i = 0; i < 3; ++i) {
    w.feed("in").frame(rgb_frame(std::vector<Rgb>(100 * 100, Rgb{9, 9, 9}), 100, 100, i));
    w.feed("in").send("detections", Packet(set_of({at(5, xs[i])}, i)));
  }
  // A frame of another camera never pairs.
  w.feed("in").frame(rgb_frame(std::vector<Rgb>(100 * 100, Rgb{9, 9, 9}), 100, 100, 3, "other"));
  // This set has no partner frame from its own camera. It is still passed on, giving four sets at
  // the output but only three pictures.
  w.feed("in").send("detections", Packet(set_of({}, 3)));
  EXPECT_EQ(run_error(w), "");
  const auto events = w.collected().all<SharedEvent>("ev");
  // Three positions give two crossings, because the first only sets the side. The second event
  // carries frame 2, the set in which the track came back.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->kind, "line_cross");
  EXPECT_EQ(events[0]->node, "line");
  EXPECT_EQ(events[1]->frame, 2u);
  EXPECT_EQ(w.collected().all<SharedDetections>("det").size(), 4u);
  const auto pictures = w.collected().all<Frame>("paths");
  ASSERT_EQ(pictures.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(pictures[i].seq, i);
  EXPECT_EQ(w.events().texts("line").back(), "2 counted \u00b7 last: track #5 (counted 1 time before)");
}

}  // namespace
}  // namespace zorq::nodes
