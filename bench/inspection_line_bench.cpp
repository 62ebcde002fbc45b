// The inspection line Threshold -> Clean Mask -> Blob Analysis -> Pass / Fail -> CSV Log on
// full-HD pictures held in memory, end to end through the graph, beside the same image
// operations called directly (one thread, and with the compute pool).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/validate.h"
#include "imaging/components.h"
#include "imaging/planes.h"
#include "imaging/threshold.h"
#include "nodes/library.h"
#include "nodes/measure/classic.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"

namespace {

using namespace zorq;
using namespace zorq::runtime;

constexpr uint32_t kW = 1920, kH = 1080;
// One run pushes this many pictures through the graph; the same constant scales the frame rate, so
// the two can't drift apart. It must stay within the 1 to 1000000 that the source's count
// parameter is declared with.
constexpr int64_t kFramesPerRun = 120;

// A dark, slightly noisy part with 150 bright round blobs (some with holes) and specks.
const Frame& picture() {
  // Built on the first call and kept for the life of the process, so callers that want it out of
  // their timing must call picture() once before their loop.
  static const Frame frame = [] {
    std::mt19937 rng(7);
    std::vector<uint8_t> g(size_t(kW) * kH);
    // Background values run from 30 to 69 and blob values from 200 to 249, so the level of 128
    // used below lies well clear of both.
    for (auto& v : g) v = uint8_t(30 + rng() % 40);
    auto disc = [&](int cx, int cy, int r, uint8_t v) {
      for (int y = std::max(0, cy - r); y <= std::min(int(kH) - 1, cy + r); ++y)
        for (int x = std::max(0, cx - r); x <= std::min(int(kW) - 1, cx + r); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) g[size_t(y) * kW + x] = v;
    };
    for (int i = 0; i < 150; ++i) {
      // Centres stay 40 px from the edges and radii end at 33, so no blob is cut off: the
      // rightmost possible pixel is 1879 + 33 = 1912, still below 1920.
      const int cx = 40 + int(rng() % (kW - 80)), cy = 40 + int(rng() % (kH - 80)), r = 4 + int(rng() % 30);
      disc(cx, cy, r, uint8_t(200 + rng() % 50));
      // A radius of 2 covers 13 pixels, fewer than the 50 given to the hole filling step.
      if (r > 15 && i % 3 == 0) disc(cx, cy, 2, 20);
    }
    // Radius 0 gives 1 pixel and radius 1 gives 5, both under the speck size of 20. Specks may
    // land on a blob or at the border, where disc clips them.
    for (int i = 0; i < 2000; ++i) disc(int(rng() % kW), int(rng() % kH), int(rng() % 2), 230);
    std::vector<uint8_t> px(g.size() * 3);
    for (size_t i = 0; i < g.size(); ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = g[i];
    return Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  }();
  return frame;
}

// Bench-only source: the picture `count` times, numbered, pixels shared.
class Repeat final : public Node {
 public:
  void run(NodeContext& ctx) override {
    const int64_t count = ctx.integer("count");
    for (int64_t i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // The number is written to a copy, because the picture itself is const and shared by all
      // callers.
      Frame f = picture();
      f.seq = uint64_t(i);
      // A false result ends the source early, before the remaining pictures are sent.
      if (!ctx.send("frames", Packet(std::move(f)))) return;
      ctx.count_packet(t0);
    }
  }
};

// Holds what every run shares: the library, the graph and its order are set up once, so that
// run_once can be timed repeatedly without the cost of building them.
struct Line {
  NodeLibrary library = nodes::node_library();
  Graph graph;
  std::vector<std::string> order;
  // The process id keeps two benches running at the same time from writing to one file.
  std::filesystem::path csv = std::filesystem::temp_directory_path() /
                              ("zorq-line-bench-" + std::to_string(::getpid()) + ".csv");

  Line() {
    set_log_filter("warn");  // the blocks' status lines would drown the figures
    NodeSpec spec = NodeSpec::make("bench.repeat", NodeCategory::Source, "Repeat", "")
                        .output(PortSpec::optional("frames", PortKind::Frame))
                        .param(ParamSpec::integer("count", "Count", 1, 1, 1000000));
    // Has to come before the validation at the end of the constructor, which checks the graph
    // against this library's specs and must find bench.repeat there.
    library.insert(NodeKind::make(std::move(spec), [](BuildContext&) { return std::make_unique<Repeat>(); }));
    graph.version = 1;
    auto node = [&](std::string id, std::string kind, Json params) {
      NodeInstance n;
      n.id = std::move(id);
      n.kind = std::move(kind);
      n.params = std::move(params);
      graph.nodes.push_back(std::move(n));
    };
    auto edge = [&](std::string a, std::string ap, std::string b, std::string bp) {
      graph.edges.push_back(Edge{{std::move(a), std::move(ap)}, {std::move(b), std::move(bp)}});
    };
    node("cam", "bench.repeat", {{"count", kFramesPerRun}});
    node("thr", "transform.threshold", {{"level", 128}});
    node("clean", "transform.clean_mask", {{"fill_holes", 50}, {"remove_specks", 20}});
    node("blobs", "measure.blobs", {{"min_area", 100}});
    node("verdict", "logic.pass_fail", {{"min_count", 200}});
    node("log", "out.csv", {{"path", csv.string()}});
    edge("cam", "frames", "thr", "frames");
    edge("thr", "frames", "clean", "frames");
    edge("clean", "frames", "blobs", "mask");
    edge("blobs", "detections", "verdict", "detections");
    edge("verdict", "events", "log", "in");
    // The detections go to both the verdict and the log, and the log's single input port takes two
    // edges: events and detections.
    edge("blobs", "detections", "log", "in");
    order = validate_graph_against_registry(graph, library.specs());
  }
  ~Line() { std::filesystem::remove(csv); }

  // Starts the line and waits until it has handled every picture and ended.
  void run_once() {
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      bool stopped = false;
      std::string error;
    };
    // The sink holds its own reference to this state, so an event delivered after run_once has
    // returned still finds a live mutex.
    auto done = std::make_shared<Done>();
    EventSink sink = [done](const RuntimeEvent& e) {
      if (auto* s = e.as<RuntimeEvent::Stopped>()) {
        std::lock_guard lock(done->m);
        done->stopped = true;
        // The error is stored under the same lock as the flag, so the waiting thread can't see the
        // stop without its error.
        if (s->error) done->error = *s->error;
        done->cv.notify_all();
      }
    };
    RunningGraph run = start_run(graph, order, library, RunOptions::make(), sink);
    // Declared after run and therefore released before run is destroyed, which leaves the mutex
    // free for any event sent while the graph is torn down.
    std::unique_lock lock(done->m);
    // The predicate covers a run that stops before this thread starts to wait, as well as spurious
    // wake-ups.
    done->cv.wait(lock, [&] { return done->stopped; });
    if (!done->error.empty()) throw std::runtime_error(done->error);
  }
};

void BM_InspectionLine_Graph(benchmark::State& state) {
  Line line;
  picture();
  for (auto _ : state) line.run_once();
  // One iteration is a whole run, so 10 iterations count as 1200 pictures; if they took 4 s, fps
  // would read 300.
  state.SetItemsProcessed(state.iterations() * kFramesPerRun);
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * kFramesPerRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InspectionLine_Graph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same image operations the blocks call for one picture, one after the other.
size_t line_operations(const Frame& f) {
  // The values 128, 50 and 20 repeat the parameters of the graph's blocks. Change them in both
  // places, or the two benchmarks no longer do the same work.
  const Frame mask_picture = imaging::threshold_fixed(f, 128, false);
  imaging::Mask mask = imaging::frame_to_mask(mask_picture);
  imaging::fill_holes(mask, 50);
  imaging::remove_specks(mask, 20);
  // The mask is moved from here and must not be used afterwards; the blob step reads it back
  // through the cleaned frame.
  const Frame cleaned = imaging::mask_to_rgba_frame(std::move(mask), mask_picture);
  const auto blob_mask = imaging::shared_mask(cleaned);
  const auto blobs = nodes::measure_blobs(*blob_mask);
  benchmark::DoNotOptimize(blobs.data());
  return blobs.size();
}

void direct(benchmark::State& state, size_t threads) {
  std::optional<ComputeThreadLimit> limit;
  // With 0 threads the optional stays empty and no limit is set; otherwise the limit lasts until
  // this function returns.
  if (threads > 0) limit.emplace(threads);
  const Frame& f = picture();
  size_t objects = 0;
  for (auto _ : state) objects = line_operations(f);
  // Here an iteration is one picture, not a run of 120, yet both fps figures are pictures per
  // second and can be compared.
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects"] = double(objects);
}
void BM_InspectionLine_DirectOneThread(benchmark::State& state) { direct(state, 1); }
void BM_InspectionLine_DirectPool(benchmark::State& state) { direct(state, 0); }
BENCHMARK(BM_InspectionLine_DirectOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InspectionLine_DirectPool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
