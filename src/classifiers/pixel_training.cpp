/*
 * Trains a random forest to tell mask pixels from the rest, scores it on held-back pairs and
 * writes it to a file. train_pixel_forest matches pictures with masks, samples labelled pixels
 * from the training pictures and their changed copies into one matrix, grows trees on it, then
 * compares predictions for the last pairs with their masks. Pixel sampling, augmentation and tree
 * growing all start from one seed, so the order of pairs and of random draws is part of the
 * result. A cancel while features are computed throws; a later one keeps the trees grown so far.
 */
#include "classifiers/pixel_training.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "classifiers/forest.h"
#include "core/error.h"
#include "core/text.h"
#include "imaging/augment.h"
#include "imaging/boundary_match.h"
#include "imaging/thinning.h"
#include "media/pairing.h"
#include "media/pictures.h"

namespace zorq::classifiers {

namespace fs = std::filesystem;

namespace {

using Files = std::unordered_map<uint64_t, fs::path>;

// ---- settings, with the trainer's own fallbacks ----

std::string text_setting(const Json& s, const char* key) {
  // A missing key and a value that isn't a string both read as empty text, so callers need only
  // test for empty.
  const auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return "";
  return std::string(trim_unicode(it->get_ref<const std::string&>()));
}

// Only integral JSON numbers count; anything else is missing.
std::optional<int64_t> int_setting(const Json& s, const char* key) {
  const auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer is true for them too; the cap keeps
  // those above INT64_MAX from turning negative.
  if (it->is_number_unsigned()) return int64_t(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(INT64_MAX)));
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// The floor applies to the fallback as well as to the setting. With floor 1, both 0 and -5 become
// 1; as floors here are 0 or 1, the cast to unsigned can't wrap.
uint64_t at_least(const Json& s, const char* key, int64_t floor, int64_t fallback) {
  return uint64_t(std::max(int_setting(s, key).value_or(fallback), floor));
}

// Reads unsigned seeds directly, because int_setting would cap those above INT64_MAX to one value.
// Negative, fractional and missing seeds become 0.
uint64_t seed_setting(const Json& s) {
  const auto it = s.find("seed");
  if (it != s.end() && it->is_number_unsigned()) return it->get<uint64_t>();
  return uint64_t(std::max<int64_t>(int_setting(s, "seed").value_or(0), 0));
}

// ---- pictures ----

struct RgbPicture {
  uint32_t width = 0, height = 0;
  PixelBytes rgb;  // 3 bytes a pixel, rows packed
};

RgbPicture read_rgb(const fs::path& path) {
  media::Picture8 p = media::read_picture(path);
  RgbPicture out{p.width, p.height, {}};
  const size_t n = size_t(p.width) * p.height;
  const unsigned ch = media::channel_count(p.layout);
  if (p.layout == media::SampleLayout::Rgb) {
    out.rgb = std::move(p.samples);
    return out;
  }
  out.rgb.resize(n * 3);
  // Rgba keeps its first three channels and drops alpha; any other layout repeats its first
  // channel as red, green and blue.
  const bool colour = p.layout == media::SampleLayout::Rgba;
  for (size_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < 3; ++c) out.rgb[i * 3 + c] = p.samples[i * ch + (colour ? c : 0)];
  return out;
}

ForestInput planes_of(const RgbPicture& p, bool colour) {
  return forest_input_planes(p.rgb, p.width, p.height, size_t(p.width) * 3, 3, colour);
}

// A picture, its mask and, when there is one, the area where pixels count.
struct Pair {
  fs::path picture, mask;
  std::optional<fs::path> valid;
};

std::vector<uint8_t> valid_area(const Pair& pair, uint32_t w, uint32_t h) {
  // With no valid area every pixel gets 1, the value sample_picture_pixels looks for.
  if (!pair.valid) return std::vector<uint8_t>(size_t(w) * h, 1);
  return media::load_matching_mask(*pair.valid, w, h);
}

// Pictures and masks matched by the number in their names, in number order.
std::vector<Pair> pairs_by_number(const Files& pictures, const Files& masks, const Files& valid) {
  std::vector<uint64_t> numbers;
  for (const auto& [number, picture] : pictures) {
    const auto mask = masks.find(number);
    // When the picture and mask patterns both match one file, that file would be paired with
    // itself; such numbers are dropped.
    if (mask != masks.end() && !(mask->second == picture)) numbers.push_back(number);
  }
  // The maps have no fixed order. Sorting decides which pairs train and which are held back, so it
  // must stay for runs to be repeatable.
  std::sort(numbers.begin(), numbers.end());
  std::vector<Pair> out;
  for (const uint64_t n : numbers) {
    const auto v = valid.find(n);
    out.push_back({pictures.at(n), masks.at(n), v == valid.end() ? std::nullopt : std::optional<fs::path>(v->second)});
  }
  return out;
}

// Name (without its extension) -> picture file of a folder.
std::map<std::string, fs::path> pictures_by_stem(const fs::path& folder) {
  std::vector<fs::path> files;
  context_cannot_read_folder(folder, [&] {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file() && media::is_picture_file(entry.path())) files.push_back(entry.path());
  });
  // Folder listings come in no fixed order; sorting makes a name clash report the same two files
  // each time.
  std::sort(files.begin(), files.end());
  std::map<std::string, fs::path> out;
  for (const fs::path& file : files) {
    // The key lacks the extension, so a.png and a.jpg clash: a mask named a could belong to
    // either.
    const auto [it, fresh] = out.emplace(file.stem().string(), file);
    if (!fresh)
      throw Error(fmt::format("{} and {} in {} have one name; keep one of them", display_path(it->second.filename()),
                              display_path(file.filename()), display_path(folder)));
  }
  return out;
}

// The pictures of `folder`/images with the masks of the same names (any picture type) in
// `folder`/masks, in name order.
std::vector<Pair> pairs_by_name(const fs::path& folder) {
  const std::map<std::string, fs::path> pictures = pictures_by_stem(folder / "images");
  const std::map<std::string, fs::path> masks = pictures_by_stem(folder / "masks");
  std::vector<Pair> out;
  // A picture without a mask, or a mask without a picture, is passed over without an error.
  for (const auto& [name, picture] : pictures)
    if (const auto mask = masks.find(name); mask != masks.end()) out.push_back({picture, mask->second, std::nullopt});
  return out;
}

// Connected inputs win over the folder settings, which are then not read at all. Otherwise files
// are matched by number in the folder itself, and only if that finds no pair by name in its images
// and masks subfolders. One numbered pair is thus enough to keep the subfolders from being looked
// at.
std::vector<Pair> find_pairs(const Json& settings, const std::map<std::string, fs::path>& inputs) {
  if (const auto from_block = inputs.find("images"); from_block != inputs.end()) {
    const auto targets = inputs.find("targets");
    if (targets == inputs.end()) throw Error("connect the masks to the Train node's `targets` input");
    Files valid;
    if (const auto v = inputs.find("valid"); v != inputs.end()) valid = media::files_by_number(v->second, "*.png");
    std::vector<Pair> pairs = pairs_by_number(media::files_by_number(from_block->second, "*.png"),
                                              media::files_by_number(targets->second, "*.png"), valid);
    if (pairs.empty())
      throw Error("no image/mask pairs with matching numbers in the frames that reached the Train node");
    return pairs;
  }
  const std::string folder = text_setting(settings, "folder");
  std::error_code ec;
  // The error_code form makes a path that can't be examined count as no folder, giving this
  // message instead of a filesystem exception.
  if (folder.empty() || !fs::is_directory(folder, ec))
    throw Error(fmt::format("the images folder '{}' doesn't exist", folder));
  const std::string regions = text_setting(settings, "regions");
  const std::string images = text_setting(settings, "images");
  const std::string masks = text_setting(settings, "masks");
  std::vector<Pair> pairs =
      pairs_by_number(media::files_by_number(folder, images), media::files_by_number(folder, masks),
                      regions.empty() ? Files{} : media::files_by_number(folder, regions));
  if (!pairs.empty()) return pairs;
  if (fs::is_directory(fs::path(folder) / "images", ec) && fs::is_directory(fs::path(folder) / "masks", ec)) {
    // pairs_by_name carries no valid areas, so going on would ignore the setting and sample pixels
    // the user meant to exclude.
    if (!regions.empty())
      throw Error(fmt::format("valid areas ('{}') pair with pictures by number, not with the images and masks folders "
                              "of {}; leave Valid areas empty",
                              regions, folder));
    pairs = pairs_by_name(folder);
    if (!pairs.empty()) return pairs;
    throw Error(fmt::format("no picture in {}/images has a mask of the same name in {}/masks", folder, folder));
  }
  throw Error(fmt::format("no image/mask pairs with matching numbers in {} (images: '{}', masks: '{}'); or put the "
                          "pictures in an images folder and their masks, with the same names, in a masks folder",
                          folder, images, masks));
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

}  // namespace

size_t sample_without_replacement(SplitMix64& rng, std::vector<uint32_t>& items, uint64_t k) {
  const size_t n = items.size();
  const size_t m = size_t(std::min<uint64_t>(k, n));
  // A shuffle stopped after m steps: step i swaps a random item from the not yet chosen tail into
  // place i, so the first m items are the sample and none is taken twice. For 5 items and k = 3
  // the remainders are taken by 5, 4 and 3. Each step uses one number of rng, so the sample size
  // also shifts what later calls draw.
  for (size_t i = 0; i < m; ++i) std::swap(items[i], items[i + size_t(rng.next() % (n - i))]);
  return m;
}

// Appends to `out`, so calls for several pictures build one matrix. This works only if each call
// has the same feature count; a row is pushed together with its label, keeping matrix.size() equal
// to labels.size() * features.
void sample_picture_pixels(const FeatureSet& features, const ForestInput& input, std::span<const uint8_t> mask,
                           std::span<const uint8_t> valid, uint64_t samples, SplitMix64& rng, PixelSamples& out) {
  const std::vector<FloatPlane> stack = forest_feature_stack(features.scales, input);
  out.features = stack.size();
  const size_t n = size_t(input.width) * input.height;
  std::vector<uint32_t> candidates;
  // The limit applies to each class separately: with samples = 500, a picture with 40 mask pixels
  // gives 40 ones and up to 500 zeros. Swapping the classes would change which random numbers each
  // one gets.
  for (const uint8_t cls : {uint8_t(1), uint8_t(0)}) {
    candidates.clear();
    for (size_t i = 0; i < n; ++i)
      if (valid[i] == 1 && mask[i] == cls) candidates.push_back(uint32_t(i));
    const size_t m = sample_without_replacement(rng, candidates, samples);
    for (size_t j = 0; j < m; ++j) {
      for (const FloatPlane& plane : stack) out.matrix.push_back(plane[candidates[j]]);
      out.labels.push_back(cls);
    }
  }
}

PixelTrainingResult train_pixel_forest(const Json& settings, const std::map<std::string, fs::path>& inputs,
                                       const fs::path& output, const TrainerSink& sink,
                                       const std::atomic<bool>& cancel) {
  const auto send = [&](TrainerEvent e) {
    if (sink) sink(e);
  };
  const std::vector<Pair> pairs = find_pairs(settings, inputs);
  const uint64_t N = pairs.size();

  const uint64_t V = at_least(settings, "validation", 0, 0);
  // Leaves at least one pair to train on and keeps N - V below from wrapping.
  if (V >= N)
    throw Error(fmt::format("there {} {}; hold back fewer than that for scoring", N == 1 ? "is" : "are",
                            count_text(N, "pair", "pairs")));
  const uint64_t labelled = at_least(settings, "labelled", 0, 0);
  // A count outside 1 to N - V means all pairs not held back. With N = 10 and V = 2, labelled = 5
  // trains on the first 5, while 0 or 9 trains on 8.
  const uint64_t T = labelled >= 1 && labelled <= N - V ? labelled : N - V;
  FeatureSet features;
  features.scales = parse_forest_scales(text_setting(settings, "scales"));
  if (const auto it = settings.find("colour"); it != settings.end() && it->is_boolean()) features.colour = it->get<bool>();
  // The setting is a width and the disc needs a radius: 0, 1 and 2 give 0, 3 and 4 give 1, 5 gives
  // 2. Raising 0 to 1 first keeps the subtraction from wrapping.
  const uint32_t radius = uint32_t((std::max<uint64_t>(at_least(settings, "widen", 0, 0), 1) - 1) / 2);
  const bool lines = text_setting(settings, "score") == "lines";
  const uint64_t samples = at_least(settings, "samples", 1, 1);
  const uint64_t seed = seed_setting(settings);
  // Starts pixel sampling from another state than the plain seed that the trees receive, so the
  // two don't begin on the same sequence.
  SplitMix64 pixel_rng{seed ^ 0x9E3779B97F4A7C15ull};
  const imaging::AugmentSpec augment = with_context([] { return std::string("Augment"); },
                                                    [&] { return imaging::parse_augment_spec(text_setting(settings, "augment")); });
  const uint64_t copies = imaging::is_active(augment) ? augment.copies : 0;
  uint64_t augment_state = imaging::augment_state(seed);

  send(TrainerStatus{"Computing features"});
  PixelSamples data;
  data.features = feature_count(features.scales.size(), features.colour);
  for (uint64_t k = 1; k <= T; ++k) {
    // No tree exists yet, so there is nothing to keep and a cancel ends the run as an error.
    if (cancel.load(std::memory_order_relaxed)) throw Error("stopped before training began");
    const Pair& pair = pairs[k - 1];
    const RgbPicture picture = read_rgb(pair.picture);
    const uint32_t w = picture.width, h = picture.height;
    const ForestInput planes = planes_of(picture, features.colour);
    // Only training sees the widened mask; scoring loads the mask again and compares with it as
    // drawn.
    const std::vector<uint8_t> mask = imaging::dilate_by_disc(media::load_matching_mask(pair.mask, w, h), w, h, radius);
    const std::vector<uint8_t> valid = valid_area(pair, w, h);
    sample_picture_pixels(features, planes, mask, valid, samples, pixel_rng, data);
    for (uint64_t c = 0; c < copies; ++c) {
      // One draw serves the picture, its mask and its valid area; separate draws would move labels
      // off their pixels.
      const imaging::Augmentation draw = imaging::draw_augmentation(augment, augment_state);
      const imaging::AugmentedPicture changed = imaging::augment_picture(draw, picture.rgb, w, h, 3);
      const ForestInput changed_planes =
          forest_input_planes(changed.bytes, changed.width, changed.height, size_t(changed.width) * 3, 3, features.colour);
      // Turns every nonzero value into 1, since sampling compares with exactly 1 and 0 and would
      // skip a pixel holding 255.
      const auto binary = [&](const std::vector<uint8_t>& plane) {
        std::vector<uint8_t> out = imaging::augment_mask(draw, plane, w, h).bytes;
        for (uint8_t& v : out) v = v != 0;
        return out;
      };
      sample_picture_pixels(features, changed_planes, binary(mask), binary(valid), samples, pixel_rng, data);
    }
    send(TrainerProgress{double(k), double(T), "images"});
  }
  // As at least one sample per class is asked for, a class is missing here only if no training
  // picture or copy had a valid pixel of it.
  const bool has_ones = std::find(data.labels.begin(), data.labels.end(), 1) != data.labels.end();
  const bool has_zeros = std::find(data.labels.begin(), data.labels.end(), 0) != data.labels.end();
  if (!has_ones || !has_zeros)
    throw Error("the masks need both white (the class to find) and black pixels inside the valid areas");
  send(TrainerStatus{fmt::format("Growing trees on {} pixels", data.labels.size())});

  ForestParams params;
  params.trees = at_least(settings, "trees", 1, 1);
  params.depth = at_least(settings, "depth", 1, 1);
  params.min_leaf = at_least(settings, "min_leaf", 1, 1);
  params.seed = seed;
  PixelTrainingResult result;
  ForestFit fit = fit_pixel_forest(data.matrix, data.labels, data.features, params, [&](size_t grown) {
    send(TrainerProgress{double(grown), double(params.trees), "trees"});
    // A cancel seen here is no error: the trees grown so far go on to be described and saved, and
    // `stopped` tells the caller the forest may be short.
    if (!cancel.load(std::memory_order_relaxed)) return true;
    result.stopped = true;
    send(TrainerStopping{});
    return false;
  });

  PixelForest forest;
  forest.meta.kind = "pixel-forest";
  forest.meta.features = features;
  forest.meta.feature_names = forest_feature_names(features);
  forest.meta.importance = std::move(fit.importance);
  forest.trees = std::move(fit.trees);
  // Counted from the trees actually grown, which after a stop can be fewer than params.trees.
  forest.meta.trees = forest.trees.size();
  for (const ForestTree& t : forest.trees) forest.meta.nodes += t.size();

  result.summary = Json::object();
  if (V > 0) {
    send(TrainerStatus{fmt::format("Scoring on {}", count_text(V, "held-back image", "held-back images"))});
    // Only line scoring allows matches at a distance. The cap keeps a huge setting from wrapping
    // to a small tolerance in 32 bits.
    const uint32_t tolerance = lines ? uint32_t(std::min<uint64_t>(at_least(settings, "tolerance", 0, 0), UINT32_MAX)) : 0;
    // Counts are pooled over the pictures, not averaged picture by picture: 90 of 100 and 1 of 10
    // predicted pixels matched give a precision of 91 / 110 = 0.83, not 0.5.
    uint64_t matched_predicted = 0, predicted = 0, matched_true = 0, truth = 0;
    double p = 0, q = 0, f1 = 0;
    // A stop keeps the model as it is: its score on the pairs left is not waited for.
    uint64_t j = 0;
    // A cancel during tree growing is still set here, so no pair is then scored and j stays 0.
    while (j < V && !cancel.load(std::memory_order_relaxed)) {
      ++j;
      // Held-back pairs are the last V, and training ends at N - V or before, so the two never
      // overlap. With N = 10 and V = 2, j = 1 and 2 read pairs[8] and pairs[9].
      const Pair& pair = pairs[N - V + j - 1];
      const RgbPicture picture = read_rgb(pair.picture);
      const uint32_t w = picture.width, h = picture.height;
      const std::vector<float> prob = forest_predict_block(forest, planes_of(picture, features.colour));
      std::vector<uint8_t> guess(prob.size());
      for (size_t i = 0; i < prob.size(); ++i) guess[i] = prob[i] >= 0.5f ? 1 : 0;
      // Thins the guess in place before matching; `expert` is passed on as loaded.
      if (lines) imaging::thin_mask(guess, w, h);
      const std::vector<uint8_t> expert = media::load_matching_mask(pair.mask, w, h);
      const std::vector<uint8_t> valid = valid_area(pair, w, h);
      const imaging::BoundaryCounts c = imaging::boundary_match_counts(guess, expert, valid, w, h, tolerance);
      matched_predicted += c.matched_predicted;
      predicted += c.predicted;
      matched_true += c.matched_true;
      truth += c.truth;
      // Raising the divisor to 1 gives 0 instead of 0 / 0 when nothing was predicted; the same
      // holds for an empty truth below.
      p = double(matched_predicted) / double(std::max<uint64_t>(predicted, 1));
      q = double(matched_true) / double(std::max<uint64_t>(truth, 1));
      // The harmonic mean, so the lower value weighs more: p = 0.8 and q = 0.5 give 0.615.
      f1 = p + q > 0 ? 2 * p * q / (p + q) : 0.0;
      send(TrainerMetric{"Held-back F1", f1, double(j)});
    }
    // Tests the pairs done and not the cancel flag, so a cancel that arrives during the last pair
    // still leaves a full score. A partial score stays out of the summary.
    if (j == V) {
      result.summary["F1"] = round4(f1);
      result.summary["Precision"] = round4(p);
      result.summary["Recall"] = round4(q);
    } else {
      // The tree callback may have sent this event already; the test keeps it to one per run.
      if (!result.stopped) send(TrainerStopping{});
      result.stopped = true;
      result.summary["Score"] = "none: stopped while scoring on the held-back pairs";
    }
  } else {
    result.summary["Score"] =
        "none: no pairs were held back to score on; set Pairs held back for scoring to 1 or more to get one";
  }
  result.summary["Training images"] = T;
  // The total over all training pictures: 3 copies each of 8 pictures show as 24.
  if (copies > 0) result.summary["Changed copies"] = copies * T;
  result.summary["Training pixels"] = uint64_t(data.labels.size());
  result.summary["Trees"] = uint64_t(forest.trees.size());
  std::string top;
  for (const auto& [name, importance] : top_forest_features(forest, 3)) top += (top.empty() ? "" : ", ") + name;
  result.summary["Most useful features"] = top;

  // Writing comes last, so an exception from any step above leaves `output` untouched, while a
  // stopped run still gets its model saved.
  write_pixel_forest(forest, output);
  return result;
}

}  // namespace zorq::classifiers
