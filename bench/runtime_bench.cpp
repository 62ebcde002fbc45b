// The graph runtime: full-HD frames through chains of pass-through blocks (latency per hop
// and throughput), the cost of preview taps, and starting and stopping a 50-block graph.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/frame.h"
#include "core/queue.h"
#include "core/validate.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"

namespace {

using namespace zorq;
using namespace zorq::runtime;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1920, kH = 1080;

Frame full_hd(uint8_t salt = 0) {
  std::vector<uint8_t> px(size_t(kW) * kH * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 + salt);
  return Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// Frames come from the benchmark through `feed`; the sink hands them back through `done`.
struct Harness {
  std::shared_ptr<FrameQueue> feed = FrameQueue::make(4, false);
  std::shared_ptr<FrameQueue> done = FrameQueue::make(4, false);
  NodeLibrary library;

  Harness() {
    auto feed_q = feed;
    auto done_q = done;
    struct Feeder final : Node {
      std::shared_ptr<FrameQueue> in;
      void run(NodeContext& ctx) override {
        while (auto p = in->recv()) {
          const auto t0 = Clock::now();
          if (!ctx.send("out", std::move(*p))) return;
          ctx.count_packet(t0);
        }
      }
    };
    struct Pass final : Node {
      void run(NodeContext& ctx) override {
        auto in = ctx.input("in");
        while (auto p = in->recv()) {
          const auto t0 = Clock::now();
          if (!ctx.send("out", std::move(*p))) return;
          ctx.count_packet(t0);
        }
      }
    };
    struct Sink final : Node {
      std::shared_ptr<FrameQueue> out;
      void run(NodeContext& ctx) override {
        auto in = ctx.input("in");
        while (auto p = in->recv()) {
          const auto t0 = Clock::now();
          if (out->push(std::move(*p))) return;
          ctx.count_packet(t0);
        }
      }
    };
    library.insert(NodeKind::make(NodeSpec::make("b.feed", NodeCategory::Source, "Feed", "")
                                      .output(PortSpec::optional("out", PortKind::Frame)),
                                  [feed_q](BuildContext&) {
                                    auto n = std::make_unique<Feeder>();
                                    n->in = feed_q;
                                    return n;
                                  }));
    library.insert(NodeKind::make(NodeSpec::make("b.pass", NodeCategory::Transform, "Pass", "")
                                      .input(PortSpec::required("in", PortKind::Frame))
                                      .output(PortSpec::optional("out", PortKind::Frame)),
                                  [](BuildContext&) { return std::make_unique<Pass>(); }));
    library.insert(NodeKind::make(NodeSpec::make("b.sink", NodeCategory::Output, "Sink", "")
                                      .input(PortSpec::required("in", PortKind::Frame)),
                                  [done_q](BuildContext&) {
                                    auto n = std::make_unique<Sink>();
                                    n->out = done_q;
                                    return n;
                                  }));
  }

  // feed -> `blocks` pass-throughs -> sink; previews on the first `previews` of them.
  static Graph chain(int blocks, int previews) {
    Graph g;
    g.version = 1;
    auto add = [&](std::string id, std::string kind, bool preview) {
      NodeInstance n;
      n.id = std::move(id);
      n.kind = std::move(kind);
      if (preview) {
        n.ui.emplace();
        n.ui->preview = true;
      }
      g.nodes.push_back(std::move(n));
    };
    add("feed", "b.feed", false);
    std::string prev = "feed";
    for (int i = 0; i < blocks; ++i) {
      const std::string id = fmt::format("p{}", i);
      add(id, "b.pass", i < previews);
      g.edges.push_back(Edge{{prev, "out"}, {id, "in"}});
      prev = id;
    }
    add("sink", "b.sink", false);
    g.edges.push_back(Edge{{prev, "out"}, {"sink", "in"}});
    return g;
  }

  RunningGraph start(const Graph& g, float preview_fps = 15.f) {
    RunOptions options = RunOptions::make();
    options.preview_fps = preview_fps;
    const auto order = validate_graph_against_registry(g, library.specs());
    return start_run(g, order, library, options, [](const RuntimeEvent&) {});
  }
};

// One frame at a time through feed -> 10 blocks -> sink: 13 thread hand-offs (the feed queue,
// eleven block inputs, the way back).
void BM_ChainLatency(benchmark::State& state) {
  Harness h;
  RunningGraph run = h.start(Harness::chain(10, 0));
  const Frame frame = full_hd();
  bool shared_pixels = true;
  for (auto _ : state) {
    h.feed->push(frame);
    auto back = h.done->recv();
    shared_pixels = shared_pixels && std::get<Frame>(*back).pixels.get() == frame.pixels.get();
  }
  h.feed->close();
  h.done->close();
  run.stop();
  constexpr double kHops = 13;
  // Seconds per hand-off (printed with an SI prefix: 12u = 12 microseconds).
  state.counters["s_per_hop"] = benchmark::Counter(kHops, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  state.counters["pixels_shared"] = shared_pixels ? 1 : 0;
}
BENCHMARK(BM_ChainLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// As fast as the chain takes frames: a producer keeps the feed full.
void chain_throughput(benchmark::State& state, int blocks, int previews, float preview_fps) {
  Harness h;
  RunningGraph run = h.start(Harness::chain(blocks, previews), preview_fps);
  // Like a camera, successive frames have pixel buffers of their own.
  std::vector<Frame> frames;
  for (uint8_t i = 0; i < 8; ++i) frames.push_back(full_hd(i));
  std::atomic<bool> quit{false};
  std::thread producer([&] {
    for (uint64_t n = 0; !quit; ++n) {
      Frame f = frames[n % frames.size()];
      f.seq = n;
      if (h.feed->push(std::move(f))) return;
    }
  });
  for (auto _ : state) {
    auto back = h.done->recv();
    benchmark::DoNotOptimize(back);
  }
  quit = true;
  h.feed->close();
  h.done->close();  // the sink may be waiting to hand back one more frame
  run.stop();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_ChainThroughput(benchmark::State& state) { chain_throughput(state, 10, 0, 15.f); }
BENCHMARK(BM_ChainThroughput)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Eight blocks, with no previews (0) or previews at 10 pictures a second on all eight (1).
void BM_PreviewTaps(benchmark::State& state) {
  const bool taps = state.range(0) != 0;
  chain_throughput(state, 8, taps ? 8 : 0, 10.f);
  state.SetLabel(taps ? "8 taps at 10/s" : "no taps");
}
BENCHMARK(BM_PreviewTaps)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Start (0) or stop (1) of a 50-block graph (feed, 48 blocks, sink), each timed alone.
void BM_StartStop50(benchmark::State& state) {
  const bool measure_stop = state.range(0) != 0;
  const Graph g = Harness::chain(48, 0);
  for (auto _ : state) {
    Harness fresh;
    const auto t0 = Clock::now();
    RunningGraph run = fresh.start(g);
    const auto t1 = Clock::now();
    fresh.feed->close();  // the feeder's own source ends, as a camera would on the stop flag
    run.stop();
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(measure_stop ? t2 - t1 : t1 - t0).count());
  }
  state.SetLabel(measure_stop ? "stop" : "start");
}
BENCHMARK(BM_StartStop50)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
