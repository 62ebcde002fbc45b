/*
 * Turns labelled dataset pictures into a nearest-neighbour classifier folder and measures how well
 * it answers. A scan is first reduced to pictures with a class name and a train or check role.
 * Training then thins them per class, runs them through a feature backbone into rows of floats,
 * scores rows kept apart, and writes the folder as its last step. Labels are indexes into the
 * sorted class list, and values and labels stay parallel throughout. Progress and the stop flag
 * travel with the embedding run, so both passes over pictures share one count.
 */
#include "classifiers/embedding_classifier.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "anomaly/scoring.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/util.h"
#include "media/pictures.h"

namespace zorq::classifier {
namespace fs = std::filesystem;

namespace {

// Most training pictures kept per class, not in total, so a large class cannot crowd out the
// others in the stored rows.
constexpr size_t kTrainLimit = 600;
constexpr size_t kCheckLimit = 150;
// Pictures decoded together; this bounds how many full frames are in memory and how long a stop
// request waits.
constexpr size_t kBatch = 32;
constexpr size_t kFewestPictures = 2;

struct Item {
  fs::path path;
  uint16_t label = 0;
};

// Row i is values[i * dims] up to values[(i + 1) * dims] and belongs to labels[i]. Append to both
// or to neither.
struct Rows {
  std::vector<float> values;
  std::vector<uint16_t> labels;
};

// One run spans the training pass and the check pass, so the counters carry on from the first to
// the second. The reference members mean the backbone, callback and flag must outlive it.
struct EmbedRun {
  infer::FeatureBackbone& backbone;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t unreadable = 0;
  const std::function<void(const ClassifierProgress&)>& progress;
  const std::atomic<bool>& stop;
};

void features(EmbedRun& run) {
  run.progress({ClassifierProgress::Stage::Features, run.done, run.total});
}

// Decodes a batch in parallel, then embeds it one picture at a time in item order. Unreadable
// pictures are left out, so the result can hold fewer rows than there are items, and row i need
// not be item i.
Rows embed_pictures(const std::vector<Item>& items, EmbedRun& run) {
  Rows rows;
  rows.values.reserve(items.size() * run.backbone.dims);
  rows.labels.reserve(items.size());
  for (size_t start = 0; start < items.size(); start += kBatch) {
    if (run.stop.load(std::memory_order_relaxed)) throw Error("training stopped");
    const size_t n = std::min(kBatch, items.size() - start);
    std::vector<std::optional<Frame>> frames(n);
    std::vector<std::string> errors(n);
    // Each index writes only its own slot in frames and errors, so the workers need no lock.
    // Logging and counting wait for the serial loop below.
    parallel_for(n, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        try {
          frames[i] = load_rgb_picture(items[start + i].path);
        } catch (const Bug&) {
          // Caught ahead of the general handler so that a programming error ends the run instead
          // of being counted as an unreadable picture.
          throw;
        } catch (const std::exception& ex) {
          errors[i] = error_text(ex);
        }
      }
    });
    for (size_t i = 0; i < n; ++i) {
      features(run);
      // Counted before the readability test, so skipped pictures still move progress towards the
      // total.
      ++run.done;
      if (!frames[i]) {
        logger("zorq_runtime::classifier")->warn("skipping: {}", errors[i]);
        ++run.unreadable;
        continue;
      }
      const std::vector<float> f = infer::backbone_features(run.backbone, *frames[i]);
      const std::vector<float> e = anomaly::pooled_embedding(f, run.backbone.dims);
      rows.values.insert(rows.values.end(), e.begin(), e.end());
      rows.labels.push_back(items[start + i].label);
    }
  }
  return rows;
}

std::string too_few(const std::string& name, size_t n) {
  return fmt::format("class {} has {} training pictures; at least {} are needed (20+ work well)", name, n,
                     kFewestPictures);
}

}  // namespace

// A product name wins over the good/bad label; a picture with neither is dropped. An empty
// `chosen` accepts all classes.
std::optional<ClassifierPicture> labelled_picture_class(const datasets::DatasetPicture& picture,
                                                        const std::vector<std::string>& chosen,
                                                        bool has_training_pictures) {
  std::string name = picture.product;
  if (name.empty()) {
    if (picture.label == datasets::PictureLabel::Good) name = "good";
    else if (picture.label == datasets::PictureLabel::Bad) name = "bad";
    else return std::nullopt;
  }
  if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) return std::nullopt;
  // Test pictures are set apart for checking only if the dataset has a training split. Without one
  // they become training pictures, since there would be nothing else to learn from.
  const bool check = picture.split == datasets::PictureSplit::Test && has_training_pictures;
  return ClassifierPicture{picture.path, std::move(name), check};
}

std::vector<ClassifierPicture> classifier_pictures(const datasets::DatasetScan& scan,
                                                   const std::vector<std::string>& chosen) {
  const bool has_train = std::any_of(scan.pictures.begin(), scan.pictures.end(),
                                     [](const auto& p) { return p.split == datasets::PictureSplit::Train; });
  std::vector<ClassifierPicture> out;
  for (const auto& p : scan.pictures)
    if (auto c = labelled_picture_class(p, chosen, has_train)) out.push_back(std::move(*c));
  return out;
}

Json ClassifierProgress::to_json() const {
  switch (stage) {
    case Stage::Loading: return Json{{"stage", "loading"}};
    case Stage::Features: return Json{{"stage", "features"}, {"done", done}, {"total", total}};
    case Stage::Validating: return Json{{"stage", "validating"}};
    case Stage::Saving: return Json{{"stage", "saving"}};
  }
  // Reached only by a value outside the enum, as the switch returns for the known stages.
  throw Bug("unknown training stage");
}

Json ClassifierSummary::to_json() const {
  Json j = Json::object();
  j["dir"] = lossy_utf8(dir.string());
  j["classes"] = classes;
  j["counts"] = counts;
  j["unreadable"] = unreadable;
  // Written as null when there was nothing to validate, so the key is present either way, unlike
  // in "model.json".
  j["validation"] = validation ? validation_json(*validation) : Json(nullptr);
  j["backend"] = backend;
  return j;
}

// Expands the four sample layouts to RGBA: grey is copied into all three colours, and a missing
// alpha becomes 255. The rows are tightly packed, hence the stride of width * 4.
Frame load_rgb_picture(const fs::path& path) {
  media::Picture8 pic = media::read_picture(path);
  const size_t pixels = size_t(pic.width) * pic.height;
  const unsigned ch = media::channel_count(pic.layout);
  std::vector<uint8_t> rgba(pixels * 4);
  const uint8_t* s = pic.samples.data();
  for (size_t i = 0; i < pixels; ++i, s += ch) {
    uint8_t* d = rgba.data() + 4 * i;
    switch (pic.layout) {
      case media::SampleLayout::Gray: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
      case media::SampleLayout::GrayAlpha: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
      case media::SampleLayout::Rgb: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
      case media::SampleLayout::Rgba: std::copy(s, s + 4, d); break;
    }
  }
  return Frame::make("dataset", 0, pic.width, pic.height, size_t(pic.width) * 4, PixelFormat::Rgba8,
                     own_pixels(std::move(rgba)));
}

// Picks at most `limit` indexes spread over the whole range, in ascending order. With n = 1500 and
// limit = 600 the step is 2.5, giving 0, 2, 5, 7 and so on up to 1497. A step above 1 keeps the
// indexes distinct.
std::vector<size_t> thin_evenly(size_t n, size_t limit) {
  std::vector<size_t> idx(std::min(n, limit));
  if (n <= limit) {
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    return idx;
  }
  const double step = double(n) / double(limit);
  parallel_for(limit, 256, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) idx[i] = size_t(double(i) * step);
  });
  return idx;
}

// Scores each check row against the reference rows and tallies the answers. Gives no result
// without check labels, which also keeps the accuracy division away from zero.
std::optional<Validation> validate_knn_classifier(size_t classes, uint64_t dims, std::span<const float> reference,
                                                  std::span<const uint16_t> reference_labels,
                                                  std::span<const float> check, std::span<const uint16_t> check_labels,
                                                  const std::string& on) {
  if (check_labels.empty()) return std::nullopt;
  Validation v;
  v.on = on;
  v.confusion.assign(classes, std::vector<uint64_t>(classes, 0));
  const size_t rows = dims == 0 ? 0 : std::min<size_t>(check_labels.size(), check.size() / dims);
  for (size_t i = 0; i < rows; ++i) {
    const auto scores = knn_class_scores(check.subspan(i * dims, dims), reference, reference_labels, classes, dims);
    float best = -std::numeric_limits<float>::max();
    size_t predicted = 0;
    // The strict comparison gives a tie to the lowest class index.
    for (size_t c = 0; c < scores.size(); ++c)
      if (scores[c] > best) {
        best = scores[c];
        predicted = c;
      }
    if (check_labels[i] < classes) ++v.confusion[check_labels[i]][predicted];
  }
  v.pictures = check_labels.size();
  uint64_t correct = 0;
  for (size_t c = 0; c < classes; ++c) correct += v.confusion[c][c];
  // The diagonal holds the right answers: rows {8, 2} and {1, 9} give 17 of 20, an accuracy of
  // 0.85.
  v.accuracy = float(correct) / float(v.pictures);
  return v;
}

ClassifierSummary train_knn_classifier(const TrainRequest& request,
                                       const std::function<void(const ClassifierProgress&)>& progress,
                                       const std::atomic<bool>& stop) {
  // Only training pictures define classes, so a check picture whose class has none matches no
  // class below and is left out.
  std::set<std::string> names;
  for (const auto& p : request.pictures)
    if (!p.check) names.insert(p.class_name);
  const std::vector<std::string> classes(names.begin(), names.end());  // byte order
  if (classes.size() < 2)
    throw Error(fmt::format("a classifier needs at least two classes to tell apart (found {})", classes.size()));
  // Labels are stored as uint16_t, so the class index has to fit the casts below.
  if (classes.size() > 65535) throw Error("too many classes");

  std::vector<Item> train_items, check_items;
  std::vector<uint64_t> counts;
  for (size_t c = 0; c < classes.size(); ++c) {
    std::vector<fs::path> train, check;
    for (const auto& p : request.pictures) {
      if (p.class_name != classes[c]) continue;
      (p.check ? check : train).push_back(p.path);
    }
    // Tested before the backbone is loaded, so a hopeless request fails early. The same minimum is
    // applied again after reading, when unreadable pictures are known.
    if (train.size() < kFewestPictures) throw Error(too_few(classes[c], train.size()));
    const auto kept = thin_evenly(train, kTrainLimit);
    counts.push_back(kept.size());
    for (const auto& path : kept) train_items.push_back({path, uint16_t(c)});
    for (const auto& path : thin_evenly(check, kCheckLimit)) check_items.push_back({path, uint16_t(c)});
  }

  progress({ClassifierProgress::Stage::Loading});
  infer::FeatureBackbone backbone = infer::load_backbone(request.backbone_folder, request.device);
  EmbedRun run{backbone, 0, train_items.size() + check_items.size(), 0, progress, stop};
  Rows train = embed_pictures(train_items, run);
  // A class whose pictures could not be read would be stored without examples: refuse it
  // rather than write a classifier that can never answer it.
  std::vector<size_t> readable(classes.size(), 0);
  for (uint16_t l : train.labels) ++readable[l];
  for (size_t c = 0; c < classes.size(); ++c)
    if (readable[c] < kFewestPictures) throw Error(too_few(classes[c], readable[c]));
  Rows check = embed_pictures(check_items, run);
  // The embedding loop reports before it counts, so its last report is one short of the total;
  // this one completes it.
  progress({ClassifierProgress::Stage::Features, run.total, run.total});
  progress({ClassifierProgress::Stage::Validating});

  const uint64_t dims = backbone.dims;
  std::optional<Validation> validation;
  // Tests the rows actually read: if no check picture was readable, validation falls back to
  // holding back training rows.
  if (!check.labels.empty()) {
    validation = validate_knn_classifier(classes.size(), dims, train.values, train.labels, check.values, check.labels,
                                         "test split");
  } else {
    Rows kept, held;
    std::vector<uint64_t> seen(classes.size(), 0);
    const size_t rows = std::min<size_t>(train.labels.size(), train.values.size() / dims);
    for (size_t i = 0; i < rows; ++i) {
      const uint16_t c = train.labels[i];
      // Counted per class, so each class gives up its 5th, 10th, 15th row and so on: 12 rows leave
      // 10 kept and 2 held. A class with fewer than five holds none, and if that is true of all
      // classes there is no validation.
      Rows& to = (++seen[c] % 5 == 0) ? held : kept;
      to.values.insert(to.values.end(), train.values.begin() + ptrdiff_t(i * dims),
                       train.values.begin() + ptrdiff_t((i + 1) * dims));
      to.labels.push_back(c);
    }
    validation = validate_knn_classifier(classes.size(), dims, kept.values, kept.labels, held.values, held.labels,
                                         "every fifth picture held back");
  }

  progress({ClassifierProgress::Stage::Saving});
  ModelInfo info;
  info.family = "classifier";
  info.kind = "embedding-knn";
  info.version = 1;
  info.backbone = request.backbone_name;
  info.dims = dims;
  info.classes = classes;
  info.counts = counts;
  info.created = utc_timestamp(std::chrono::system_clock::now());
  info.trained_on = request.trained_on;
  info.validation = validation;
  // Stores all training rows, including any held back above; the split serves only the
  // measurement. Nothing is written to the output folder before this call, so a stop or failure
  // while embedding leaves an earlier classifier in place.
  write_knn_classifier(request.output, info, train.values, train.labels);

  ClassifierSummary summary;
  summary.dir = request.output;
  summary.classes = classes;
  summary.counts = counts;
  summary.unreadable = run.unreadable;
  summary.validation = validation;
  summary.backend = fmt::format("features on {}", infer::display_name(backbone.provider()));
  return summary;
}

// Lists the pictures with the role each was given, one line apiece under a header. The text is
// built whole in memory and handed over in one replacement through a partial file.
void write_pictures_csv(const std::vector<ClassifierPicture>& pictures, const fs::path& file) {
  std::string text = "path,class,split\n";
  for (const auto& p : pictures) {
    text += csv_field(lossy_utf8(p.path.string()));
    text += ',';
    text += csv_field(p.class_name);
    text += p.check ? ",check\n" : ",train\n";
  }
  context_cannot_write(file, [&] { replace_file(file, partial_path(file), text); });
}

}  // namespace zorq::classifier
