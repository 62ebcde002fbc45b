#pragma once
// Training embedding classifiers from pictures sorted into classes, and the picture lists that
// classifier work starts from.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "core/frame.h"
#include "core/json.h"
#include "datasets/layouts.h"
#include "infer/session.h"

namespace zorq::classifier {

struct ClassifierPicture {
  std::filesystem::path path;
  std::string class_name;
  bool check = false;
};

std::optional<ClassifierPicture> labelled_picture_class(const datasets::DatasetPicture& picture,
                                                        const std::vector<std::string>& chosen,
                                                        bool has_training_pictures);
std::vector<ClassifierPicture> classifier_pictures(const datasets::DatasetScan& scan,
                                                   const std::vector<std::string>& chosen);

// One record per step of a training: {"stage"} or {"stage": "features", "done", "total"}.
struct ClassifierProgress {
  enum class Stage { Loading, Features, Validating, Saving } stage = Stage::Loading;
  uint64_t done = 0;
  uint64_t total = 0;
  Json to_json() const;
};

struct ClassifierSummary {
  std::filesystem::path dir;
  std::vector<std::string> classes;
  std::vector<uint64_t> counts;
  uint64_t unreadable = 0;
  std::optional<Validation> validation;
  std::string backend;
  // dir, classes, counts, unreadable, validation (null when none), backend.
  Json to_json() const;
};

// The picture decoded into an Rgba8 frame (source "dataset", sequence 0), or the reader's error.
Frame load_rgb_picture(const std::filesystem::path& path);

// Indices of `limit` items spread evenly over `n` (all of them when n ≤ limit).
std::vector<size_t> thin_evenly(size_t n, size_t limit);

template <class T>
std::vector<T> thin_evenly(const std::vector<T>& items, size_t limit) {
  std::vector<T> kept;
  for (size_t i : thin_evenly(items.size(), limit)) kept.push_back(items[i]);
  return kept;
}

std::optional<Validation> validate_knn_classifier(size_t classes, uint64_t dims, std::span<const float> reference,
                                                  std::span<const uint16_t> reference_labels,
                                                  std::span<const float> check, std::span<const uint16_t> check_labels,
                                                  const std::string& on);

struct TrainRequest {
  std::vector<ClassifierPicture> pictures;
  std::string trained_on;
  std::filesystem::path backbone_folder;
  std::string backbone_name;
  std::filesystem::path output;
  infer::DeviceChoice device = infer::DeviceChoice::automatic();
};

ClassifierSummary train_knn_classifier(const TrainRequest& request,
                                       const std::function<void(const ClassifierProgress&)>& progress,
                                       const std::atomic<bool>& stop);

// "path,class,split" and one line per picture; LF line ends. "cannot write {}" on failure.
void write_pictures_csv(const std::vector<ClassifierPicture>& pictures, const std::filesystem::path& file);

}  // namespace zorq::classifier
