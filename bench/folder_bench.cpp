// Image Folder playback of 1080p JPEGs through a real run (the block looping over the folder,
// decoding ahead in batches on the compute pool, its frames taken by a block that drops them)
// beside a plain TurboJPEG loop decoding the same files on as many threads, in the same run;
// our picture reader alone in the peer's loop shows what playback itself costs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "core/validate.h"
#include "media/pictures.h"
#include "nodes/library.h"
#include "runtime/node.h"
#include "runtime/run.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kPictures = 64;

// The pictures, written once per run by the bench itself: textured 1080p JPEGs at quality
// 90, 4:2:0, as cameras save them. Removed when the program ends.
struct Pictures {
  fs::path dir = fs::temp_directory_path() / ("zorq-folder-bench-" + std::to_string(::getpid()));
  std::vector<fs::path> files;

  Pictures() {
    fs::create_directories(dir);
    tjhandle tj = tjInitCompress();
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    uint32_t noise = 12345;
    for (size_t i = 0; i < kPictures; ++i) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          noise = noise * 1664525u + 1013904223u;
          uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
          const int n = int(noise >> 28);
          p[0] = uint8_t((x + int(i) * 7) / 8 + n);
          p[1] = uint8_t((y * 3 + x / 5) / 4 + n);
          p[2] = uint8_t(((x ^ y) & 0x3F) + 96 + n);
        }
      }
      unsigned char* out = nullptr;
      unsigned long size = 0;
      if (tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
      char name[32];
      std::snprintf(name, sizeof name, "%03zu.jpg", i);
      files.push_back(dir / name);
      std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(out), std::streamsize(size));
      tjFree(out);
    }
    tjDestroy(tj);
  }
  ~Pictures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Pictures& pictures() {
  // The pool as start-up makes it (a worker per core, below normal priority), before any
  // thread limit applies.
  static const bool pool = [] {
    build_compute_pool();
    return true;
  }();
  (void)pool;
  static Pictures p;
  return p;
}

void read_all(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  bytes.resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Every thread takes the next file and hands it to `work`; threads run at the pool's priority.
// `make_worker` runs once per thread and returns that thread's work (its own buffers).
template <class MakeWorker>
void spread_over_threads(benchmark::State& state, MakeWorker make_worker) {
  const auto& files = pictures().files;
  const int threads = int(state.range(0));
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        lower_thread_priority();  // as the pool's workers run
        auto work = make_worker();
        for (size_t i; (i = next.fetch_add(1)) < files.size();) work(files[i]);
      });
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
  state.counters["threads"] = threads;
}

// The peer: TurboJPEG decoding each file into the thread's own buffer.
void BM_TurboJpegLoop(benchmark::State& state) {
  spread_over_threads(state, [] {
    struct Decoder {
      std::shared_ptr<void> tj{tjInitDecompress(), [](void* h) { tjDestroy(h); }};
      std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(kWidth) * kHeight * 3);
      std::vector<uint8_t> bytes;
      void operator()(const fs::path& file) {
        read_all(file, bytes);
        if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0) != 0)
          throw std::runtime_error(tjGetErrorStr2(tj.get()));
        benchmark::DoNotOptimize(rgb.data());
      }
    };
    return Decoder{};
  });
}

// The peer handing out each picture in a buffer of its own, as a reader that returns pictures
// must (and as playback's frames own theirs): what a fresh buffer per picture costs on top of
// the loop above. With the allocator tuned as at start-up, a freed picture at the top of a
// heap goes back to the system and the next one faults its pages in again.
void BM_TurboJpegFreshBuffers(benchmark::State& state) {
  spread_over_threads(state, [] {
    struct Decoder {
      std::shared_ptr<void> tj{tjInitDecompress(), [](void* h) { tjDestroy(h); }};
      std::vector<uint8_t> bytes;
      void operator()(const fs::path& file) {
        read_all(file, bytes);
        std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
        if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0) != 0)
          throw std::runtime_error(tjGetErrorStr2(tj.get()));
        benchmark::DoNotOptimize(rgb.data());
      }
    };
    return Decoder{};
  });
}

// Our picture reader alone, threaded as the peer is: what the playback loop adds is the rest.
void BM_ReadPictureLoop(benchmark::State& state) {
  spread_over_threads(state, [] {
    return [](const fs::path& file) {
      auto picture = media::read_picture(file);
      benchmark::DoNotOptimize(picture.samples.data());
    };
  });
}

// Counts what reaches it and lets it go.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  size_t frames = 0;
};

class Drop final : public runtime::Node {
 public:
  explicit Drop(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
  void run(runtime::NodeContext& ctx) override {
    auto in = ctx.input("in");
    while (auto p = in->recv()) {
      {
        std::lock_guard lock(counter_->mutex);
        ++counter_->frames;
      }
      counter_->changed.notify_all();
    }
  }

 private:
  std::shared_ptr<Counter> counter_;
};

// Ours: an Image Folder block looping over the folder; an iteration is one pass of it.
void BM_ImageFolderPlayback(benchmark::State& state) {
  const auto& files = pictures().files;
  const size_t threads = size_t(state.range(0));
  ComputeThreadLimit limit(threads);

  auto counter = std::make_shared<Counter>();
  runtime::NodeLibrary library = nodes::node_library();
  library.insert(runtime::NodeKind::make(NodeSpec::make("bench.drop", NodeCategory::Output, "Drop", "")
                                             .input(PortSpec::required("in", PortKind::Frame)),
                                         [counter](runtime::BuildContext&) { return std::make_unique<Drop>(counter); }));
  Graph graph;
  graph.version = 1;
  NodeInstance src;
  src.id = "src";
  src.kind = "source.folder";
  src.params = Json{{"folder", pictures().dir.string()}, {"loop", true}};
  NodeInstance drop;
  drop.id = "drop";
  drop.kind = "bench.drop";
  graph.nodes = {src, drop};
  graph.edges = {Edge{{"src", "frames"}, {"drop", "in"}}};
  const auto order = validate_graph_against_registry(graph, library.specs());
  auto run = runtime::start_run(graph, order, library, runtime::RunOptions::make(), {});

  // The frames counted so far reach `target`.
  auto wait_for = [&](size_t target) {
    std::unique_lock lock(counter->mutex);
    counter->changed.wait(lock, [&] { return counter->frames >= target; });
  };
  size_t target = files.size();  // the first pass (its first picture is read alone) is not timed
  wait_for(target);
  for (auto _ : state) {
    target += files.size();
    wait_for(target);
  }
  run.stop();
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
  state.counters["threads"] = double(compute_threads());
}

BENCHMARK(BM_TurboJpegLoop)->Name("picture_decode/peer")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurboJpegFreshBuffers)->Name("picture_decode/peer_fresh_buffers")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPictureLoop)->Name("picture_decode/ours")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageFolderPlayback)->Name("folder_playback/ours")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
