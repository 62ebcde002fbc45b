// Record Video at 1080p30 (the block: render, recorder, OpenH264, MP4) beside an appsrc
// pipeline of the same elements a gst-launch-1.0 "videoconvert ! openh264enc ! h264parse !
// mp4mux ! filesink" line uses, fed the same moving frames at 30 per second, as a camera
// delivers them. Each iteration writes one 2 s file from the first frame until the file is
// complete, so the wall time is the 2 s plus what is still to encode when the last frame
// arrives; the CPU per frame tells the two apart. Fed faster than real time, the block would
// drop what its queue cannot hold (it never holds up the line), and the two would no longer
// record the same frames: a case whose block dropped a frame fails.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/log.h"
#include "core/queue.h"
#include "media/env.h"
#include "nodes/library.h"
#include "platform/memory.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 30;
constexpr uint32_t kFrames = 60;
constexpr uint32_t kStep = 4;  // pixels the scene moves per frame

// One wide camera picture; frame i looks at it kStep * i pixels further right, so the encoder
// sees motion, not a still.
struct Scene {
  uint32_t wide = kWidth + kStep * kFrames;
  std::vector<uint8_t> bytes = bench::camera_bytes(int(wide), int(kHeight), 3);
  fs::path dir = fs::temp_directory_path() / ("zorq-record-bench-" + std::to_string(::getpid()));

  Scene() { fs::create_directories(dir); }
  ~Scene() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Frame frame(uint32_t i) const {
    struct View : PixelStorage {
      std::span<const uint8_t> b;
      std::span<const uint8_t> bytes() const noexcept override { return b; }
    };
    auto view = std::make_shared<View>();
    const size_t stride = size_t(wide) * 3;
    const size_t start = size_t(kStep) * i * 3;
    view->b = std::span<const uint8_t>(bytes).subspan(start, stride * (kHeight - 1) + size_t(kWidth) * 3);
    return Frame::make("bench", i, kWidth, kHeight, stride, PixelFormat::Rgb8, view);
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

// Calls feed(i) for every frame at its time: frame i kFps-ths of a second after the first.
template <class Feed>
void at_camera_pace(Feed feed) {
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(1'000'000'000ull * i / kFps));
    feed(i);
  }
}

// The block as the runtime runs it: frames queued at camera pace by a feeding thread, the
// input closed after the last, run to the end (which finishes the file).
void record_with_block(const fs::path& file) {
  runtime::NodeLibrary library = nodes::node_library();
  const runtime::RunOptions options = runtime::RunOptions::make();
  const NodeInstance instance{"rec", "out.record",
                              Json{{"path", file.string()}, {"fps", kFps}, {"encoder", "cpu"}, {"draw", false}},
                              std::nullopt};
  const runtime::NodeKind* kind = library.get("out.record");
  runtime::BuildContext build = runtime::BuildContext::make(instance, kind->spec, options);
  std::unique_ptr<runtime::Node> node = kind->build(build);
  runtime::NodeContext ctx;
  ctx.node_id = "rec";
  ctx.shared = runtime::RunShared::make({}, nullptr);
  ctx.params = build.params;
  std::atomic<bool> dropped = false;
  ctx.sink = [&](const runtime::RuntimeEvent& e) {
    if (const auto* log = e.as<runtime::RuntimeEvent::Log>(); log && log->message.find("dropped") != std::string::npos)
      dropped = true;
  };
  auto in = FrameQueue::make(kFrames + 1, false);
  ctx.inputs["frames"] = in;
  std::thread feeder([&] {
    at_camera_pace([&](uint32_t i) { in->push(Packet(scene().frame(i))); });
    in->close();
  });
  node->run(ctx);
  feeder.join();
  if (dropped) throw std::runtime_error("the block dropped frames");
}

// The peer: appsrc ! videoconvert ! openh264enc ! h264parse ! mp4mux ! filesink, four
// pictures queued at most, each frame copied once into a packed buffer (as the block renders
// it once), until end of stream.
// With `as_recorder`, the elements the recorder must use: the converter held to the encoder's
// even size and the file muxed in fragments of 1000 ms, which the plain line does not do.
void record_with_pipeline(const fs::path& file, bool as_recorder) {
  const std::string chain = as_recorder ? "videoconvert ! videoscale ! video/x-raw,format=I420,width=1920,height=1080 ! "
                                          "openh264enc ! h264parse ! mp4mux fragment-duration=1000"
                                        : "videoconvert ! openh264enc ! h264parse ! mp4mux";
  const std::string description =
      "appsrc name=src format=time block=true max-bytes=" + std::to_string(size_t(kWidth) * kHeight * 12) +
      " caps=video/x-raw,format=RGB,width=1920,height=1080,framerate=30/1 ! " + chain + " ! filesink name=file";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    const std::string text = error ? error->message : "cannot build the peer pipeline";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(sink, "location", file.c_str(), nullptr);
  gst_object_unref(sink);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const uint64_t duration = 1'000'000'000ull / kFps;
  at_camera_pace([&](uint32_t i) {
    const Frame f = scene().frame(i);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size_t(kWidth) * kHeight * 3, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (uint32_t y = 0; y < kHeight; ++y)
      std::memcpy(map.data + size_t(y) * kWidth * 3, f.row(y).data(), size_t(kWidth) * 3);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = duration * i;
    GST_BUFFER_DURATION(buffer) = duration;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  });
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* done =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
  if (done) gst_message_unref(done);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  if (!ok) throw std::runtime_error("the peer pipeline did not finish");
}

// The picture and one recording each way before any timing: the first run of a process
// loads the plug-ins and the encoder's tables, which neither side should be charged for. A
// warm-up that fails (a busy machine drops frames at camera pace) only warms; the cases say
// what goes wrong in them.
void warm_up() {
  static const bool done = [] {
    set_log_filter("warn");
    media::ensure_gstreamer();
    try {
      record_with_block(scene().dir / "warm-ours.mp4");
      record_with_pipeline(scene().dir / "warm-peer.mp4", false);
    } catch (const std::exception&) {
    }
    return true;
  }();
  (void)done;
}

template <class Record>
void run_case(benchmark::State& state, Record record, const char* name) {
  warm_up();
  const fs::path file = scene().dir / (std::string(name) + ".mp4");
  for (auto _ : state) {
    try {
      record(file);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// CPU seconds of the whole process (every thread, user and system) so far.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Both in turn within each iteration, so a change in the machine's load hits both alike;
// "ratio" is our throughput over the peer's (1.0 = as fast).
void run_beside(benchmark::State& state, bool as_recorder) {
  warm_up();
  using Clock = std::chrono::steady_clock;
  double ours = 0, peer = 0, ours_cpu = 0, peer_cpu = 0;
  bool ours_first = true;
  for (auto _ : state) {
    try {
      // Taking turns at going first, so neither always meets a warm or a cold machine.
      for (int k = 0; k < 2; ++k) {
        const bool mine = (k == 0) == ours_first;
        const auto t0 = Clock::now();
        const double c0 = process_cpu_seconds();
        if (mine) {
          record_with_block(scene().dir / "ours.mp4");
        } else {
          record_with_pipeline(scene().dir / "peer.mp4", as_recorder);
        }
        (mine ? ours : peer) += std::chrono::duration<double>(Clock::now() - t0).count();
        (mine ? ours_cpu : peer_cpu) += process_cpu_seconds() - c0;
      }
      ours_first = !ours_first;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const double frames = double(kFrames) * double(state.iterations());
  state.counters["ours_fps"] = frames / ours;
  state.counters["peer_fps"] = frames / peer;
  state.counters["ratio"] = peer / ours;
  // CPU per frame does not depend on what else the machine runs: on a busy machine it is
  // the figure that tells the two apart.
  state.counters["ours_cpu_ms"] = 1e3 * ours_cpu / frames;
  state.counters["peer_cpu_ms"] = 1e3 * peer_cpu / frames;
  state.counters["cpu_ratio"] = peer_cpu / ours_cpu;
}

const bool registered = [] {
  platform::tune_allocator();  // as the application does at start-up
  bench::add("record_1080p30/ours", [](benchmark::State& s) { run_case(s, record_with_block, "ours"); })
      ->Iterations(4);
  bench::add("record_1080p30/peer",
             [](benchmark::State& s) { run_case(s, [](const fs::path& f) { record_with_pipeline(f, false); }, "peer"); })
      ->Iterations(4);
  // Both recordings in one case, with their own ratio: named so that no other case pairs with it.
  bench::add("record_1080p30/beside_peer", [](benchmark::State& s) { run_beside(s, false); })->Iterations(12);
  // The same beside the pipeline doing the recorder's work: what the fragments and the held
  // size cost is the difference between the two ratios.
  bench::add("record_1080p30/beside_peer_as_recorder", [](benchmark::State& s) { run_beside(s, true); })
      ->Iterations(12);
  return true;
}();

}  // namespace
