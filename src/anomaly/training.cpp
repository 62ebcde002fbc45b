/*
 * Builds one model from good pictures and saves it as the last step. Pictures pass through the
 * backbone in work-list order, and their feature maps stay in memory for the rest of the run. The
 * maps not held out form a calibration bank, against which the held-out ones are scored to learn
 * the threshold; a second bank from all the maps is the one saved. Fingerprints come from the same
 * maps and let a product set tell its models apart. A stop or a failure leaves by exception, so
 * callers get a summary only for a finished model.
 */
#include "anomaly/training.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>

#include "anomaly/coreset.h"
#include "anomaly/model_folder.h"
#include "anomaly/scoring.h"
#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/text.h"
#include "core/util.h"
#include "infer/anomaly_backbone.h"
#include "media/pictures.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void stopped() { throw Error("training stopped"); }

// Joins the maps into one row-major matrix. It takes pointers so that both banks can draw on the
// same maps without a copy until this point.
std::vector<float> concat(const std::vector<const std::vector<float>*>& maps) {
  size_t n = 0;
  for (const auto* m : maps) n += m->size();
  std::vector<float> out;
  out.reserve(n);
  for (const auto* m : maps) out.insert(out.end(), m->begin(), m->end());
  return out;
}

// Expects two vectors of equal size and length 1, as pooled_embedding returns them; otherwise 1 -
// dot is no cosine distance.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0;
  for (size_t k = 0; k < a.size(); ++k) dot += a[k] * b[k];
  return 1.0f - dot;
}

// How far a good picture that training has not seen may lie from its nearest fingerprint. The
// nearest distances among a handful of pictures say little about the next one (their draws may
// happen to lie close together), so the spread of good pictures is the widest distance between
// two of them, and the radius twice that. A radius too wide only lets a picture of an unknown
// product be scored as its nearest product; one too narrow turns good pictures away.
float fingerprint_radius(const std::vector<std::vector<float>>& prints) {
  float widest = 0;
  for (size_t i = 0; i < prints.size(); ++i)
    for (size_t j = i + 1; j < prints.size(); ++j) {
      const float d = cosine_distance(prints[i], prints[j]);
      if (d > widest) widest = d;  // NaN never wins
    }
  // Pictures that are nearly alike would give a radius close to 0, hence the floor: a widest
  // distance of 0.001 gives 0.005, and 0.01 gives 0.02.
  return std::max(2.0f * widest, 0.005f);
}

// Holds a frame or the reason there is none. Carrying the failure as text lets the training loop
// skip one bad picture instead of ending on its exception.
struct ReadPicture {
  std::optional<Frame> frame;
  std::string error;
};

constexpr size_t kReadAhead = 3;  // pictures decoded ahead of the backbone

ReadPicture read_one(const fs::path& path) {
  // On its own thread, beside the backbone: loops sent to the pool would queue behind the
  // backbone's (and with one thread allowed, wait for it).
  const SerialLoops serial;
  try {
    return {load_rgb_picture(path), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

// Writes just the numbers that mean something for the stage, so a reader has to look at "stage"
// before expecting done, total or pass.
Json AnomalyProgress::to_json() const {
  Json j = Json::object();
  switch (stage) {
    case Stage::Loading: j["stage"] = "loading"; break;
    case Stage::Features:
      j["stage"] = "features";
      j["done"] = done;
      j["total"] = total;
      break;
    case Stage::Bank:
      j["stage"] = "bank";
      j["pass"] = pass;
      j["done"] = done;
      j["total"] = total;
      break;
    case Stage::Calibrating: j["stage"] = "calibrating"; break;
    case Stage::Saving: j["stage"] = "saving"; break;
  }
  return j;
}

Json AnomalyTrainSummary::to_json() const {
  Json j = Json::object();
  j["dir"] = dir.string();
  j["images"] = images;
  j["skipped_ng"] = skipped_ng;
  j["unreadable"] = unreadable;
  j["bank_size"] = bank_size;
  j["threshold"] = json_f32(threshold);
  Json scores = Json::array();
  for (float s : held_out_scores) scores.push_back(json_f32(s));
  j["held_out_scores"] = std::move(scores);
  j["backend"] = backend;
  j["augmented"] = augmented;
  return j;
}

Frame load_rgb_picture(const fs::path& path) {
  media::Picture8 pic = media::read_picture(path);
  const size_t n = size_t(pic.width) * pic.height;
  const unsigned ch = media::channel_count(pic.layout);
  std::vector<uint8_t> px(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = pic.samples.data() + i * ch;
    uint8_t* d = px.data() + i * 4;
    // With three or more channels the first three are copied and a fourth is dropped; with fewer,
    // the first sample is repeated as grey and a second one is ignored.
    if (ch >= 3) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];
    }
    d[3] = 255;
  }
  return Frame::make("dataset", 0, pic.width, pic.height, size_t(pic.width) * 4, PixelFormat::Rgba8,
                     own_pixels(std::move(px)));
}

// With the default settings, 60000 rows give 6000; 30000 rows give 3000, raised to 4000; 2000 rows
// give 200, raised to 2000, which is all of them.
uint64_t bank_target_size(const AnomalyTrainSettings& s, uint64_t rows) {
  const float product = float(rows) * s.bank_fraction;
  uint64_t target = 0;
  // Converting a float of 2^64 or more to uint64_t is undefined, so it is caught first. A negative
  // or NaN product passes both tests and leaves 0, which the clamp lifts to the lower bound.
  if (product >= 18446744073709551615.0f)
    target = std::numeric_limits<uint64_t>::max();
  else if (product > 0)
    target = uint64_t(product);
  // std::clamp needs its lower bound not to exceed the upper one. When bank_max is set below
  // bank_min, the upper bound is raised and bank_min wins.
  return std::clamp(target, std::min(rows, s.bank_min), std::max(std::min(rows, s.bank_min), std::min(rows, s.bank_max)));
}

// Scores 1, 2, 3 with margin 1 have mean 2 and variance 2/3, so mean + 3σ is about 4.45 and beats
// the largest score, 3. The variance divides by the count, not by the count less one.
float held_out_threshold(const std::vector<float>& scores, float margin) {
  const float k = float(scores.size());
  float sum = 0, top = 0;
  for (float s : scores) {
    sum += s;
    if (s > top) top = s;
  }
  const float mean = sum / k;
  float var = 0;
  for (float s : scores) var += (s - mean) * (s - mean);
  const float spread = mean + 3.0f * std::sqrt(var / k);
  // NaN is tested by hand because std::max would return it as its first argument. An empty list
  // gets here with a NaN spread and a top of 0, and ends at the floor below.
  float t = std::isnan(spread) ? top * margin : std::max(spread, top * margin);
  // Held-out pictures that match the bank exactly give 0; a zero border would turn every
  // relative score into NaN, written as null, and the model could not be read back.
  if (!(t >= 1e-6f)) t = 1e-6f;
  return t;
}

// Without given flags every fifth picture is held out: 4, 9, 14 and so on. When flags are given,
// their count also limits how many pictures are used.
std::vector<std::pair<size_t, bool>> training_work_list(size_t pictures, const std::optional<std::vector<bool>>& held_out,
                                                        uint64_t max_pictures) {
  std::vector<std::pair<size_t, bool>> list;
  const size_t n = held_out ? std::min(pictures, held_out->size()) : pictures;
  for (size_t i = 0; i < n; ++i) list.emplace_back(i, held_out ? (*held_out)[i] : i % 5 == 4);
  // Takes evenly spaced entries instead of the first ones, so the whole list stays represented.
  // For 1000 pictures and a cap of 400 the step is 2.5, which picks 0, 2, 5, 7, 10.
  if (list.size() > max_pictures) {
    const double step = double(list.size()) / double(max_pictures);
    std::vector<std::pair<size_t, bool>> capped;
    capped.reserve(max_pictures);
    for (uint64_t i = 0; i < max_pictures; ++i) capped.push_back(list[size_t(double(i) * step)]);
    list = std::move(capped);
  }
  const size_t held = size_t(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.second; }));
  // Calibration needs pictures on both sides. The cap can remove one side: in the 1000 to 400 case
  // the picked indices end in 0, 2, 5 or 7, so no held-out picture is left. The flags are then set
  // anew by place in the list.
  if (held == 0 || held == list.size())
    for (size_t i = 0; i < list.size(); ++i) list[i].second = i % 5 == 4;
  return list;
}

// Makes two banks on purpose. Scoring held-out pictures against a bank that contains them would
// give distances near 0 and a threshold far too low, so the first bank leaves them out. Once the
// threshold is known, the second bank uses all the pictures.
AnomalyTrainSummary train_anomaly_model(const std::vector<fs::path>& pictures, const std::optional<std::vector<bool>>& held_out,
                                        const std::string& dataset, const fs::path& backbone_folder,
                                        const std::string& backbone_name, const fs::path& out,
                                        const AnomalyTrainSettings& settings, const AnomalyProgressFn& progress,
                                        const std::atomic<bool>& cancel) {
  using Stage = AnomalyProgress::Stage;
  // Counted before the backbone is loaded, so a hopeless request fails early.
  const auto work = training_work_list(pictures.size(), held_out, settings.max_pictures);
  if (work.size() < kMinTrainPictures)
    throw Error(fmt::format("{}; at least {} are needed (100–300 work well)",
                            count_text(work.size(), "good picture", "good pictures"), kMinTrainPictures));

  progress({Stage::Loading});
  infer::FeatureBackbone backbone = infer::load_backbone(backbone_folder, settings.device);
  infer::PatchScorer scorer = infer::load_scorer(backbone_folder, settings.device);
  const uint64_t dims = backbone.dims;
  if (dims == 0) throw Error(fmt::format("{} gives no values per patch; it cannot train a model", display_path(backbone_folder)));

  const uint32_t copies = imaging::is_active(settings.augment) ? settings.augment.copies : 0;
  // One random state runs through all the copies in picture order, so a picture added, removed or
  // newly held out changes the draws of those after it.
  uint64_t state = imaging::augment_state(settings.seed);

  // maps and flags grow together and share an index. It counts pictures that could be read, so it
  // is not the index into work.
  std::vector<std::vector<float>> maps;
  std::vector<bool> flags;
  std::vector<std::vector<float>> augmented;
  uint64_t unreadable = 0;
  const uint64_t total = work.size();
  // The next pictures are decoded while the backbone works on this one.
  std::deque<std::future<ReadPicture>> ahead;
  size_t queued = 0;
  const auto read_ahead = [&] {
    for (; queued < work.size() && ahead.size() < kReadAhead; ++queued)
      ahead.push_back(std::async(std::launch::async, read_one, pictures[work[queued].first]));
  };
  for (size_t i = 0; i < work.size(); ++i) {
    // Makes sure there is a front to wait for, which matters on the first round. The second call,
    // after the pop, refills the freed slot so that decoding goes on during the backbone run.
    read_ahead();
    ReadPicture read = ahead.front().get();
    ahead.pop_front();
    read_ahead();
    if (cancel.load()) stopped();
    progress({Stage::Features, 0, i, total});
    if (!read.frame) {
      logger("zorq_runtime::anomaly")->warn("skipping: {}", read.error);
      ++unreadable;
      continue;
    }
    maps.push_back(infer::backbone_features(backbone, *read.frame));
    flags.push_back(work[i].second);
    // A held-out picture gets no copies: they would enter the calibration bank and make that
    // picture look familiar.
    if (work[i].second) continue;
    const Frame& f = *read.frame;
    for (uint32_t c = 0; c < copies; ++c) {
      const imaging::Augmentation aug = imaging::draw_augmentation(settings.augment, state);
      // The augmentation is called with three packed channels, so alpha is dropped and rows are
      // read by the frame's stride, which may exceed width × 4. The result may have another size,
      // so the way back uses the changed width and height.
      std::vector<uint8_t> rgb(size_t(f.width) * f.height * 3);
      const auto bytes = f.bytes();
      for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
          for (int k = 0; k < 3; ++k)
            rgb[(size_t(y) * f.width + x) * 3 + size_t(k)] = bytes[size_t(y) * f.stride + size_t(x) * 4 + size_t(k)];
      const imaging::AugmentedPicture changed = imaging::augment_picture(aug, rgb, f.width, f.height, 3);
      std::vector<uint8_t> rgba(size_t(changed.width) * changed.height * 4);
      for (size_t p = 0; p < size_t(changed.width) * changed.height; ++p) {
        for (int k = 0; k < 3; ++k) rgba[p * 4 + size_t(k)] = changed.bytes[p * 3 + size_t(k)];
        rgba[p * 4 + 3] = 255;
      }
      const Frame copy = Frame::make(f.source, f.seq, changed.width, changed.height, size_t(changed.width) * 4,
                                     PixelFormat::Rgba8, own_pixels(std::move(rgba)));
      augmented.push_back(infer::backbone_features(backbone, copy));
    }
  }
  progress({Stage::Features, 0, total, total});
  // Counted again because unreadable pictures may have brought the number below the minimum.
  if (maps.size() < kMinTrainPictures)
    throw Error(fmt::format("only {} could be read; at least {} are needed", count_text(maps.size(), "picture", "pictures"),
                            kMinTrainPictures));

  const size_t held_count = size_t(std::count(flags.begin(), flags.end(), true));
  // Unreadable pictures can empty one side of the split, so it is redone by place. At least five
  // maps remain here, so index 4 is held out and 0 to 3 are not. The copies go because the picture
  // they came from may now be held out.
  if (held_count == 0 || held_count == flags.size()) {
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = i % 5 == 4;
    augmented.clear();
  }
  // These point into maps and augmented, so neither vector may grow or be cleared from here on.
  std::vector<const std::vector<float>*> calibration_maps, final_maps;
  for (size_t i = 0; i < maps.size(); ++i) {
    if (!flags[i]) calibration_maps.push_back(&maps[i]);
    final_maps.push_back(&maps[i]);
  }
  for (const auto& m : augmented) {
    calibration_maps.push_back(&m);
    final_maps.push_back(&m);
  }

  std::vector<float> calibration_bank;
  {
    // The joined rows repeat all the features picked above, so the block ends their life as soon
    // as the bank exists.
    const std::vector<float> rows = concat(calibration_maps);
    calibration_bank = coreset_subsample(
        rows, dims, bank_target_size(settings, rows.size() / dims),
        [&](uint64_t done, uint64_t all) { progress({Stage::Bank, 1, done, all}); }, cancel);
  }

  progress({Stage::Calibrating});
  std::vector<float> scores;
  for (size_t i = 0; i < maps.size(); ++i) {
    if (!flags[i]) continue;
    if (cancel.load()) stopped();
    const std::vector<float> d = infer::run_patch_scorer(scorer, maps[i], calibration_bank, dims);
    // The threshold of 1 is a filler: raw does not depend on it.
    scores.push_back(smooth_score_grid(d, backbone.grid, 1.0f).raw);
  }
  calibration_bank = {};
  const float threshold = held_out_threshold(scores, settings.margin);

  std::vector<std::vector<float>> prints;
  prints.reserve(maps.size());
  // Held-out pictures count here too, but augmented copies do not, so the radius reflects real
  // pictures alone.
  for (const auto& m : maps) prints.push_back(pooled_embedding(m, dims));
  const float radius = fingerprint_radius(prints);

  std::vector<float> bank;
  {
    const std::vector<float> rows = concat(final_maps);
    bank = coreset_subsample(
        rows, dims, bank_target_size(settings, rows.size() / dims),
        [&](uint64_t done, uint64_t all) { progress({Stage::Bank, 2, done, all}); }, cancel);
  }
  // The last point at which a stop counts; after it the model is saved.
  if (cancel.load()) stopped();

  progress({Stage::Saving});
  std::vector<float> relative;
  // On the scale of the heat map, rounded to three decimals: a score of 0.9 with threshold 1.2
  // gives 0.375.
  for (float s : scores) relative.push_back(std::round(s * 0.5f / threshold * 1000.0f) / 1000.0f);

  AnomalyModel model;
  ModelInfo& info = model.info;
  info.backbone = backbone_name;
  info.dims = dims;
  info.grid = backbone.grid;
  // Has to be read before the bank is moved into the model below.
  info.bank_size = bank.size() / dims;
  info.threshold = threshold;
  info.created = utc_timestamp(std::chrono::system_clock::now());
  const uint64_t augmented_count = augmented.size();
  info.trained_on = {dataset, maps.size(), scores.size(), relative, "", augmented_count};
  if (augmented_count > 0) info.trained_on.augment = imaging::augment_spec_text(settings.augment);
  info.fingerprints = Fingerprints{maps.size(), radius};
  // One row of dims values per picture, end to end, which is how nearest_product walks them.
  for (const auto& p : prints) model.fingerprints.insert(model.fingerprints.end(), p.begin(), p.end());
  model.bank = std::move(bank);
  save_anomaly_model(model, out);

  AnomalyTrainSummary summary;
  summary.dir = out;
  summary.images = maps.size();
  summary.unreadable = unreadable;
  summary.bank_size = info.bank_size;
  summary.threshold = threshold;
  summary.held_out_scores = relative;
  summary.backend = fmt::format("features on {}, matching on {}", infer::display_name(backbone.provider()),
                                infer::display_name(scorer.provider));
  summary.augmented = augmented_count;
  return summary;
}

}  // namespace zorq::anomaly
