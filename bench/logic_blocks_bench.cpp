// Per-set cost of each detection-logic block with 100 detections a set: people and cars
// walking across a full-HD picture, a few pixels a frame, some of them crossing the middle.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_block.h"
#include "bench_cases.h"
#include "core/packet.h"
#include "nodes/logic/merge.h"
#include "runtime/node.h"

namespace {

using namespace zorq;

constexpr size_t kObjects = 100;
constexpr size_t kSets = 1024;
constexpr float kW = 1920, kH = 1080;

// Sets of consecutive frames; `tracked` gives each object its id as a tracker would.
const std::vector<Packet>& scene(bool tracked) {
  // Both lists come from the same seed, so they hold the same walkers on the same paths and differ
  // only in the track ids.
  static const auto make = [](bool ids) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    struct Walker {
      float x, y, vx, w, h, score;
      uint32_t cls;
    };
    std::vector<Walker> walkers;
    // Classes go round by index, giving 34 persons, 33 cars and 33 forklifts in each set. Speeds
    // lie between -4 and 4 px a frame.
    for (size_t i = 0; i < kObjects; ++i)
      walkers.push_back({u(rng) * kW, 100 + u(rng) * (kH - 200), (u(rng) - 0.5f) * 8, 30 + u(rng) * 60,
                         60 + u(rng) * 120, 0.2f + 0.8f * u(rng), uint32_t(i % 3)});
    // The order matters: a walker's class number is the index into this array.
    const SharedText labels[] = {share_text("person"), share_text("car"), share_text("forklift")};
    std::vector<Packet> out;
    for (uint64_t seq = 0; seq < kSets; ++seq) {
      auto set = std::make_shared<DetectionSet>();
      set->source = share_text("cam");
      set->seq = seq;
      set->width = uint32_t(kW);
      set->height = uint32_t(kH);
      for (size_t i = 0; i < kObjects; ++i) {
        Walker& w = walkers[i];
        w.x += w.vx;
        // The centre may overshoot the edge by one step before it turns: from x = 1 at -3 it goes
        // to -2, then back to 1.
        if (w.x < 0 || w.x > kW) w.vx = -w.vx;
        Detection d;
        // x is the middle of the box and y its bottom edge. Boxes are not clipped, so they can
        // reach past the picture's sides or top.
        d.x1 = w.x - w.w / 2;
        d.x2 = w.x + w.w / 2;
        d.y1 = w.y - w.h;
        d.y2 = w.y;
        d.label = labels[w.cls];
        d.class_id = w.cls;
        d.score = w.score;
        // Ids start at 1 and stay with the same walker through all sets.
        if (ids) d.track_id = i + 1;
        set->detections.push_back(d);
      }
      out.emplace_back(SharedDetections(std::move(set)));
    }
    return out;
  };
  // The first call builds both lists, whichever one it asks for.
  static const std::vector<Packet> plain = make(false);
  static const std::vector<Packet> with_ids = make(true);
  return tracked ? with_ids : plain;
}

void run_block(benchmark::State& s, const char* kind, Json params, bool tracked, const char* input = "detections") {
  // One block serves all iterations, so whatever state it keeps carries over from set to set.
  bench::Block block(kind, std::move(params), input);
  const auto& sets = scene(tracked);
  size_t i = 0;
  for (auto _ : s) {
    block.packet(sets[i]);
    // After the last set the sequence number drops from 1023 to 0 and the walkers jump back to
    // their first positions.
    i = (i + 1) % sets.size();
  }
  s.SetItemsProcessed(s.iterations());
}

// The variable exists only so that its initialiser registers the benchmarks during static
// initialisation.
const int registered = [] {
  bench::add("filter/ours", [](benchmark::State& s) {
    // Scores are spread evenly from 0.2 to 1.0, so about one in eight falls below 0.3; the class
    // list leaves out the forklifts.
    run_block(s, "logic.filter", {{"classes", "person, car"}, {"min_score", 0.3}, {"min_area", 0.0005}}, false);
  }, benchmark::kMicrosecond);
  bench::add("zone/ours", [](benchmark::State& s) {
    run_block(s, "logic.zone", {{"polygon", "0.1,0.1; 0.6,0.05; 0.9,0.5; 0.7,0.95; 0.2,0.8"}}, false);
  }, benchmark::kMicrosecond);
  bench::add("tracker/ours", [](benchmark::State& s) { run_block(s, "logic.tracker", Json::object(), false); },
             benchmark::kMicrosecond);
  bench::add("line/ours", [](benchmark::State& s) { run_block(s, "logic.line", Json::object(), true); },
             benchmark::kMicrosecond);
  bench::add("counter/ours", [](benchmark::State& s) { run_block(s, "logic.counter", {{"mode", "unique"}}, true); },
             benchmark::kMicrosecond);
  bench::add("condition/ours", [](benchmark::State& s) {
    // Each set has 34 persons, just above the count of 30.
    run_block(s, "logic.condition", {{"classes", "person"}, {"count", 30}}, false);
  }, benchmark::kMicrosecond);
  bench::add("throttle/ours", [](benchmark::State& s) {
    run_block(s, "logic.throttle", {{"every_n", 2}, {"max_per_second", 1000}}, false, "in");
  }, benchmark::kMicrosecond);
  // Merge starts its second thread once per run, so what each set costs is the forwarding
  // loop that thread and the block's own run: 64 sets through it per iteration.
  bench::add("merge/ours", [](benchmark::State& s) {
    runtime::NodeContext ctx;
    ctx.node_id = "m";
    ctx.shared = runtime::RunShared::make({}, nullptr);
    // Holds a full batch of 64, since nothing reads it until the forwarding call has returned.
    const auto sink = FrameQueue::make(64, false);
    ctx.outputs["out"] = {sink};
    const auto& sets = scene(false);
    for (auto _ : s) {
      // Each iteration needs a new queue because the previous one was closed. Creating and filling
      // it is part of the measured time.
      auto in = FrameQueue::make(64, false);
      for (size_t i = 0; i < 64; ++i) in->push(sets[i]);
      // Closed before forwarding starts: everything runs on this thread, so nobody else could
      // signal the end of the input.
      in->close();
      ctx.inputs["a"] = in;
      nodes::merge_forward_input(ctx, "a");
      while (sink->try_recv()) {
      }
    }
    s.SetItemsProcessed(s.iterations() * 64);
  }, benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
