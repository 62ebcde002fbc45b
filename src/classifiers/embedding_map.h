#pragma once
// A map of labelled pictures: backbone embeddings laid out on a plane (t-SNE), each picture
// with the share of its nearest pictures that carry its class, so mislabelled ones stand out.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classifiers/embedding_classifier.h"
#include "core/json.h"

namespace zorq::classifier {

struct MapProgress {
  enum class Stage { Loading, Features, Layout } stage = Stage::Loading;
  uint64_t done = 0;
  uint64_t total = 0;
  Json to_json() const;
};

struct MapPoint {
  float x = 0;
  float y = 0;
  std::string class_name;
  bool check = false;
  std::filesystem::path path;
  float agree = 0;
  std::optional<std::string> neighbours_say;
  // x, y, class, check, path, agree[, neighbours_say]. A path that is not UTF-8 is written with
  // U+FFFD in place of the bad bytes.
  Json to_json() const;
};

inline constexpr size_t kMapMostPictures = 2000;
inline constexpr uint64_t kLayoutIterations = 750;

struct NeighbourVerdict {
  float agree = 0;
  std::optional<std::string> neighbours_say;
};

std::vector<size_t> indices_except(size_t start, size_t end, size_t skip);

// The verdict of point i from the N × N distances and the class of every point.
NeighbourVerdict neighbour_verdict(std::span<const float> distances, size_t n, size_t i,
                                   const std::vector<const std::string*>& classes);

// Squared distances of unit rows: max(0, 2 − 2·dot), N × N.
std::vector<float> embedding_distances(std::span<const float> rows, size_t n, uint64_t dims);

// 2N coordinates in [-1, 1]; Error "stopped" when `stop` is raised before an iteration.
std::vector<float> tsne_layout(std::span<const float> distances, size_t n, float perplexity,
                               const std::function<void(uint64_t, uint64_t)>& progress, const std::atomic<bool>& stop);

// The points from embeddings already made (steps after the embedding).
std::vector<MapPoint> map_from_embeddings(const std::vector<const ClassifierPicture*>& kept, std::span<const float> rows,
                                          uint64_t dims, const std::function<void(const MapProgress&)>& progress,
                                          const std::atomic<bool>& stop);

std::vector<MapPoint> build_embedding_map(const std::vector<ClassifierPicture>& pictures,
                                          const std::filesystem::path& backbone_folder,
                                          const std::function<void(const MapProgress&)>& progress,
                                          const std::atomic<bool>& stop);

}  // namespace zorq::classifier
