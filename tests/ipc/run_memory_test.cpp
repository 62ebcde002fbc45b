// Memory over many runs of the inspection line through the editor's commands: what a run
// allocated goes back once it has stopped, so run after run the process does not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imaging/preview.h"
#include "ipc/fixture.h"
#include "nodes/library.h"
#include "platform/memory.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;

// A dark part with a grid of bright squares: large enough frames (800x600, about 2 MB as
// RGBA) that the allocator serves them from its heaps rather than from the system directly.
void write_part(const fs::path& file, uint32_t shift) {
  imaging::RgbImage img;
  img.width = 800;
  img.height = 600;
  img.pixels.assign(size_t(img.width) * img.height * 3, 40);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if ((x + shift) % 100 < 40 && y % 80 < 30)
        std::fill_n(img.pixels.begin() + (size_t(y) * img.width + x) * 3, 3, uint8_t(220));
  zorq::test::write_file(file, [&] {
    const auto jpeg = imaging::encode_jpeg(img, 90);
    return std::string(jpeg.begin(), jpeg.end());
  }());
}

// Counts the runs that ended cleanly and keeps nothing else, so the test's own record does
// not grow with the runs it measures.
class StopCounter final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) noexcept override {
    if (name != "zorq://run" || payload["type"] != "stopped") return;
    std::lock_guard lock(mutex_);
    ++(payload["error"].is_null() ? clean_ : failed_);
    cv_.notify_all();
  }
  // Waits (at most 20 s) until n runs have ended; true when all of them ended cleanly.
  bool wait(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return clean_ + failed_ >= n; });
    return clean_ == n && failed_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t clean_ = 0, failed_ = 0;
};

TEST(RunMemory, FiftyRunsOfTheLineReturnToWhereTheyStarted) {
  platform::tune_allocator();  // as the application's start-up does
  test::CommandFixture f(nodes::node_library());
  const fs::path pictures = f.dir / "pictures";
  fs::create_directories(pictures);
  for (uint32_t i = 0; i < 4; ++i) write_part(pictures / fmt::format("part-{}.jpg", i), i * 7);
  Json graph = {{"version", 1}, {"nodes", Json::array()}, {"edges", Json::array()}};
  auto node = [&](const char* id, const char* kind, Json params) {
    graph["nodes"].push_back({{"id", id}, {"kind", kind}, {"params", std::move(params)}});
  };
  auto edge = [&](const char* a, const char* ap, const char* b, const char* bp) {
    graph["edges"].push_back({{"from", {{"node", a}, {"port", ap}}}, {"to", {{"node", b}, {"port", bp}}}});
  };
  node("cam", "source.folder", {{"folder", pictures.string()}});
  node("thr", "transform.threshold", {{"level", 128}});
  node("clean", "transform.clean_mask", {{"fill_holes", 50}, {"remove_specks", 20}});
  node("blobs", "measure.blobs", {{"min_area", 100}});
  node("verdict", "logic.pass_fail", {{"min_count", 200}});
  node("log", "out.csv", {{"path", (f.dir / "line.csv").string()}});
  edge("cam", "frames", "thr", "frames");
  edge("thr", "frames", "clean", "frames");
  edge("clean", "frames", "blobs", "mask");
  edge("blobs", "detections", "verdict", "detections");
  edge("verdict", "events", "log", "in");
  edge("blobs", "detections", "log", "in");
  const std::string json = graph.dump();

  StopCounter stops;
  CommandContext ctx{f.state, stops};
  auto call = [&](const std::string& name, const Json& args) {
    const Reply r = run_command(*f.table.find(name), args, ctx);
    ASSERT_TRUE(r.ok) << name << " was refused: " << r.json;
  };
  size_t runs = 0;
  auto run_once = [&] {
    call("run_graph", Json{{"json", json}});
    ASSERT_TRUE(stops.wait(++runs)) << "run " << runs << " did not end cleanly";
    call("stop_graph", Json::object());
  };
  // The first run sets up what lives on: the compute pool's threads, the blocks' kept
  // previews, the loggers.
  run_once();
  if (HasFatalFailure()) return;
  const size_t start = platform::resident_bytes();
  ASSERT_GT(start, 0u);
  std::vector<size_t> after;
  for (int i = 0; i < 50; ++i) {
    run_once();
    if (HasFatalFailure()) return;
    after.push_back(platform::resident_bytes());
  }
  // A run holds about 20 MB; what stays is a few pictures' worth at the top of a heap.
  constexpr size_t kMargin = 8u << 20;
  const size_t highest = *std::max_element(after.begin(), after.end());
  EXPECT_LE(highest, start + kMargin) << "started at " << start / 1024 << " KiB, reached " << highest / 1024
                                      << " KiB";
  // No creeping up either: the floor of the last runs is where the first runs' floor was.
  // What a run leaves behind swings by a few MB with the threads' timing (whether the last
  // pictures' buffers sit at the top of a heap), so floors, not medians, show growth.
  const size_t first = *std::min_element(after.begin(), after.begin() + 10);
  const size_t last = *std::min_element(after.end() - 10, after.end());
  EXPECT_LE(last, first + (1u << 20)) << "first runs " << first / 1024 << " KiB, last runs " << last / 1024
                                      << " KiB";
}

}  // namespace
}  // namespace zorq::ipc
