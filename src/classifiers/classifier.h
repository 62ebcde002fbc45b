#pragma once
// Picture classifier folders of the "classifier" family: the embedding kind ("model.json",
// "embeddings.bin", "labels.bin") written by the trainer, and the header every classifier
// folder shares; loading either kind and scoring one picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "classifiers/knn_screen.h"
#include "core/frame.h"
#include "core/json.h"
#include "infer/anomaly_backbone.h"
#include "infer/classifier.h"

namespace zorq::classifier {

struct Validation {
  std::string on;
  uint64_t pictures = 0;
  float accuracy = 0;
  std::vector<std::vector<uint64_t>> confusion;  // [true class][predicted class]
  bool operator==(const Validation&) const = default;
};

struct ModelInfo {
  std::string family;
  std::string kind;
  uint32_t version = 0;
  std::string backbone;
  uint64_t dims = 0;
  std::vector<std::string> classes;
  std::vector<uint64_t> counts;
  std::string created;
  std::string trained_on;
  std::optional<Validation> validation;
  bool operator==(const ModelInfo&) const = default;
};

struct Header {
  std::string family;
  std::string kind;
  std::vector<std::string> classes;
  std::vector<std::string> class_names;
  std::optional<Validation> validation;
  std::string variant;

  // `classes` when not empty, else `class_names`.
  const std::vector<std::string>& names() const { return classes.empty() ? class_names : classes; }
};

struct KnnClassifier {
  ModelInfo info;
  std::vector<float> embeddings;  // N × dims, row-major
  std::vector<uint16_t> labels;   // N
};

struct NetworkClassifier {
  infer::Classifier classifier;
  std::vector<std::string> class_names;
  std::optional<Validation> validation;
};

struct EmbeddingClassifier {
  infer::FeatureBackbone backbone;
  KnnClassifier knn;
  // Made from `knn` when the classifier is put together or on its first picture; `knn` is not
  // changed after.
  std::optional<KnnScreen> screen = std::nullopt;
};

using LoadedClassifier = std::variant<NetworkClassifier, EmbeddingClassifier>;

const std::vector<std::string>& class_names(const LoadedClassifier& model);
const std::optional<Validation>& validation_of(const LoadedClassifier& model);

Json validation_json(const Validation& v);
// The "model.json" text of an embedding classifier: two-space indent, keys in declaration order,
// no `validation` key when there is none, no final line break.
std::string model_info_text(const ModelInfo& info);
// Throws the JSON reader's error (for "{} is damaged" around it).
ModelInfo parse_model_info(std::string_view text);
Header parse_header(std::string_view text);

// Accepts only the kinds the Classify block runs ("network", "embedding-knn").
Header read_classifier_meta(const std::filesystem::path& folder);
KnnClassifier load_knn_classifier(const std::filesystem::path& folder);
LoadedClassifier load_network_classifier(const std::filesystem::path& folder, infer::DeviceChoice device);
LoadedClassifier check_classifier_backbone(KnnClassifier classifier, const std::filesystem::path& backbone_folder,
                                           infer::DeviceChoice device);
std::vector<float> classify_picture(LoadedClassifier& model, const Frame& frame);

// The weighted vote of the 7 stored rows most similar to the query (cosine: rows are unit
// length); one score per class, summing to 1 when there is at least one row. `dims` ≥ 1.
std::vector<float> knn_class_scores(std::span<const float> query, std::span<const float> stored,
                                    std::span<const uint16_t> labels, size_t class_count, uint64_t dims);
// The same scores, reading in full only the rows that `screen` (made from `stored`) picks.
std::vector<float> knn_class_scores(std::span<const float> query, std::span<const float> stored,
                                    std::span<const uint16_t> labels, size_t class_count, uint64_t dims,
                                    const KnnScreen& screen);

// Writes the three files beside `folder` and swaps them in as one whole (core/folder_swap.h),
// so a failed or killed write never leaves new files beside an earlier classifier's; the
// folder's other files stay. Errors: "cannot create {}" (the work folder), the system's
// message for a file, "cannot replace the model in {}".
void write_knn_classifier(const std::filesystem::path& folder, const ModelInfo& info, std::span<const float> rows,
                          std::span<const uint16_t> labels);

}  // namespace zorq::classifier
