/*
 * Scores a dataset's labelled pictures with an anomaly model and compares the heat with the drawn
 * masks. run_heatmap_check first settles the products and their pictures, then takes them in one
 * fixed order: background threads decode picture and mask, the calling thread runs the backbone
 * and scores the patches, and each result goes into a tally and a list of scored pictures. After
 * each product the list supplies the example drawings and the tally the metrics; the merged
 * tallies give the figure for all products. Heat and masks share one 128 × 128 grid throughout,
 * which is what lets them be compared cell by cell.
 */
#include "anomaly/heatmap_check.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include "anomaly/product_set.h"
#include "anomaly/training.h"
#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "datasets/collect.h"
#include "imaging/preview.h"
#include "imaging/resize_bilinear.h"
#include "infer/anomaly_backbone.h"
#include "media/pictures.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;
using datasets::PictureLabel;
using datasets::PictureSplit;

namespace {

constexpr size_t kMaxBad = 200;
constexpr size_t kMaxGood = 100;
constexpr size_t kExamples = 4;
constexpr uint32_t kExampleWidth = 384;
constexpr size_t kReadAhead = 3;  // pictures read ahead of the scoring

struct TestPicture {
  fs::path path;
  bool bad = false;
};

// The pictures to score for one product. `product` is an index into the runtime's products and
// stays 0 when the model has just one.
struct CheckJob {
  std::string name;
  size_t product = 0;
  std::vector<TestPicture> pictures;
};

// What is kept of a picture after scoring. The frame is not kept, so an example reads its picture
// again from `path`. `covered` is the share of defect cells that are hot, and is unset when the
// mask has no defect cell; `false_area` is the hot share of the other cells.
struct ScoredPicture {
  fs::path path;
  std::vector<float> heat;
  std::vector<uint8_t> mask;
  std::optional<float> covered;
  float false_area = 0;
  float score = 0;
  bool bad = false;
};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// 128 × 128 cells of 0/1: 1 wherever the mask is not black.
std::vector<uint8_t> read_mask(const fs::path& path) {
  const media::Picture8 pic = media::read_picture(path);
  const unsigned ch = media::channel_count(pic.layout);
  std::vector<uint8_t> mask(kHeatCells, 0);
  if (pic.width == 0 || pic.height == 0) return mask;
  for (size_t y = 0; y < kHeatSide; ++y) {
    // Each cell reads a single pixel and does not average: in a mask 1024 rows high, cell row 5
    // reads pixel row 40.
    const size_t sy = std::min<size_t>(pic.height - 1, (y * pic.height) / kHeatSide);
    for (size_t x = 0; x < kHeatSide; ++x) {
      const size_t sx = std::min<size_t>(pic.width - 1, (x * pic.width) / kHeatSide);
      const uint8_t* s = pic.samples.data() + (sy * pic.width + sx) * ch;
      // Rounded integer luma, so an almost black colour can still become 0: a pure blue of 4 gives
      // (456 + 500) / 1000 = 0, while 5 gives 1.
      const unsigned grey = ch >= 3 ? (299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u : s[0];
      mask[y * kHeatSide + x] = grey != 0;
    }
  }
  return mask;
}

// The result of one background read. An unreadable picture and an unreadable mask are kept apart
// because the scoring loop skips the first and ends the check on the second.
struct DecodedPicture {
  std::optional<Frame> frame;
  std::vector<uint8_t> mask;
  bool no_mask = false;
  std::string error;           // the picture cannot be read: it is skipped
  std::exception_ptr failure;  // the mask cannot be read: the check ends
};

DecodedPicture decode_test_picture(const TestPicture& t) {
  // On its own thread, beside the scoring: loops sent to the pool would queue behind the
  // scoring's (and with one thread allowed, wait for it).
  const SerialLoops serial;
  DecodedPicture d;
  // Good pictures keep this all-zero mask, and no mask file is looked up for them.
  d.mask.assign(kHeatCells, 0);
  if (t.bad) {
    const auto mask_file = find_defect_mask(t.path);
    if (!mask_file) {
      // Returns before the picture is decoded, since a bad picture without a mask is not scored.
      d.no_mask = true;
      return d;
    }
    try {
      d.mask = read_mask(*mask_file);
    } catch (...) {
      // Carried to the scoring thread and rethrown there, once this picture's turn comes.
      d.failure = std::current_exception();
      return d;
    }
  }
  try {
    d.frame = load_rgb_picture(t.path);
  } catch (const std::exception& e) {
    d.error = e.what();
  }
  return d;
}

uint8_t blend(float tint, uint8_t c, float a) {
  return uint8_t(std::clamp(std::round(tint * a + float(c) * (1.0f - a)), 0.0f, 255.0f));
}

// The example picture as JPEG bytes; empty when it cannot be drawn.
std::vector<uint8_t> draw_heat_example(const ScoredPicture& p) {
  try {
    const Frame pic = load_rgb_picture(p.path);
    const uint32_t w = kExampleWidth;
    // Keeps the aspect ratio at the fixed width; a very flat picture still gets one row.
    const uint32_t h = std::max<uint32_t>(
        1, uint32_t(std::round(double(pic.height) * kExampleWidth / double(std::max<uint32_t>(pic.width, 1)))));
    const Frame small = imaging::resize_bilinear(pic, w, h);
    const auto src = small.bytes();
    imaging::RgbImage img{std::vector<uint8_t>(size_t(w) * h * 3), w, h};
    const auto cell = [&](uint32_t x, uint32_t y) {
      // Maps a pixel to its heat cell. At width 384 a cell is 3 pixels wide, so x = 383 gives 383
      // × 128 / 384 = 127, the last column.
      return std::min<size_t>(127, size_t(y) * 128 / h) * kHeatSide + std::min<size_t>(127, size_t(x) * 128 / w);
    };
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = src.data() + size_t(y) * small.stride + size_t(x) * 4;
        uint8_t* d = img.pixels.data() + (size_t(y) * w + x) * 3;
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
        const float heat = p.heat[cell(x, y)];
        if (heat >= 0.3f) {
          const float r = std::clamp((heat - 0.5f) * 2.0f, 0.0f, 1.0f);
          // Below 0.5 the tint fades in from nothing: heat 0.4 gives 0.125. At 0.5 it jumps from
          // about 0.25 to 0.45 and then rises to 0.7 at heat 1, so the edge of the area counted as
          // hot stands out. The colour goes from yellow to red over the same upper range.
          const float a = heat >= 0.5f ? r * 0.25f + 0.45f : (heat - 0.3f) * 0.25f / 0.2f;
          d[0] = blend(255.0f, d[0], a);
          d[1] = blend((1.0f - r) * 220.0f, d[1], a);
          d[2] = blend(0.0f, d[2], a);
        }
      }
    // Positions outside the picture count as not masked, so a defect that reaches the border is
    // outlined there too. The coordinates are signed because the neighbour of column 0 is -1.
    const auto in_mask = [&](int64_t x, int64_t y) {
      return x >= 0 && y >= 0 && x < int64_t(w) && y < int64_t(h) && p.mask[cell(uint32_t(x), uint32_t(y))];
    };
    for (int64_t y = 0; y < int64_t(h); ++y)
      for (int64_t x = 0; x < int64_t(w); ++x) {
        if (!in_mask(x, y)) continue;
        // A pixel with mask on all four sides is inside the defect and keeps its heat colour; only
        // the rim is painted. This runs after the tinting, so the outline lies on top.
        if (in_mask(x - 1, y) && in_mask(x + 1, y) && in_mask(x, y - 1) && in_mask(x, y + 1)) continue;
        uint8_t* d = img.pixels.data() + (size_t(y) * w + size_t(x)) * 3;
        d[0] = 0, d[1] = 230, d[2] = 255;
      }
    return imaging::encode_jpeg(img, 85);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<HeatExample> product_examples(const fs::path& cache, const std::string& name,
                                          const std::vector<ScoredPicture>& scored) {
  std::vector<const ScoredPicture*> covered, false_alarms;
  for (const auto& s : scored) {
    if (s.covered) covered.push_back(&s);
    if (s.false_area > 0) false_alarms.push_back(&s);
  }
  // Least covered first: the front serves as "missed" and the back as "found". The stable sort
  // keeps pictures with equal values in scoring order.
  std::stable_sort(covered.begin(), covered.end(), [](const ScoredPicture* a, const ScoredPicture* b) {
    return std::strong_order(*a->covered, *b->covered) < 0;
  });
  std::stable_sort(false_alarms.begin(), false_alarms.end(), [](const ScoredPicture* a, const ScoredPicture* b) {
    return std::strong_order(a->false_area, b->false_area) > 0;
  });
  struct Wanted {
    const ScoredPicture* picture;
    const char* kind;
  };
  std::vector<Wanted> wanted;
  const auto take = [&](const char* kind, auto first, auto last) {
    // Takes up to four pictures from one end of a list. With fewer than eight covered pictures the
    // same one can be both "missed" and "found": of five, "missed" takes the first four and
    // "found" the last four.
    for (size_t i = 0; i < kExamples && first != last; ++i, ++first) wanted.push_back({*first, kind});
  };
  take("missed", covered.begin(), covered.end());
  take("false_alarm", false_alarms.begin(), false_alarms.end());
  take("found", covered.rbegin(), covered.rend());
  // Drawn side by side; written in order, so the file numbers count only the examples kept.
  std::vector<std::vector<uint8_t>> jpegs(wanted.size());
  parallel_for(wanted.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) jpegs[i] = draw_heat_example(*wanted[i].picture);
  });
  const std::string stem = name.empty() ? std::string("model") : datasets::file_name_safe(name);
  std::vector<HeatExample> examples;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (jpegs[i].empty()) continue;  // an example that cannot be drawn is left out
    const ScoredPicture& p = *wanted[i].picture;
    // The number runs on across the kinds, for example missed-0, missed-1, false_alarm-2.
    const fs::path file = cache / fmt::format("{}-{}-{}.jpg", stem, wanted[i].kind, examples.size());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    // The flush is checked as well, because a full disk may show only when buffered bytes are
    // written out. A failed example is not listed, and its number is used again.
    if (!f.write(reinterpret_cast<const char*>(jpegs[i].data()), std::streamsize(jpegs[i].size())) || !f.flush())
      continue;
    examples.push_back({p.path, file, wanted[i].kind, p.bad ? "bad" : "good", p.covered, p.false_area, p.score});
  }
  return examples;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

Json HeatExample::to_json() const {
  Json j = Json::object();
  j["picture"] = picture.string();
  j["overlay"] = overlay.string();
  j["kind"] = kind;
  j["truth"] = truth;
  j["covered"] = covered ? json_f32(*covered) : Json(nullptr);
  j["false_area"] = json_f32(false_area);
  j["score"] = json_f32(score);
  return j;
}

Json ProductCheck::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["metrics"] = metrics ? metrics->to_json() : Json(nullptr);
  j["no_mask"] = no_mask;
  Json list = Json::array();
  for (const auto& e : examples) list.push_back(e.to_json());
  j["examples"] = std::move(list);
  return j;
}

Json HeatmapReport::to_json() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const auto& p : products) list.push_back(p.to_json());
  j["products"] = std::move(list);
  j["all"] = all ? all->to_json() : Json(nullptr);
  j["out"] = out.string();
  j["seconds"] = seconds;
  j["backend"] = backend;
  return j;
}

Json HeatmapProgress::to_json() const {
  Json j = Json::object();
  switch (stage) {
    case Stage::Loading: j["stage"] = "loading"; break;
    case Stage::Pictures:
      j["stage"] = "pictures";
      j["done"] = done;
      j["total"] = total;
      break;
    case Stage::Drawing: j["stage"] = "drawing"; break;
  }
  return j;
}

// Looks for the mask by swapping one folder name in the picture's path, starting with the folder
// nearest the file. For test/crack/003.png the "test" part becomes "ground_truth", and
// ground_truth/crack/003.png is tried before ground_truth/crack/003_mask.png. The first regular
// file found wins, so the order of candidates and endings matters.
std::optional<fs::path> find_defect_mask(const fs::path& picture) {
  if (!picture.has_filename() || !picture.has_parent_path()) return std::nullopt;
  const std::string name = picture.filename().string();
  const size_t dot = name.rfind('.');
  // Cuts at the last dot only, so "a.b.png" gives "a.b"; a name whose only dot comes first is kept
  // whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const fs::path parent = picture.parent_path();
  const std::vector<fs::path> parts(parent.begin(), parent.end());
  for (size_t i = parts.size(); i-- > 0;) {
    const std::string low = lower_ascii(parts[i].string());
    std::vector<const char*> candidates;
    if (low == "image" || low == "images" || low == "imgs")
      candidates = {"Masks", "masks", "mask", "ground_truth"};
    else if (low == "test")
      candidates = {"ground_truth", "masks", "Masks"};
    else
      continue;
    for (const char* candidate : candidates) {
      fs::path folder;
      // Only part i changes; the folders above and below it stay, which keeps the defect type in
      // the path.
      for (size_t k = 0; k < parts.size(); ++k) folder /= k == i ? fs::path(candidate) : parts[k];
      for (const std::string& file : {stem + ".png", stem + "_mask.png", stem + ".PNG", stem + ".bmp"}) {
        std::error_code ec;
        if (fs::is_regular_file(folder / file, ec)) return folder / file;
      }
    }
  }
  return std::nullopt;
}

std::vector<float> heat_grid(const ScoreGrid& g) {
  const size_t rows = size_t(g.grid[0]), cols = size_t(g.grid[1]);
  std::vector<float> heat(kHeatCells, 0.0f);
  // An empty grid, or one with fewer cells than its stated size, gives a heat map of zeros instead
  // of a read past the end.
  if (rows == 0 || cols == 0 || g.cells.size() < rows * cols) return heat;
  const auto axis = [](size_t o, size_t n, size_t& a, size_t& b, float& f) {
    // Finds the two source cells around an output cell and the weight f of the second. With n =
    // 32, o = 5 gives 5.5 × 0.25 - 0.5 = 0.875, so cells 0 and 1 with f = 0.875. At the edges the
    // position or the index is clamped: o = 0 reads cell 0, and o = 127 reads cell 31 twice.
    const float s = std::max(0.0f, (float(o) + 0.5f) * float(n) / float(kHeatSide) - 0.5f);
    const size_t s0 = size_t(std::floor(s));
    f = s - float(s0);
    a = std::min(n - 1, s0);
    b = std::min(n - 1, s0 + 1);
  };
  for (size_t y = 0; y < kHeatSide; ++y) {
    size_t ya, yb;
    float fy;
    axis(y, rows, ya, yb, fy);
    for (size_t x = 0; x < kHeatSide; ++x) {
      size_t xa, xb;
      float fx;
      axis(x, cols, xa, xb, fx);
      const auto c = [&](size_t r, size_t k) { return g.cells[r * cols + k]; };
      heat[y * kHeatSide + x] =
          (fx * c(yb, xb) + (1 - fx) * c(yb, xa)) * fy + (fx * c(ya, xb) + (1 - fx) * c(ya, xa)) * (1 - fy);
    }
  }
  return heat;
}

// Runs the whole check on the calling thread, apart from the background reads and the loops handed
// to the pool. The requests are checked before the cache folder is touched, so a wrong product
// name or a dataset without usable labels leaves earlier results in place.
HeatmapReport run_heatmap_check(const datasets::DatasetScan& scan, const std::vector<std::string>& wanted,
                                const fs::path& model_folder, const fs::path& backbone_folder, const fs::path& cache,
                                infer::DeviceChoice device, const HeatmapProgressFn& progress,
                                const std::atomic<bool>& cancel) {
  using Stage = HeatmapProgress::Stage;
  const auto start = std::chrono::steady_clock::now();
  progress({Stage::Loading});
  AnomalyRuntime runtime = load_anomaly_runtime(read_product_set(model_folder), backbone_folder, device);

  std::vector<std::string> names = wanted;
  // With no names given, a product set is checked on all its products, and a model of one product
  // on whatever products the dataset names.
  if (names.empty() && runtime.products.size() > 1) {
    for (const auto& p : runtime.products) names.push_back(p.name);
  } else if (names.empty()) {
    std::set<std::string> distinct;
    for (const auto& p : scan.pictures) distinct.insert(p.product);
    names.assign(distinct.begin(), distinct.end());
  }
  if (runtime.products.size() == 1 && names.size() >= 2)
    throw Error(fmt::format("this model covers one product, and the dataset has {}: choose the one it was trained on",
                            names.size()));

  // If even one picture in the dataset carries a split, only test pictures count; otherwise all
  // labelled pictures do.
  const bool splits = std::any_of(scan.pictures.begin(), scan.pictures.end(),
                                  [](const auto& p) { return p.split != PictureSplit::Unsplit; });
  std::vector<CheckJob> jobs;
  size_t total = 0;
  for (const std::string& name : names) {
    CheckJob job{name, 0, {}};
    if (runtime.products.size() > 1) {
      auto it = std::find_if(runtime.products.begin(), runtime.products.end(),
                             [&](const AnomalyProduct& p) { return p.name == name; });
      if (it == runtime.products.end()) {
        std::vector<std::string> have;
        for (const auto& p : runtime.products) have.push_back(p.name);
        throw Error(fmt::format("the product set has no product {} (it has {})", name, joined(have)));
      }
      job.product = size_t(it - runtime.products.begin());
    }
    std::vector<TestPicture> bad, good;
    for (const auto& p : scan.pictures) {
      if (p.product != name || p.label == PictureLabel::Unlabelled) continue;
      if (splits && p.split != PictureSplit::Test) continue;
      (p.label == PictureLabel::Bad ? bad : good).push_back({p.path, p.label == PictureLabel::Bad});
    }
    // The limits apply to each product. Thinning spreads the choice over the list: 500 bad
    // pictures give a step of 2.5 and the indices 0, 2, 5, 7 and so on.
    job.pictures = thin_evenly(bad, kMaxBad);
    for (auto& g : thin_evenly(good, kMaxGood)) job.pictures.push_back(std::move(g));
    total += job.pictures.size();
    jobs.push_back(std::move(job));
  }
  if (total == 0) throw Error(fmt::format("no test pictures with good/bad labels for {}", joined(names)));

  std::error_code ignored, ec;
  // Everything in the cache folder is deleted, so it must hold nothing but these drawings. A
  // failed removal is ignored, but the folder has to exist afterwards.
  fs::remove_all(cache, ignored);
  fs::create_directories(cache, ec);
  if (ec) throw Error(ec.message());

  // The next pictures and their masks are read while the backbone works on this one.
  std::vector<const TestPicture*> order;
  // Must list the pictures just as the scoring loops below visit them, since the front of the
  // queue is taken as the current picture. The pointers reach into `jobs`, which must not change
  // from here on.
  for (const CheckJob& job : jobs)
    for (const TestPicture& t : job.pictures) order.push_back(&t);
  // Declared after `jobs` and `order` so that it is destroyed first: when an error leaves the
  // function, these futures wait for their threads, which still read those pictures.
  std::deque<std::future<DecodedPicture>> ahead;
  size_t queued = 0;
  const auto read_ahead = [&] {
    for (; queued < order.size() && ahead.size() < kReadAhead; ++queued)
      ahead.push_back(std::async(std::launch::async, decode_test_picture, std::cref(*order[queued])));
  };

  HeatmapReport report;
  PixelTally overall;
  uint64_t done = 0;
  for (const CheckJob& job : jobs) {
    PixelTally tally;
    ProductCheck check{job.name, std::nullopt, 0, {}};
    std::vector<ScoredPicture> scored;
    for (const TestPicture& t : job.pictures) {
      if (cancel.load()) throw Error("stopped");
      // Reports the pictures finished before this one, so the count starts at 0, and skipped
      // pictures count as well. The full total is reported once after the last product.
      progress({Stage::Pictures, done++, total});
      read_ahead();
      DecodedPicture read = ahead.front().get();
      ahead.pop_front();
      // The first call makes sure there is something to wait for; this one refills the freed
      // place, so reading goes on during the scoring.
      read_ahead();
      if (read.failure) std::rethrow_exception(read.failure);
      // Its mask is all zeros, so tallying it would count the defect as normal cells. It is
      // counted in no_mask instead.
      if (read.no_mask) {
        ++check.no_mask;
        continue;
      }
      if (!read.frame) {
        logger("zorq_runtime::heatmap_check")->warn("skipping {}: {}", display_path(t.path), read.error);
        continue;
      }
      const std::span<const float> features = infer::run_backbone(runtime.backbone, *read.frame);
      const ScoreGrid grid = score_patches(runtime, job.product, features);
      ScoredPicture s{t.path, heat_grid(grid), std::move(read.mask), std::nullopt, 0, grid.score, t.bad};
      tally.add_picture(s.heat, s.mask);
      size_t defect = 0, hit = 0, false_hit = 0;
      for (size_t i = 0; i < kHeatCells; ++i) {
        // The same 0.5 at which the drawn tint jumps, so the numbers and the overlay agree on what
        // is hot.
        const bool hot = s.heat[i] >= 0.5f;
        if (s.mask[i]) {
          ++defect;
          hit += hot;
        } else {
          false_hit += hot;
        }
      }
      if (defect > 0) s.covered = float(hit) / float(defect);
      // The divisor is at least 1 for a mask that covers every cell.
      s.false_area = float(false_hit) / float(std::max<size_t>(1, kHeatCells - defect));
      scored.push_back(std::move(s));
    }
    overall.merge(tally);
    progress({Stage::Drawing});
    check.examples = product_examples(cache, job.name, scored);
    check.metrics = pixel_auroc_pro(tally);
    report.products.push_back(std::move(check));
  }
  progress({Stage::Pictures, total, total});
  // For several products the figure comes from the pooled cells and regions and is not the mean of
  // the product figures, so a product with more pictures weighs more.
  report.all = report.products.size() == 1 ? report.products[0].metrics : pixel_auroc_pro(overall);
  report.out = cache;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.backend = feature_summary_text(runtime);
  return report;
}

}  // namespace zorq::anomaly
