// Decoding a 1080p H.264 MP4 through our capture path (decode, convert to RGBA, mapped
// frames) beside gst-launch-1.0 decoding the same file into a fakesink, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/capture.h"
#include "media/env.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kFrames = 300;

// Runs a program with an argument vector (no shell), its output discarded; its exit code.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clip, recorded once per run by the bench itself: 10 s of moving 1080p, 4:2:0 8-bit
// (as cameras send it) at 8 Mbit/s. Removed when the program ends.
struct Clip {
  fs::path dir = fs::temp_directory_path() / ("zorq-media-bench-" + std::to_string(::getpid()));
  fs::path file = dir / "clip1080.mp4";
  Clip() {
    fs::create_directories(dir);
    const int rc = run({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames),
                        "pattern=zone-plate", "kx2=20", "ky2=20", "kt=1", "!",
                        "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1", "!", "x264enc",
                        "speed-preset=veryfast", "bitrate=8000", "key-int-max=60", "!", "h264parse", "!", "mp4mux",
                        "!", "filesink", "location=" + file.string()});
    if (rc != 0 || !fs::exists(file)) throw std::runtime_error("cannot record the benchmark clip");
  }
  ~Clip() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& clip() {
  static const Clip c;
  return c.file;
}

// Every frame of the clip through open_capture / next_capture_frame; the number of frames.
int64_t capture_all(const fs::path& file) {
  auto capture = media::open_capture(share_text("bench"), media::FileSource{file}, true, std::nullopt);
  int64_t frames = 0;
  uint64_t sum = 0;
  while (auto f = media::next_capture_frame(capture)) {
    sum += f->row(f->height / 2)[f->width * 2];  // the frame is really there
    ++frames;
  }
  benchmark::DoNotOptimize(sum);
  return frames;
}

bool peer_decode(const fs::path& file) {
  return run({"gst-launch-1.0", "-q", "filesrc", "location=" + file.string(), "!", "qtdemux", "!", "h264parse", "!",
              "avdec_h264", "!", "fakesink"}) == 0;
}

void BM_CaptureDecode1080p(benchmark::State& state) {
  media::ensure_gstreamer();
  const fs::path file = clip();
  int64_t frames = 0;
  for (auto _ : state) frames += capture_all(file);
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_GstLaunchDecode1080p(benchmark::State& state) {
  const fs::path file = clip();
  for (auto _ : state)
    if (!peer_decode(file)) state.SkipWithError("gst-launch-1.0 failed");
  state.counters["frames/s"] =
      benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Both, taking turns within each iteration, so that a change in the machine's load hits both
// alike; "ratio" is our throughput over the peer's (1.0 = as fast).
void BM_CaptureBesideGstLaunch1080p(benchmark::State& state) {
  media::ensure_gstreamer();
  const fs::path file = clip();
  using Clock = std::chrono::steady_clock;
  double ours = 0, peer = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    frames += capture_all(file);
    const auto t1 = Clock::now();
    if (!peer_decode(file)) state.SkipWithError("gst-launch-1.0 failed");
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = double(state.iterations());
  state.counters["ours_fps"] = double(frames) / ours;
  state.counters["peer_fps"] = double(kFrames) * n / peer;
  state.counters["ratio"] = (double(frames) / ours) / (double(kFrames) * n / peer);
}

// What gst-launch-1.0 costs before it decodes anything (process start, plug-in registry):
// subtract it from the peer for a decode-only comparison.
void BM_GstLaunchStartOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (run({"gst-launch-1.0", "-q", "fakesrc", "num-buffers=1", "!", "fakesink"}) != 0)
      state.SkipWithError("gst-launch-1.0 failed");
  }
}

BENCHMARK(BM_CaptureDecode1080p)->Name("decode_1080p/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GstLaunchDecode1080p)->Name("decode_1080p/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GstLaunchStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CaptureBesideGstLaunch1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
