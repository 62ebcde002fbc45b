// Anomaly accuracy of backbone folders through the studio's own pipeline: backbone features,
// coreset bank, patch scorer and smoothing, as training and the Anomaly Detection block use them.
// The texture crops come from bench/anomaly_accuracy.py --dump DIR (scikit-image's photographs
// and the script's own woven and wood textures, with thin lines, specks, cuts, scratches, blots
// and holes drawn in). Per texture, and per defect kind against the good crops: picture AUROC,
// pixel AUROC and the area under the per-region overlap curve up to 30 % false positive pixels
// (AUPRO), normalised; and how many good and defective test crops fall on each side of the
// border training learns.
// Usage: anomaly_accuracy [--bank MAX] DUMP_DIR BACKBONE_FOLDER... (e.g. the built folder and the
// former random one of bench/random_backbone.py, side by side; MAX: the bank's most rows)
//        anomaly_accuracy --time ROUNDS BACKBONE_FOLDER...: the Anomaly Detection block's time per
// 1080p frame (no heat-map subscriber) on each folder with a full bank of 10,000 rows, the
// folders taking turns so that the machine's load falls on all alike; medians in ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "anomaly/coreset.h"
#include "anomaly/model_folder.h"
#include "anomaly/scoring.h"
#include "anomaly/training.h"
#include "bench_anomaly_model.h"
#include "bench_block.h"
#include "bench_pictures.h"
#include "bench_scratch.h"
#include "core/frame.h"
#include "infer/anomaly_backbone.h"

namespace fs = std::filesystem;
using namespace zorq;

namespace {

constexpr uint32_t kCrop = 192;
constexpr size_t kPixels = size_t(kCrop) * kCrop;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<uint8_t> read_bytes(const fs::path& p, size_t pictures) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  if (b.size() != pictures * kCrop * kCrop)
    throw std::runtime_error(p.string() + " does not hold " + std::to_string(pictures) + " crops of 192 x 192");
  return b;
}

size_t count_crops(const fs::path& p) { return fs::file_size(p) / (kCrop * kCrop); }

Frame gray_crop(std::span<const uint8_t> all, size_t i) {
  std::vector<uint8_t> rgb(size_t(kCrop) * kCrop * 3);
  for (size_t k = 0; k < size_t(kCrop) * kCrop; ++k) {
    const uint8_t v = all[i * kCrop * kCrop + k];
    rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = v;
  }
  return Frame::make("accuracy", i, kCrop, kCrop, kCrop * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

// Mann-Whitney AUROC with tied scores sharing their mean rank.
double auroc(const std::vector<float>& score, const std::vector<uint8_t>& label) {
  std::vector<size_t> order(score.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] < score[b]; });
  double pos_ranks = 0, pos = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j < order.size() && score[order[j]] == score[order[i]]) ++j;
    const double rank = (double(i) + double(j) + 1) / 2;  // 1-based mean rank of the tie group
    for (size_t k = i; k < j; ++k)
      if (label[order[k]]) pos_ranks += rank, pos += 1;
    i = j;
  }
  const double neg = double(score.size()) - pos;
  return (pos_ranks - pos * (pos + 1) / 2) / (pos * neg);
}

// Grid values to crop pixels: bilinear, half-pixel centres, edges clamped.
void upsample(const std::vector<float>& cells, uint64_t rows, uint64_t cols, std::vector<float>& out) {
  auto axis = [](uint64_t n, uint32_t i, int64_t& lo, int64_t& hi, float& f) {
    const double s = (i + 0.5) * double(n) / kCrop - 0.5;
    const double fl = std::floor(s);
    lo = std::clamp<int64_t>(int64_t(fl), 0, int64_t(n) - 1);
    hi = std::clamp<int64_t>(int64_t(fl) + 1, 0, int64_t(n) - 1);
    f = s < 0 ? 0.f : float(s - fl);
  };
  for (uint32_t y = 0; y < kCrop; ++y) {
    int64_t y0, y1;
    float fy;
    axis(rows, y, y0, y1, fy);
    for (uint32_t x = 0; x < kCrop; ++x) {
      int64_t x0, x1;
      float fx;
      axis(cols, x, x0, x1, fx);
      auto at = [&](int64_t r, int64_t c) { return cells[size_t(r * int64_t(cols) + c)]; };
      const float top = at(y0, x0) * (1 - fx) + at(y0, x1) * fx;
      const float bot = at(y1, x0) * (1 - fx) + at(y1, x1) * fx;
      out.push_back(top * (1 - fy) + bot * fy);
    }
  }
}

// The 8-connected regions of one mask, as lists of pixel indices.
std::vector<std::vector<size_t>> regions_of(std::span<const uint8_t> mask) {
  std::vector<int> seen(mask.size(), 0);
  std::vector<std::vector<size_t>> out;
  for (size_t start = 0; start < mask.size(); ++start) {
    if (!mask[start] || seen[start]) continue;
    std::vector<size_t> region, todo{start};
    seen[start] = 1;
    while (!todo.empty()) {
      const size_t at = todo.back();
      todo.pop_back();
      region.push_back(at);
      const int y = int(at / kCrop), x = int(at % kCrop);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int ny = y + dy, nx = x + dx;
          if (ny < 0 || nx < 0 || ny >= int(kCrop) || nx >= int(kCrop)) continue;
          const size_t n = size_t(ny) * kCrop + size_t(nx);
          if (mask[n] && !seen[n]) seen[n] = 1, todo.push_back(n);
        }
    }
    out.push_back(std::move(region));
  }
  return out;
}

// Mean per-region overlap against the false positive rate of good pixels, integrated up to
// `limit` and divided by it.
double aupro(const std::vector<float>& pixel_score, const std::vector<uint8_t>& masks, const std::vector<size_t>& pics,
             double limit = 0.3) {
  std::vector<float> normal;
  std::vector<std::vector<float>> regions;
  for (size_t p : pics) {
    const std::span<const uint8_t> mask(masks.data() + p * kPixels, kPixels);
    const float* score = pixel_score.data() + p * kPixels;
    for (size_t k = 0; k < kPixels; ++k)
      if (!mask[k]) normal.push_back(score[k]);
    for (const auto& r : regions_of(mask)) {
      std::vector<float> v;
      for (size_t k : r) v.push_back(score[k]);
      std::sort(v.begin(), v.end());
      regions.push_back(std::move(v));
    }
  }
  if (regions.empty() || normal.empty()) return NAN;
  std::sort(normal.begin(), normal.end(), std::greater<>());
  auto pro_at = [&](float t) {
    double sum = 0;
    for (const auto& r : regions) sum += double(r.end() - std::upper_bound(r.begin(), r.end(), t)) / double(r.size());
    return sum / double(regions.size());
  };
  constexpr int kSteps = 300;
  double area = 0, last_fpr = 0, last_pro = 0;
  for (int k = 1; k <= kSteps; ++k) {
    const size_t i = std::min(normal.size() - 1, size_t(limit * k / kSteps * double(normal.size())));
    const float t = normal[i];
    const double fpr = std::min(limit, double(std::upper_bound(normal.begin(), normal.end(), t, std::greater<>()) -
                                              normal.begin()) / double(normal.size()));
    const double pro = pro_at(t);
    area += (fpr - last_fpr) * (pro + last_pro) / 2;
    last_fpr = fpr, last_pro = pro;
  }
  area += (limit - last_fpr) * last_pro;
  return area / limit;
}

struct Scores {
  std::vector<float> image, pixel;  // pixel: kPixels per test crop
  std::vector<uint8_t> masks, defective;
};

// Picture AUROC, pixel AUROC and AUPRO over the test crops `pics`.
std::string metrics(const Scores& s, const std::vector<size_t>& pics) {
  std::vector<float> image, pixel;
  std::vector<uint8_t> image_label, pixel_label;
  for (size_t p : pics) {
    image.push_back(s.image[p]);
    image_label.push_back(s.defective[p]);
    pixel.insert(pixel.end(), s.pixel.begin() + long(p * kPixels), s.pixel.begin() + long((p + 1) * kPixels));
    for (size_t k = 0; k < kPixels; ++k) pixel_label.push_back(s.masks[p * kPixels + k] != 0);
  }
  char line[96];
  std::snprintf(line, sizeof line, "%.3f / %.3f / %.3f", auroc(image, image_label), auroc(pixel, pixel_label),
                aupro(s.pixel, s.masks, pics));
  return line;
}

void texture(const std::string& name, const fs::path& backbone_dir, const fs::path& dump,
             const anomaly::AnomalyTrainSettings& settings) {
  auto backbone = infer::load_backbone(backbone_dir, infer::DeviceChoice::cpu());
  auto scorer = infer::load_scorer(backbone_dir, infer::DeviceChoice::cpu());
  const auto train_path = dump / (name + "_train.u8"), test_path = dump / (name + "_test.u8");
  const size_t n_train = count_crops(train_path), n_test = count_crops(test_path);
  const auto train = read_bytes(train_path, n_train);
  const auto test = read_bytes(test_path, n_test);
  const auto masks = read_bytes(dump / (name + "_mask.u8"), n_test);
  const auto kinds = read_lines(dump / (name + "_kinds.txt"));
  if (kinds.size() != n_test) throw std::runtime_error(name + "_kinds.txt does not name every test crop");

  // As training does without a held-out split: every fifth picture held out, its scores against
  // a bank of the others giving the border; the bank of every picture scores the test crops.
  std::vector<std::vector<float>> maps;
  for (size_t i = 0; i < n_train; ++i) maps.push_back(infer::backbone_features(backbone, gray_crop(train, i)));
  std::atomic<bool> cancel{false};
  auto bank_of = [&](bool with_held) {
    std::vector<float> rows;
    for (size_t i = 0; i < maps.size(); ++i)
      if (with_held || i % 5 != 4) rows.insert(rows.end(), maps[i].begin(), maps[i].end());
    return anomaly::coreset_subsample(rows, backbone.dims, anomaly::bank_target_size(settings, rows.size() / backbone.dims),
                                      {}, cancel);
  };
  std::vector<float> held_scores;
  {
    const auto calibration = bank_of(false);
    for (size_t i = 4; i < maps.size(); i += 5)
      held_scores.push_back(anomaly::smooth_score_grid(infer::run_patch_scorer(scorer, maps[i], calibration, backbone.dims),
                                                       backbone.grid, 1.0f)
                                .raw);
  }
  const float border = anomaly::held_out_threshold(held_scores, settings.margin);
  const auto bank = bank_of(true);

  Scores s;
  s.masks = masks;
  for (size_t i = 0; i < n_test; ++i) {
    const auto f = infer::backbone_features(backbone, gray_crop(test, i));
    const auto d = infer::run_patch_scorer(scorer, f, bank, backbone.dims);
    // A threshold far above every distance keeps the cells proportional to the smoothed distance.
    const auto g = anomaly::smooth_score_grid(d, backbone.grid, 1e12f);
    s.image.push_back(g.raw);
    s.defective.push_back(kinds[i] != "good");
    upsample(g.cells, g.grid[0], g.grid[1], s.pixel);
  }
  std::vector<size_t> all(n_test), good;
  std::vector<std::string> order;  // the kinds in the order the dump first names them
  std::map<std::string, std::vector<size_t>> of_kind;
  for (size_t i = 0; i < n_test; ++i) {
    all[i] = i;
    if (!s.defective[i]) {
      good.push_back(i);
      continue;
    }
    if (!of_kind.count(kinds[i])) order.push_back(kinds[i]);
    of_kind[kinds[i]].push_back(i);
  }
  auto caught = [&](const std::vector<size_t>& pics) {
    size_t n = 0;
    for (size_t i : pics) n += s.image[i] > border;
    return n;
  };
  size_t good_passed = good.size() - caught(good), bad_caught = caught(all) - caught(good);
  std::printf("%-7s %-28s bank %5llu  all %s  border: good %zu/%zu pass, defective %zu/%zu caught\n", name.c_str(),
              backbone_dir.filename().string().c_str(), static_cast<unsigned long long>(bank.size() / backbone.dims),
              metrics(s, all).c_str(), good_passed, good.size(), bad_caught, n_test - good.size());
  for (const std::string& kind : order) {
    std::vector<size_t> pics = good;
    pics.insert(pics.end(), of_kind[kind].begin(), of_kind[kind].end());
    std::printf("        %-9s %s  caught %zu/%zu\n", kind.c_str(), metrics(s, pics).c_str(), caught(of_kind[kind]),
                of_kind[kind].size());
  }
  std::fflush(stdout);
}

// A model of 10,000 bank rows (the most training keeps) of the backbone's features of camera
// pictures, its border at the median patch distance of the timed frame.
fs::path timing_model(const fs::path& backbone_dir, const fs::path& out, const Frame& frame) {
  return bench::write_camera_anomaly_model(backbone_dir, 10000, 640, 480, frame, out);
}

int time_blocks(int rounds, const std::vector<fs::path>& backbones) {
  static const bench::ScratchFolder scratch("zorq-anomaly-accuracy-time");
  std::vector<uint8_t> px = bench::camera_bytes(1920, 1080, 3, 0);
  const Frame frame = Frame::make("timing", 0, 1920, 1080, 1920 * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  std::vector<std::unique_ptr<bench::Block>> blocks;
  for (size_t i = 0; i < backbones.size(); ++i) {
    const fs::path model = timing_model(backbones[i], scratch.path() / std::to_string(i), frame);
    blocks.push_back(std::make_unique<bench::Block>(
        "ai.anomaly", Json{{"model", model.string()}, {"device", "cpu"}}, "frames",
        std::vector<std::string>{"frames", "detections", "events"}));
    for (int w = 0; w < 5; ++w) blocks.back()->frame(frame);
  }
  std::vector<std::vector<double>> ms(backbones.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < 5; ++k) blocks[i]->frame(frame);
      ms[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5);
    }
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::vector<double> v = ms[i];
    std::sort(v.begin(), v.end());
    std::printf("%-40s 1080p frame %.2f ms (median of %d rounds of 5; quartiles %.2f..%.2f)\n",
                backbones[i].filename().string().c_str(), v[v.size() / 2], rounds, v[v.size() / 4], v[3 * v.size() / 4]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--time") {
    try {
      return time_blocks(std::max(1, std::atoi(argv[2])), std::vector<fs::path>(argv + 3, argv + argc));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "anomaly_accuracy: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--bank MAX] DUMP_DIR BACKBONE_FOLDER...\n       %s --time ROUNDS BACKBONE_FOLDER...\n",
                 argv[0], argv[0]);
    return 2;
  }
  // --bank MAX: a bank of at most MAX rows (training keeps at most 10,000).
  anomaly::AnomalyTrainSettings settings;
  int first = 1;
  if (argc >= 5 && std::string(argv[1]) == "--bank") {
    settings.bank_max = std::strtoull(argv[2], nullptr, 10);
    first = 3;
  }
  try {
    std::printf("picture AUROC / pixel AUROC / AUPRO (30 %%)\n");
    for (const std::string& t : read_lines(fs::path(argv[first]) / "textures.txt"))
      for (int i = first + 1; i < argc; ++i) texture(t, argv[i], argv[first], settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anomaly_accuracy: %s\n", e.what());
    return 1;
  }
  return 0;
}
