#pragma once
// An anomaly model folder: "model.json" (ModelInfo), the memory bank "bank.bin" and the
// optional product fingerprints "fingerprints.bin", raw little-endian 32-bit floats.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::anomaly {

struct TrainedOn {
  std::string dataset;
  uint64_t images = 0;
  uint64_t held_out = 0;
  std::vector<float> held_out_scores;
  std::string augment;     // written only when not empty
  uint64_t augmented = 0;  // written only when not 0
  bool operator==(const TrainedOn&) const = default;
};

struct Fingerprints {
  uint64_t count = 0;
  float radius = 0;
  bool operator==(const Fingerprints&) const = default;
};

struct ModelInfo {
  std::string family = "patchcore";
  uint32_t version = 1;
  std::string backbone;
  uint64_t dims = 0;
  std::array<uint64_t, 2> grid{0, 0};
  uint64_t bank_size = 0;
  float threshold = 0;
  std::string created;
  TrainedOn trained_on;
  std::optional<Fingerprints> fingerprints;
  // Digests of bank.bin and fingerprints.bin as saved, so a folder whose files come from two
  // different saves is refused; absent in folders of older writers, which are then not checked.
  std::optional<std::string> bank_check;
  std::optional<std::string> fingerprints_check;
  bool operator==(const ModelInfo&) const = default;
};

struct AnomalyModel {
  ModelInfo info;
  std::vector<float> bank;          // bank_size × dims, row-major
  std::vector<float> fingerprints;  // count × dims, or empty
};

AnomalyModel load_anomaly_model(const std::filesystem::path& folder);
// Replaces bank.bin, fingerprints.bin (when the info has fingerprints) and model.json of the
// folder as one whole (core/folder_swap.h); its other files stay. The digests of the raw files
// are stored in model.json. Loading first completes a replacement that was cut short.
void save_anomaly_model(const AnomalyModel& model, const std::filesystem::path& folder);

// Exactly `count` floats. Errors: "cannot read {}"; "{} has the wrong size for {} values".
std::vector<float> read_f32_file(const std::filesystem::path& path, uint64_t count);

// The ModelInfo as written to model.json (two-space indent, no final line break).
std::string model_info_text(const ModelInfo& info);
ModelInfo parse_model_info(std::string_view text);

// Digest of raw float bytes as 16 hex digits.
std::string content_check(std::string_view bytes);

}  // namespace zorq::anomaly
