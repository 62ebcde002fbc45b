// Condition, Rate Limit and Counter over scripted sequences.
#include <gtest/gtest.h>

#include "detection_scripts.h"
#include "nodes/logic/condition.h"
#include "nodes/logic/counter.h"

namespace zorq::nodes {
namespace {

using namespace logic_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

const runtime::SteadyTime kStart = runtime::SteadyTime{} + std::chrono::hours(1);

std::vector<Detection> people(size_t n, const char* label = "person") {
  return std::vector<Detection>(n, det({0, 0, 10, 10}, label));
}

TEST(Condition, FiresOncePerHoldingPeriodAfterHoldAndCooldown) {
  struct Case {
    const char* name;
    const char* op;
    uint64_t count;
    double hold, cooldown;
    std::vector<std::pair<double, size_t>> sets;  // (seconds from start, matching detections)
    std::vector<size_t> fired;                    // indices of the sets that fire
    std::vector<double> held;                     // their held_seconds
  };
  const Case cases[] = {
      {"defaults: at once, then after a break and the cooldown", "at_least", 1, 0, 10,
       {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {5, 1}, {11, 1}, {12, 1}}, {0, 5}, {0, 8}},
      {"one break restarts the hold", "at_least", 1, 5, 0,
       {{0, 1}, {3, 1}, {4, 0}, {5, 1}, {9, 1}, {10, 1}, {11, 1}}, {5}, {5}},
      {"at most 0", "at_most", 0, 0, 0, {{0, 0}, {1, 1}, {2, 0}}, {0, 2}, {0, 0}},
      {"exactly 2", "exactly", 2, 0, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 2}}, {1, 3}, {0, 0}},
      {"count 0 holds for empty sets", "at_least", 0, 0, 10, {{0, 0}, {1, 4}}, {0}, {0}},
      {"an unknown operator is at least", "more", 2, 0, 0, {{0, 1}, {1, 3}}, {1}, {0}},
      {"fractions of seconds", "at_least", 1, 0.5, 0, {{0, 1}, {0.25, 1}, {0.75, 1}}, {2}, {0.75}},
  };
  for (const Case& c : cases) {
    ConditionRule rule(parse_class_list(""), c.op, c.count,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.hold)),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.cooldown)));
    std::vector<size_t> fired;
    std::vector<double> held;
    for (size_t i = 0; i < c.sets.size(); ++i) {
      const auto when = kStart + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(c.sets[i].first));
      if (auto data = rule.update(*set_of(people(c.sets[i].second), i), when)) {
        fired.push_back(i);
        held.push_back((*data)["held_seconds"].get<double>());
        EXPECT_EQ((*data)["count"], c.sets[i].second) << c.name;
      }
    }
    EXPECT_EQ(fired, c.fired) << c.name;
    EXPECT_EQ(held, c.held) << c.name;
  }
}

TEST(Condition, EventInARun) {
  LogicRun r("logic.condition", {{"classes", "person"}, {"count", 2}},
             {set_of({det({0, 0, 1, 1}, "car"), det({0, 0, 1, 1}, "car")}, 1),
              set_of({det({0, 0, 1, 1}, "Person"), det({0, 0, 1, 1}, "car"), det({0, 0, 1, 1}, "person")}, 2)},
             {"events"});
  EXPECT_EQ(r.error, "");
  const auto events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->kind, "condition");
  EXPECT_EQ(events[0]->node, "b");
  EXPECT_EQ(events[0]->frame, 2u);
  EXPECT_EQ(*events[0]->source, "cam");
  EXPECT_EQ(dump_json(events[0]->data), R"({"count":2,"operator":"at_least","threshold":2,"held_seconds":0.0})");
  EXPECT_TRUE(r.w.events().texts("b").empty());  // no status line
}

TEST(RateLimit, EveryNthAndPerSecond) {
  struct Case {
    const char* name;
    int64_t every_n;
    double per_second;
    int step_ms;
    size_t messages;
    std::vector<size_t> passed;
  };
  const Case cases[] = {
      {"every 3rd", 3, 0, 0, 8, {0, 3, 6}},
      {"two a second at 10 a second", 1, 2, 100, 20, {0, 5, 10, 15}},
      {"every 2nd, one a second", 2, 1, 100, 25, {0, 10, 20}},
      {"no limits", 1, 0, 0, 3, {0, 1, 2}},
      {"every Nth below 1 counts as 1", 0, 0, 0, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    ThrottleGate gate;
    std::vector<size_t> passed;
    for (size_t i = 0; i < c.messages; ++i)
      if (gate.pass(c.every_n, c.per_second, kStart + milliseconds(c.step_ms * int(i)))) passed.push_back(i);
    EXPECT_EQ(passed, c.passed) << c.name;
  }
}

TEST(RateLimit, PassesEveryKindUnchangedAndTakesLiveEdits) {
  World w;
  w.feed_node("in").node("t", "logic.throttle").collect_node("out");
  w.edge("in", "events", "t", "in").edge("t", "out", "out", "in");
  w.start();
  std::vector<SharedEvent> sent;
  for (uint64_t i = 0; i < 10; ++i)
    sent.push_back(std::make_shared<const NodeEvent>(NodeEvent::make("x", "e", share_text("cam"), i, Json(i))));
  for (size_t i = 0; i < 4; ++i) w.feed("in").send("events", Packet(sent[i]));
  ASSERT_TRUE(w.collected().wait_count("out", 4));
  ASSERT_TRUE(w.set_param("t", "every_n", 3));
  for (size_t i = 4; i < 10; ++i) w.feed("in").send("events", Packet(sent[i]));
  EXPECT_EQ(run_error(w), "");
  const auto got = w.collected().all<SharedEvent>("out");
  // The counter runs on: after the edit messages 6 and 9 are multiples of 3.
  ASSERT_EQ(got.size(), 6u);
  const size_t want[] = {0, 1, 2, 3, 6, 9};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(got[k].get(), sent[want[k]].get()) << k;  // the same event, not a copy

  // Frames and sets pass as they are too.
  World v;
  v.feed_node("in").node("t", "logic.throttle").collect_node("out");
  v.edge("in", "frames", "t", "in").edge("in", "detections", "t", "in").edge("t", "out", "out", "in");
  v.start();
  const Frame f = flat_frame(7, 4, 4, 3);
  const SharedDetections s = set_of({}, 3);
  v.feed("in").frame(f);
  ASSERT_TRUE(v.collected().wait_count("out", 1));
  v.feed("in").send("detections", Packet(s));
  EXPECT_EQ(run_error(v), "");
  const auto packets = v.collected().of("out");
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(std::get<Frame>(packets[0]).pixels, f.pixels);
  EXPECT_EQ(std::get<SharedDetections>(packets[1]).get(), s.get());
}

TEST(Counter, CountsOverScriptedSequences) {
  struct Case {
    const char* name;
    bool unique;
    const char* classes;
    std::vector<std::vector<Detection>> sets;
    std::vector<std::pair<size_t, std::string>> events;  // set index, data
  };
  auto tracked = [](uint64_t id, const char* label = "person") { return det({0, 0, 1, 1}, label, 1.f, 0, id); };
  const Case cases[] = {
      {"visible: only changes are sent", false, "",
       {people(2), people(2), people(3), {}},
       {{0, R"({"counts":{"person":2},"total":2,"mode":"visible"})"},
        {2, R"({"counts":{"person":3},"total":3,"mode":"visible"})"},
        {3, R"({"counts":{},"total":0,"mode":"visible"})"}}},
      {"visible: keys keep their case, class ids stand in for labels", false, "",
       {{det({0, 0, 1, 1}, "person"), det({0, 0, 1, 1}, "Person"), det({0, 0, 1, 1}, std::nullopt, 1.f, 3)}},
       {{0, R"({"counts":{"3":1,"Person":1,"person":1},"total":3,"mode":"visible"})"}}},
      {"visible: listed classes only", false, "car",
       {{det({0, 0, 1, 1}, "person"), det({0, 0, 1, 1}, "Car")}, {det({0, 0, 1, 1}, "car")}},
       {{0, R"({"counts":{"Car":1},"total":1,"mode":"visible"})"}, {1, R"({"counts":{"car":1},"total":1,"mode":"visible"})"}}},
      {"unique: a returning id changes nothing, a new id does", true, "",
       {{tracked(1)}, {}, {tracked(1)}, {tracked(2)}, {tracked(7, "dog")}},
       {{0, R"({"counts":{"person":1},"total":1,"mode":"unique"})"},
        {3, R"({"counts":{"person":2},"total":2,"mode":"unique"})"},
        {4, R"({"counts":{"dog":1,"person":2},"total":3,"mode":"unique"})"}}},
      {"unique: the first set sends even when empty", true, "", {{}, {}},
       {{0, R"({"counts":{},"total":0,"mode":"unique"})"}}},
  };
  for (const Case& c : cases) {
    CounterState state(c.unique, parse_class_list(c.classes));
    std::vector<std::pair<size_t, std::string>> got;
    for (size_t i = 0; i < c.sets.size(); ++i)
      if (auto data = state.update(*set_of(c.sets[i], i))) got.emplace_back(i, dump_json(*data));
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(Counter, UniqueCountingWithoutTrackIdsStopsTheRun) {
  LogicRun r("logic.counter", {{"mode", "unique"}, {"classes", "person"}},
             {set_of({det({0, 0, 1, 1}, "car")}, 0), set_of({det({0, 0, 1, 1}, "person")}, 1)}, {"events"});
  EXPECT_NE(r.error.find("unique counting needs track ids: put a Tracker node before Counter"), std::string::npos)
      << r.error;
  // The car set (unlisted, no id) still counted: an empty first count was sent.
  ASSERT_EQ(r.events().size(), 1u);
  EXPECT_EQ(dump_json(r.events()[0]->data), R"({"counts":{},"total":0,"mode":"unique"})");
}

}  // namespace
}  // namespace zorq::nodes
