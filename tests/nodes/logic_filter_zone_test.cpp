// Filter and Zone over scripted detection sets in real runs.
#include <gtest/gtest.h>

#include "detection_scripts.h"
#include "nodes/logic/filter_zone.h"

namespace zorq::nodes {
namespace {

using namespace logic_test;

// The labels of a set, in order.
std::vector<std::string> labels_of(const DetectionSet& s) {
  // A missing label is written as "-", so an unlabelled detection still takes its place in the
  // comparison.
  std::vector<std::string> out;
  for (const Detection& d : s.detections) out.push_back(d.label ? *d.label : "-");
  return out;
}

TEST(Filter, KeepsByClassScoreAndArea) {
  // On a 100 x 100 frame: "a" 10x10 (area 0.01), "b" 9x10, "c" reversed box (area 0),
  // "d" 50x50 (0.25), "e" unlabelled class 3.
  const std::vector<Detection> dets = {
      det({0, 0, 10, 10}, "a", 0.9f),       det({0, 0, 9, 10}, "b", 0.5f, 1),
      det({30, 30, 20, 20}, "c", 0.2f, 2),  det({0, 0, 50, 50}, "d", 0.7f, 2),
      det({0, 0, 10, 10}, std::nullopt, 0.6f, 3),
  };
  // The score and area limits are inclusive: "a" has area 100 / 10000 = 0.01 and passes both a
  // minimum and a maximum of 0.01, while "b" at 0.009 fails the minimum. The unlabelled box passes
  // a minimum score of 0.6 with exactly that score. Class entries match labels without regard to
  // case, or class numbers: "A, 3" keeps "a" and the unlabelled class 3, and "2" selects "c" and
  // "d", of which "c" then fails on its zero area.
  struct Case {
    Json params;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {Json::object(), {"a", "b", "c", "d", "-"}},
      {{{"min_area", 0.01}}, {"a", "d", "-"}},
      {{{"max_area", 0.01}}, {"a", "b", "c", "-"}},
      {{{"min_score", 0.6}}, {"a", "d", "-"}},
      {{{"classes", "A, 3"}}, {"a", "-"}},
      {{{"classes", "2"}, {"min_area", 0.001}}, {"d"}},
  };
  for (const Case& c : cases) {
    // The sequence number and picture name are given to the input so the checks below can show
    // that the filtered set still carries them.
    auto in = set_of(dets, 7);
    in->picture_name = share_text("p.png");
    LogicRun r("logic.filter", c.params, {in}, {"detections"});
    EXPECT_EQ(r.error, "");
    const auto out = r.sets("detections");
    ASSERT_EQ(out.size(), 1u) << c.params.dump();
    EXPECT_EQ(labels_of(*out[0]), c.kept) << c.params.dump();
    EXPECT_EQ(out[0]->seq, 7u);
    EXPECT_EQ(*out[0]->picture_name, "p.png");
  }
}

// With no frame size there is nothing to divide by, so "big" with area 1 passes the 0.5 minimum
// and "small" with 0.25 does not. The second set loses its only box and must still come out,
// keeping one output set for each input set.
TEST(Filter, SizeZeroFrameComparesPixelAreasAndEmptyResultsAreSent) {
  // Width and height 0: areas in pixels against the fractions.
  LogicRun r("logic.filter", {{"min_area", 0.5}}, {set_of({det({0, 0, 1, 1}, "big"), det({0, 0, 0.5f, 0.5f}, "small")}, 1, 0, 0),
                                                   set_of({det({0, 0, 0.1f, 0.1f}, "tiny")}, 2, 0, 0)},
             {"detections"});
  const auto out = r.sets("detections");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(labels_of(*out[0]), std::vector<std::string>{"big"});
  EXPECT_TRUE(out[1]->detections.empty());
  EXPECT_EQ(out[1]->seq, 2u);
}

TEST(Filter, LiveClassChangesApplyFromTheNextSet) {
  World w;
  w.feed_node("in").node("f", "logic.filter").collect_node("out");
  w.edge("in", "detections", "f", "detections").edge("f", "detections", "out", "in");
  w.start();
  const std::vector<Detection> dets = {det({0, 0, 10, 10}, "car"), det({0, 0, 10, 10}, "person")};
  auto one = [&](uint64_t seq) {
    // The count is taken before sending, and the wait is for one more than that. Without the wait,
    // back() could return the previous result, and the next parameter change could overtake a set
    // still on its way.
    const size_t before = w.collected().of("out").size();
    w.feed("in").send("detections", Packet(set_of(dets, seq)));
    EXPECT_TRUE(w.collected().wait_count("out", before + 1));
    return labels_of(*std::get<SharedDetections>(w.collected().of("out").back()));
  };
  EXPECT_EQ(one(0), (std::vector<std::string>{"car", "person"}));
  // The earlier set has already been collected, so only the next one can see the new class list.
  // The capital letter also checks matching without case, and the empty list further down lets
  // every class through again.
  ASSERT_TRUE(w.set_param("f", "classes", "Car"));
  EXPECT_EQ(one(1), std::vector<std::string>{"car"});
  ASSERT_TRUE(w.set_param("f", "classes", ""));
  EXPECT_EQ(one(2), (std::vector<std::string>{"car", "person"}));
  EXPECT_TRUE(w.finish());
}

TEST(Zone, SplitsByAnchorInsideThePolygon) {
  // Default square 0.25..0.75; boxes on a 200 x 100 frame.
  const Detection low = det({90, 70, 110, 80}, "low");      // bottom centre (0.5, 0.8), centre (0.5, 0.75)
  const Detection mid = det({90, 40, 110, 60}, "mid");      // bottom centre (0.5, 0.6)
  const Detection tall = det({90, 50, 110, 90}, "tall");    // bottom (0.5, 0.9), centre (0.5, 0.7)
  const Detection left = det({10, 40, 30, 60}, "left");     // (0.1, 0.6)
  struct Case {
    Json params;
    std::vector<std::string> inside, outside;
  };
  // The anchor decides which output a box goes to: "tall" has its bottom at 0.9, outside the
  // square, but its centre at 0.7, inside. The centre of "low" is exactly on the lower edge at
  // 0.75 and counts as outside. In the triangle, the slanted edge at height 0.6 is at x = 0.6 *
  // 0.4 / 0.5 = 0.48, so "left" at 0.1 is inside and "mid" at 0.5 is just outside.
  const Case cases[] = {
      {Json::object(), {"mid"}, {"low", "tall", "left"}},
      {{{"anchor", "center"}}, {"mid", "tall"}, {"low", "left"}},
      // A triangle over the left half.
      {{{"polygon", "0,0; 0.6,0.5; 0,1"}}, {"left"}, {"low", "mid", "tall"}},
  };
  for (const Case& c : cases) {
    LogicRun r("logic.zone", c.params, {set_of({low, mid, tall, left}, 4, 200, 100), set_of({}, 5, 200, 100)},
               {"inside", "outside"});
    EXPECT_EQ(r.error, "");
    const auto in = r.sets("inside");
    const auto out = r.sets("outside");
    // Both outputs must deliver a set for each input set, even when one side has no boxes; the
    // indexing below relies on it.
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(labels_of(*in[0]), c.inside) << c.params.dump();
    EXPECT_EQ(labels_of(*out[0]), c.outside) << c.params.dump();
    // An empty set gives two empty sets of its frame.
    EXPECT_TRUE(in[1]->detections.empty() && out[1]->detections.empty());
    EXPECT_EQ(in[1]->seq, 5u);
    EXPECT_EQ(out[1]->seq, 5u);
  }
}

TEST(Zone, BadPolygonsFailTheBuild) {
  struct Case {
    const char* polygon;
    const char* error_part;
  };
  const Case cases[] = {
      {"0.1,0.1; 0.9,0.9", "polygon: need at least 3 points, got 2"},
      {"0.1,0.1; 1.5,0.2; 0.3,0.9", "polygon: point 1.5,0.2 is outside 0..1"},
  };
  for (const Case& c : cases) {
    // No sets are sent, since the error is expected while the block is built. The message is
    // searched for as a part, leaving room for other text around it.
    LogicRun r("logic.zone", {{"polygon", c.polygon}}, {}, {"inside"});
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

TEST(Zone, EvenOddRule) {
  // A square with a square hole drawn as one ring through a cut.
  const std::vector<runtime::PointF> ring = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0.25f}, {0.25f, 0.25f},
                                             {0.25f, 0.75f}, {0.75f, 0.75f}, {0.75f, 0.25f}, {0, 0.25f}};
  // Counting edges to the right of each point at height 0.5: from x = 0.1 there are three, at
  // 0.25, 0.75 and 1, which is odd and so inside. From 0.5 there are two, at 0.75 and 1, so the
  // hole is outside, and from 1.5 there are none.
  EXPECT_TRUE(zone_contains(ring, 0.1f, 0.5f));
  EXPECT_FALSE(zone_contains(ring, 0.5f, 0.5f));
  EXPECT_FALSE(zone_contains(ring, 1.5f, 0.5f));
}

}  // namespace
}  // namespace zorq::nodes
