#pragma once
// Recognising how a labelled picture dataset is laid out (VisA split file, MVTec AD folders,
// or good/bad folder names) and listing every picture with its product, label and split.
// Scans only read listings and the split file; nothing that a link or a path piece points
// outside the dataset's folder is listed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zorq::datasets {

enum class PictureLabel : uint8_t { Good = 0, Bad = 1, Unlabelled = 2 };
enum class PictureSplit : uint8_t { Train = 0, Test = 1, Unsplit = 2 };
enum class DatasetLayout : uint8_t { VisA = 0, MvtecAd = 1, Folders = 2 };

// "visa", "mvtec", "folders".
std::string_view layout_kind(DatasetLayout layout) noexcept;
// "VisA", "MVTec AD", "folders".
std::string_view layout_label(DatasetLayout layout) noexcept;

// Trimmed, lower-case, non-empty patterns; "*" any run, "?" one character.
struct FolderNames {
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

struct DatasetPicture {
  std::filesystem::path path;
  std::string product;  // empty: none
  PictureLabel label = PictureLabel::Unlabelled;
  PictureSplit split = PictureSplit::Unsplit;
};

struct DatasetScan {
  std::filesystem::path root;  // where the layout was recognised
  std::vector<DatasetPicture> pictures;
  std::optional<std::string> split_from;
  DatasetLayout layout = DatasetLayout::Folders;
};

struct ProductCounts {
  std::string name;
  uint64_t train_good = 0;
  uint64_t train_bad = 0;
  uint64_t test_good = 0;
  uint64_t test_bad = 0;
  uint64_t good = 0;
  uint64_t bad = 0;
  uint64_t unlabelled = 0;
  uint64_t train_unlabelled = 0;
  uint64_t test_unlabelled = 0;
};

struct DatasetSummary {
  std::string kind;
  std::string label;
  std::string root;
  std::optional<std::string> split_from;
  uint64_t pictures = 0;
  std::vector<ProductCounts> products;  // by name, byte order
};

inline constexpr std::string_view DEFAULT_GOOD_NAMES = "good, normal, ok, pass";
inline constexpr std::string_view DEFAULT_BAD_NAMES =
    "bad, anomaly, anomalies, defect*, ng, nok, fail*, broken*, damage*, crack*, scratch*, reject*";

// Comma-separated texts; an empty (or blank) text stands for its default list.
FolderNames folder_names(std::string_view good, std::string_view bad);
FolderNames default_folder_names();

bool wildcard_match(std::string_view pattern, std::string_view name);
PictureSplit split_of_folder(std::string_view name);

// Full paths sorted component by component, bytewise; unreadable entries left out, an
// unreadable folder gives none.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& folder);

// The thumbnail folder of a dataset that Collect Dataset writes ("thumbs" beside its
// "dataset.json"): small copies of the dataset's own pictures, never pictures of it.
bool is_dataset_thumbnail_folder(const std::filesystem::path& folder);

// Throws Error with the texts the dataset blocks and commands show to the user.
DatasetScan scan_dataset(const std::filesystem::path& folder, const FolderNames& names);

DatasetSummary summarize_dataset(const DatasetScan& scan);
// {kind, label, root, split_from (null when absent), pictures, products: [{name, the nine counts}]}.
Json summary_json(const DatasetSummary& summary);

// Any filter left empty matches everything; products compare ignoring ASCII case.
std::vector<const DatasetPicture*> matching_pictures(const std::vector<DatasetPicture>& pictures,
                                                     std::optional<PictureSplit> split,
                                                     std::optional<PictureLabel> label,
                                                     const std::vector<std::string>& products);

// The good training pictures (every good picture when nothing is split train) by product.
std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> pictures_by_product(
    const DatasetScan& scan, const std::vector<std::string>& products);

}  // namespace zorq::datasets
