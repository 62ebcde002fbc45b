#pragma once
// The downloaded dataset versions under "datasets/kaggle/{owner}/{dataset}/{version}": the
// marker that makes a version count, the listing (which finishes interrupted deletions), the
// deletion, the reading of a dataset reference and the "did you mean" names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zorq::datasets {

// The hub's web domain, as pasted addresses and messages name it.
inline constexpr std::string_view kKaggleDomain = "kaggle.com";
inline constexpr std::string_view kKaggleMarker = "zorq-dataset.json";

namespace kaggle {

struct Info {
  std::optional<std::string> title;
  std::optional<std::string> license;
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> version;
};

// The marker of a downloaded version.
struct Record {
  std::string dataset;  // "owner/name"
  std::optional<uint64_t> version;
  Info info;
  uint64_t files = 0;
  std::string downloaded;  // RFC 3339 with +00:00
};

}  // namespace kaggle

struct DownloadedDataset {
  std::string dataset;
  std::string folder;
  std::optional<std::string> title;
  std::optional<std::string> license;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string downloaded;
  std::filesystem::path path;
};

Json downloaded_dataset_json(const DownloadedDataset& d);

struct KaggleRef {
  std::string owner;
  std::string dataset;
};

// ASCII letters, digits and "-_.", not empty, not "." or "..".
bool valid_kaggle_name(std::string_view name);
// "owner/dataset" or an address of the dataset's page; Error with the help text otherwise.
KaggleRef parse_kaggle_ref(std::string_view text);

// Levenshtein distance in Unicode scalar values.
size_t edit_distance(std::string_view a, std::string_view b);

// The marker's text, pretty-printed, every key written (absent values as null).
std::string write_kaggle_marker(const kaggle::Record& record);
// The record, or none when the text breaks any reading rule (a byte-order mark included).
std::optional<kaggle::Record> parse_kaggle_marker(std::string_view text);
// The folder and its marker's info; none when the marker is missing or unreadable.
std::optional<std::pair<std::filesystem::path, kaggle::Info>> read_kaggle_marker(std::filesystem::path folder);

// Bytes below the folder; links are counted as themselves, never followed.
uint64_t folder_size(const std::filesystem::path& folder);
// The entries of `folder` that are folders (links to folders count), in listing order; none
// when it cannot be listed.
std::vector<std::filesystem::path> list_dir_entries(const std::filesystem::path& folder);

// Every downloaded version, newest first; removes the deletions cut short on the way (the marked
// ".{version}.deleting" folders of models/removal.h, never a look-alike of the user's). Never fails.
std::vector<DownloadedDataset> downloaded_kaggle_datasets(const std::filesystem::path& datasets_dir);
// Removes one version (see the texts in the .cpp); throws Error.
void delete_kaggle_dataset(const std::filesystem::path& datasets_dir, std::string_view dataset,
                           std::string_view folder);
// Downloaded names close to owner/dataset, sorted, unique, the name itself left out.
std::vector<std::string> similar_downloaded_datasets(const std::filesystem::path& datasets_dir,
                                                     std::string_view owner, std::string_view dataset);
// The names worth suggesting for `wanted` ("owner/dataset") out of `names`.
std::vector<std::string> kaggle_suggestions_filter(const std::vector<std::string>& names, std::string_view wanted,
                                                   std::string_view dataset);

// Removes a folder and what is in it without ever following a link: a link is removed itself.
// Returns false when anything could not be removed.
bool remove_tree_no_follow(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zorq::datasets
