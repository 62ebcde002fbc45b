#pragma once
// Scripted detections for the logic-block tests: boxes, sets of one frame, and a run of one
// logic block fed with sets and collecting what each output sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "one_block.h"

namespace zorq::nodes::logic_test {

using namespace line_test;

struct Box {
  float x1, y1, x2, y2;
};

inline Detection det(Box b, std::optional<std::string> label = std::nullopt, float score = 1.f, uint32_t class_id = 0,
                     std::optional<uint64_t> track = std::nullopt) {
  Detection d;
  d.x1 = b.x1;
  d.y1 = b.y1;
  d.x2 = b.x2;
  d.y2 = b.y2;
  if (label) d.label = share_text(*label);
  d.score = score;
  d.class_id = class_id;
  d.track_id = track;
  return d;
}

inline std::shared_ptr<DetectionSet> set_of(std::vector<Detection> dets, uint64_t seq, uint32_t width = 100, uint32_t height = 100,
                               const std::string& source = "cam") {
  auto s = std::make_shared<DetectionSet>();
  s->detections = std::move(dets);
  s->source = share_text(source);
  s->seq = seq;
  s->width = width;
  s->height = height;
  return s;
}

// The track ids of a set, in order (0 for none).
inline std::vector<uint64_t> ids_of(const DetectionSet& s) {
  std::vector<uint64_t> out;
  for (const Detection& d : s.detections) out.push_back(d.track_id.value_or(0));
  return out;
}

// One block of `kind` in a real run: sets go to its "detections" input, each named output is
// recorded. The run has ended (input closed) when the constructor returns.
struct LogicRun {
  World w;
  std::string error;
  LogicRun(const std::string& kind, Json params, const std::vector<SharedDetections>& sets,
           const std::vector<std::string>& outputs, runtime::RunOptions options = runtime::RunOptions::make()) {
    w.feed_node("in").node("b", kind, std::move(params));
    w.edge("in", "detections", "b", "detections");
    for (const std::string& port : outputs) w.collect_node("out_" + port).edge("b", port, "out_" + port, "in");
    w.start(std::move(options));
    for (const auto& s : sets) w.feed("in").send("detections", Packet(s));
    error = run_error(w);
  }
  std::vector<SharedDetections> sets(const std::string& port) { return w.collected().all<SharedDetections>("out_" + port); }
  std::vector<SharedEvent> events(const std::string& port = "events") { return w.collected().all<SharedEvent>("out_" + port); }
};

}  // namespace zorq::nodes::logic_test
