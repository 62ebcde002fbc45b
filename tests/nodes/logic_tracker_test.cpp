// The tracker over scripted sequences: ids kept, lost, reborn.
#include <gtest/gtest.h>

#include "detection_scripts.h"
#include "nodes/logic/tracker.h"

namespace zorq::nodes {
namespace {

using namespace logic_test;

TEST(Tracker, IdsOverScriptedSequences) {
  struct Seen {
    Box box;
    float score = 1.f;
    uint32_t class_id = 0;
  };
  struct Case {
    const char* name;
    float min_iou;
    uint32_t max_age;
    bool same_class;
    std::vector<std::vector<Seen>> sets;
    std::vector<std::vector<uint64_t>> ids;
  };
  const Box a{0, 0, 10, 10};
  const Box a_moved{2, 0, 12, 10};  // IoU with a: 80 / 120
  const Box b{50, 50, 60, 60};
  const Case cases[] = {
      {"highest score first, sent in set order", 0.3f, 30, true, {{{a, 0.5f}, {b, 0.9f}}}, {{2, 1}}},
      {"moving objects keep their ids", 0.3f, 30, true,
       {{{a}, {b}}, {{b}, {a_moved}}, {{a_moved}}}, {{1, 2}, {2, 1}, {1}}},
      {"lost for max_age sets survives, one more is reborn", 0.3f, 1, true,
       {{{a}}, {}, {{a}}, {}, {}, {{a}}}, {{1}, {}, {1}, {}, {}, {2}}},
      {"the higher score takes a contested track", 0.3f, 30, true,
       {{{a, 0.9f}}, {{a_moved, 0.5f}, {a, 0.9f}}}, {{1}, {2, 1}}},
      // (5,0)-(15,10) overlaps both by 1/3: the later track wins.
      {"equal overlap goes to the later track", 0.3f, 30, true,
       {{{{0, 0, 10, 10}}, {{10, 0, 20, 10}}}, {{{5, 0, 15, 10}}}}, {{1, 2}, {2}}},
      {"overlap exactly at the minimum matches", 0.5f, 30, true, {{{a}}, {{{0, 0, 10, 5}}}}, {{1}, {1}}},
      {"overlap below the minimum starts a track", 0.7f, 30, true, {{{a}}, {{a_moved}}}, {{1}, {2}}},
      {"same class only", 0.3f, 30, true, {{{a, 1.f, 5}}, {{a, 1.f, 3}}}, {{1}, {2}}},
      {"any class", 0.3f, 30, false, {{{a, 1.f, 5}}, {{a, 1.f, 3}}}, {{1}, {1}}},
      // NaN scores sort above every number in the total order.
      {"NaN scores first", 0.3f, 30, true, {{{a, 0.9f}, {b, std::nanf("")}}}, {{2, 1}}},
  };
  for (const Case& c : cases) {
    TrackerState state(c.min_iou, c.max_age, c.same_class);
    ASSERT_EQ(c.sets.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < c.sets.size(); ++i) {
      std::vector<Detection> dets;
      for (const Seen& s : c.sets[i]) dets.push_back(det(s.box, "x", s.score, s.class_id, 99));
      const std::vector<Detection> out = state.update(dets);
      std::vector<uint64_t> got;
      for (const Detection& d : out) got.push_back(d.track_id.value_or(0));
      EXPECT_EQ(got, c.ids[i]) << c.name << ", set " << i;
    }
  }
}

TEST(Tracker, LostTracksKeepTheirBoxAndAreDroppedAfterMaxAge) {
  TrackerState state(0.3f, 2, true);
  state.update({det({0, 0, 10, 10}), det({50, 50, 60, 60})});
  state.update({det({50, 50, 60, 60})});
  ASSERT_EQ(state.tracks().size(), 2u);
  EXPECT_EQ(state.tracks()[0].misses, 1u);
  EXPECT_EQ(state.tracks()[0].box.x2, 10.f);
  state.update({det({50, 50, 60, 60})});
  state.update({det({50, 50, 60, 60})});
  ASSERT_EQ(state.tracks().size(), 1u);
  EXPECT_EQ(state.tracks()[0].id, 2u);
}

TEST(Tracker, ForwardsEachSetWithIdsThroughARun) {
  auto first = set_of({det({0, 0, 10, 10}, "bolt", 0.4f), det({50, 50, 60, 60}, "nut", 0.8f)}, 3);
  first->picture_name = share_text("p3.png");
  LogicRun r("logic.tracker", Json::object(), {first, set_of({}, 4), set_of({det({1, 0, 11, 10}, "bolt", 0.4f)}, 5)},
             {"detections"});
  EXPECT_EQ(r.error, "");
  const auto out = r.sets("detections");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ids_of(*out[0]), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(*out[0]->detections[0].label, "bolt");
  EXPECT_EQ(out[0]->detections[0].x1, 0.f);
  EXPECT_EQ(*out[0]->picture_name, "p3.png");
  EXPECT_TRUE(out[1]->detections.empty());
  EXPECT_EQ(out[1]->seq, 4u);
  EXPECT_EQ(ids_of(*out[2]), std::vector<uint64_t>{2});
}

}  // namespace
}  // namespace zorq::nodes
