// Opening a dataset of 10,000 labelled pictures beside the plain work under it (listing every
// file like `find -type f` and parsing each label with nlohmann), and the thumbnails of one
// page of 1,000 pictures, stored or made again, beside OpenCV reading, shrinking and encoding.
// A thumbnail made again is also stored (written whole, synced, renamed, the folder synced),
// which the plain OpenCV loop does not do: a second peer stores its thumbnails the same way,
// and its extra over the first peer is what storing costs (on a shared disk most of it). Both
// drop the last round's thumbnails first, untimed, so both folders' syncs carry the removals.
// On a shared disk the syncs' time moves by half between runs: the computing alone is timed
// with TMPDIR on a tmpfs. Made again at 8 threads (load 8): on the disk ours 1,177 ms, the
// plain peer 681 ms, the storing peer 1,252 ms; on a tmpfs 566, 673 and 710 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_cases.h"
#include "datasets/collect.h"
#include "datasets/dataset.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr size_t kLabels = 10000;
constexpr size_t kPage = 1000;

fs::path temp_folder(const char* name) {
  return fs::temp_directory_path() / (std::string("zorq-") + name + "-" + std::to_string(::getpid()));
}

void write_plain(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// 10,000 label records with two boxes each, written plainly (no flushing to disk).
struct LabelSet {
  fs::path dir = temp_folder("datasets-open-bench");
  LabelSet() {
    fs::create_directories(dir / "labels");
    write_plain(dir / "dataset.json", datasets::manifest_text({"zorq-dataset", 1, "2026-01-01T00:00:00Z", {"a", "b"}}));
    for (size_t i = 0; i < kLabels; ++i) {
      datasets::dataset::Record r;
      const std::string id = "20260101-000000_cam_" + std::to_string(100000 + i);
      r.image = "images/" + id + ".jpg";
      r.width = 1920;
      r.height = 1080;
      r.source = "cam";
      r.frame = i;
      r.video_s = double(i) / 30;
      r.time = "2026-01-01T00:00:00Z";
      r.node = "collect";
      r.reason = "timer";
      r.boxes = {{"a", 0, 0.5f, 10, 20, 110, 220}, {"b", std::nullopt, std::nullopt, 300, 300, 400, 500}};
      r.verdict = "ok";
      write_plain(dir / "labels" / (id + ".json"), datasets::record_text(r));
    }
  }
  ~LabelSet() { fs::remove_all(dir); }
};

// A page of 1,000 collected 640 x 480 pictures with their thumbnails.
struct Page {
  fs::path dir = temp_folder("datasets-thumbs-bench");
  std::vector<std::string> ids;
  Page() {
    datasets::DatasetWriter w = datasets::open_or_create_dataset(dir);
    const uint32_t width = 640, height = 480;
    for (size_t i = 0; i < kPage; ++i) {
      std::vector<uint8_t> px(size_t(width) * height * 3);
      for (size_t k = 0; k < px.size(); ++k) px[k] = uint8_t((k * 13 + i * 7) ^ (k / 1920));
      const Frame f = Frame::make("cam", i, width, height, size_t(width) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
      ids.push_back(datasets::add_dataset_picture(w, f, {}, "bench", "timer", false, 95).id);
    }
  }
  ~Page() { fs::remove_all(dir); }
  void drop_thumbnails() const {
    for (const std::string& id : ids) fs::remove(dir / ("thumbs/" + id + ".jpg"));
  }
};

const LabelSet& labels() {
  static const LabelSet set;
  return set;
}
const Page& page() {
  static const Page p;
  return p;
}

// Runs fn(i) for every picture of the page on `threads` threads.
template <class Fn>
void over_page(int threads, Fn fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < kPage; i = next++) fn(i);
    });
  for (std::thread& t : pool) t.join();
}

void open_ours(benchmark::State& s) {
  const fs::path dir = labels().dir;
  for (auto _ : s) {
    const datasets::Dataset d = datasets::open_dataset(dir);
    if (d.entries.size() != kLabels) s.SkipWithError("wrong count");
    benchmark::DoNotOptimize(d);
  }
}

void open_peer(benchmark::State& s) {
  const fs::path dir = labels().dir;
  for (auto _ : s) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    size_t parsed = 0;
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const nlohmann::json j = nlohmann::json::parse(text);
      parsed += j.size();
    }
    benchmark::DoNotOptimize(parsed);
  }
}

void thumbs_stored_ours(benchmark::State& s) {
  const Page& p = page();
  for (auto _ : s) over_page(int(s.range(0)), [&](size_t i) {
      benchmark::DoNotOptimize(datasets::dataset_thumbnail_bytes(p.dir, p.ids[i]));
    });
}

void thumbs_remade_ours(benchmark::State& s) {
  const Page& p = page();
  for (auto _ : s) {
    s.PauseTiming();
    p.drop_thumbnails();
    s.ResumeTiming();
    over_page(int(s.range(0)), [&](size_t i) {
      benchmark::DoNotOptimize(datasets::dataset_thumbnail_bytes(p.dir, p.ids[i]));
    });
  }
}

void thumbs_remade_peer(benchmark::State& s) {
  const Page& p = page();
  for (auto _ : s) over_page(int(s.range(0)), [&](size_t i) {
      const cv::Mat img = cv::imread((p.dir / ("images/" + p.ids[i] + ".jpg")).string());
      cv::Mat small;
      cv::resize(img, small, cv::Size(320, img.rows * 320 / img.cols), 0, 0, cv::INTER_LINEAR);
      std::vector<uint8_t> out;
      cv::imencode(".jpg", small, out, {cv::IMWRITE_JPEG_QUALITY, 80});
      benchmark::DoNotOptimize(out);
    });
}

void thumbs_remade_peer_stored(benchmark::State& s) {
  const Page& p = page();
  const fs::path out = temp_folder("datasets-thumbs-peer");
  fs::create_directories(out);
  for (auto _ : s) {
    // Dropped first, as ours are: the folder's sync then carries the same removals.
    s.PauseTiming();
    for (const std::string& id : p.ids) fs::remove(out / (id + ".jpg"));
    s.ResumeTiming();
    over_page(int(s.range(0)), [&](size_t i) {
      const cv::Mat img = cv::imread((p.dir / ("images/" + p.ids[i] + ".jpg")).string());
      cv::Mat small;
      cv::resize(img, small, cv::Size(320, img.rows * 320 / img.cols), 0, 0, cv::INTER_LINEAR);
      std::vector<uint8_t> bytes;
      cv::imencode(".jpg", small, bytes, {cv::IMWRITE_JPEG_QUALITY, 80});
      datasets::write_file_atomically(out / (p.ids[i] + ".jpg"),
                                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
  }
  fs::remove_all(out);
}

const int registered = [] {
  bench::add("datasets_open/ours", open_ours);
  bench::add("datasets_open/peer", open_peer);
  bench::add("datasets_thumbs_stored/ours", thumbs_stored_ours);
  bench::add("datasets_thumbs_remade/ours", thumbs_remade_ours);
  bench::add("datasets_thumbs_remade/peer", thumbs_remade_peer);
  bench::add("datasets_thumbs_remade/peer_stored", thumbs_remade_peer_stored);
  return 0;
}();

}  // namespace
