#pragma once
// Runs one measuring block with a "frames" input and "frames", "detections" and (when the
// kind has it) "events" outputs over pictures fed by the test, and keeps what came out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inspect_line_harness.h"

namespace zorq::nodes::line_test {

struct FinderRun {
  std::vector<SharedDetections> sets;
  std::vector<SharedEvent> events;
  std::vector<Frame> frames;
  std::vector<std::string> logs;
  std::optional<std::string> error;

  // The first picture's results.
  const std::vector<Detection>& detections() const { return sets.at(0)->detections; }
  const Json& data() const { return events.at(0)->data; }
};

inline FinderRun run_finder(const std::string& kind, const std::vector<Frame>& pictures, Json params = Json::object(),
                            bool with_events = true) {
  World w;
  w.feed_node("in").node("f", kind, std::move(params)).collect_node("pic").collect_node("det");
  w.edge("in", "frames", "f", "frames").edge("f", "frames", "pic", "in").edge("f", "detections", "det", "in");
  if (with_events) w.collect_node("ev").edge("f", "events", "ev", "in");
  w.start();
  for (const Frame& f : pictures) w.feed("in").frame(f);
  EXPECT_TRUE(w.finish());
  FinderRun r;
  r.error = w.events().stopped()->error;
  r.sets = w.collected().all<SharedDetections>("det");
  r.frames = w.collected().all<Frame>("pic");
  if (with_events) r.events = w.collected().all<SharedEvent>("ev");
  r.logs = w.events().texts("f");
  return r;
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

inline std::array<float, 4> box_of(const Detection& d) { return {d.x1, d.y1, d.x2, d.y2}; }

}  // namespace zorq::nodes::line_test
