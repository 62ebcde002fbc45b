// The hold-out split of a 10,000-picture dataset with automatic grouping and the look-alike
// report (every thumbnail decoded and hashed, look-alikes joined), beside a plain one-thread
// loop that does only the same decoding, resizing and hashing with OpenCV.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "datasets/dataset.h"
#include "datasets/split.h"
#include "imaging/preview.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr size_t kPictures = 10000;
constexpr uint32_t kWidth = 320, kHeight = 240;

// Takes a view so that JSON text and JPEG bytes go through the same call; binary mode keeps the
// bytes unchanged.
void write_plain(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A smooth scene of random blobs, so that thumbnails differ and few pairs look alike.
imaging::RgbImage scene(uint64_t seed) {
  // The shifts below would stay at zero for ever from a zero state, so 1 is added to keep seed 0
  // usable.
  uint64_t s = 0x9e3779b97f4a7c15ull * (seed + 1);
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // Corner brightnesses of 4 × 3 cells, each 80 pixels wide and high, which need 5 × 4 corners.
  float grid[4][5];
  for (auto& row : grid)
    for (float& v : row) v = float(next() % 256);
  imaging::RgbImage img;
  img.width = kWidth;
  img.height = kHeight;
  img.pixels.resize(size_t(kWidth) * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      // gx stays below 4 and gy below 3 (x = 319 gives 3.9875), so x0 + 1 and y0 + 1 never leave
      // the grid.
      const float gx = float(x) / kWidth * 4, gy = float(y) / kHeight * 3;
      const int x0 = int(gx), y0 = int(gy);
      const float fx = gx - x0, fy = gy - y0;
      // Blends the four corners by distance: x = 100 gives gx 1.25, so column 1 weighs 0.75 and
      // column 2 weighs 0.25. The result stays within the corners' 0 to 255.
      const float v = (grid[y0][x0] * (1 - fx) + grid[y0][x0 + 1] * fx) * (1 - fy) +
                      (grid[y0 + 1][x0] * (1 - fx) + grid[y0 + 1][x0 + 1] * fx) * fy;
      uint8_t* p = &img.pixels[(size_t(y) * kWidth + x) * 3];
      p[0] = uint8_t(v);
      p[1] = uint8_t(255 - v);
      p[2] = uint8_t(64 + v / 2);
    }
  return img;
}

// Pictures named like an imported set: copies of a photo, frames of videos, single shots; every
// tenth picture a slightly brighter copy of the one before.
struct SplitSet {
  // The process id keeps two runs at once out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("zorq-split-bench-" + std::to_string(::getpid()));
  std::vector<datasets::DatasetEntry> entries;
  SplitSet() {
    fs::create_directories(dir / "labels");
    fs::create_directories(dir / "thumbs");
    write_plain(dir / "dataset.json", datasets::manifest_text({"zorq-dataset", 1, "2026-01-01T00:00:00Z", {}}));
    for (size_t i = 0; i < kPictures; ++i) {
      datasets::dataset::Record r;
      const std::string id = "20260101-000000_cam_" + std::to_string(100000 + i);
      r.image = "images/" + id + ".jpg";
      r.width = kWidth;
      r.height = kHeight;
      r.source = "cam" + std::to_string(i % 7);
      r.frame = i;
      // Pictures take turns by three: picture 3 is a frame at 0.75 s, picture 4 is IMG_1_jpg.rf.4
      // and picture 5 is "shot (0)". With seven sources, the video frames of one source lie 21
      // pictures, or 5.25 s, apart.
      if (i % 3 == 0) r.video_s = double(i) / 4;
      else if (i % 3 == 1) r.name = "IMG_" + std::to_string(i / 3) + "_jpg.rf." + std::to_string(i);
      else r.name = "shot (" + std::to_string(i % 5) + ")";
      r.time = "2026-01-01T00:00:00Z";
      r.node = "collect";
      r.reason = "timer";
      // Picture 19 is drawn from picture 18's seed and then brightened by 3, which makes 1,000
      // near-copies in the set. The min stops a bright value from wrapping: 254 becomes 255, not
      // 1.
      imaging::RgbImage img = scene(i % 10 == 9 ? i - 1 : i);
      if (i % 10 == 9)
        for (uint8_t& v : img.pixels) v = uint8_t(std::min(255, v + 3));
      // Only the thumbnail is written; the file that r.image names is not made.
      const auto jpeg = imaging::encode_jpeg(img, 80);
      write_plain(dir / "thumbs" / (id + ".jpg"), {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
      write_plain(dir / "labels" / (id + ".json"), datasets::record_text(r));
      // Kept in memory so that the timed split does not include opening the dataset.
      entries.push_back({id, r});
    }
  }
  ~SplitSet() { fs::remove_all(dir); }
};

const SplitSet& split_set() {
  static const SplitSet set;
  return set;
}

void split_ours(benchmark::State& s) {
  const SplitSet& set = split_set();
  for (auto _ : s) {
    const datasets::SplitOutcome out =
        datasets::hold_out_split(set.dir, set.entries, datasets::SplitGrouping::automatic(), true);
    // Every picture must land on exactly one side, so the two counts add up to the whole set.
    if (out.report.train + out.report.check != kPictures) s.SkipWithError("wrong count");
    benchmark::DoNotOptimize(out);
  }
}

// Decoding, resizing and hashing each thumbnail in one plain loop; no grouping, no joining.
void split_peer(benchmark::State& s) {
  const SplitSet& set = split_set();
  for (auto _ : s) {
    std::vector<uint64_t> hashes;
    std::vector<std::vector<float>> profiles;
    for (const auto& e : set.entries) {
      const cv::Mat bgr = cv::imread((set.dir / "thumbs" / (e.id + ".jpg")).string(), cv::IMREAD_COLOR);
      cv::Mat grey, small, profile;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      // Nine columns give eight left-right comparisons in a row, and eight rows make the 64 bits
      // of h. A bit is 1 where brightness rises to the right; the first comparison ends in the top
      // bit.
      cv::resize(grey, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
      uint64_t h = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) h = (h << 1) | (small.at<uint8_t>(y, x) < small.at<uint8_t>(y, x + 1) ? 1 : 0);
      cv::resize(grey, profile, cv::Size(32, 32), 0, 0, cv::INTER_AREA);
      std::vector<float> v(profile.begin<uint8_t>(), profile.end<uint8_t>());
      float mean = 0, sq = 0;
      for (float x : v) mean += x;
      mean /= float(v.size());
      for (float x : v) sq += (x - mean) * (x - mean);
      // Scaling to mean 0 and deviation 1 cancels an even change in brightness: with mean 100 and
      // deviation 20, a value of 130 becomes 1.5. A nearly flat picture, with a deviation below
      // one grey level, becomes all zeros instead of being divided by almost nothing.
      const float dev = std::sqrt(sq / float(v.size()));
      for (float& x : v) x = dev < 1 ? 0 : (x - mean) / dev;
      hashes.push_back(h);
      profiles.push_back(std::move(v));
    }
    // Keeps the compiler from dropping the work, since nothing else reads the results.
    benchmark::DoNotOptimize(hashes);
    benchmark::DoNotOptimize(profiles);
  }
}

// Only registers the cases; the 10,000 pictures are made when the first of them runs, ahead of its
// timing loop.
const int registered = [] {
  bench::add("datasets_split/ours", split_ours);
  bench::add("datasets_split/peer", split_peer);
  return 0;
}();

}  // namespace
