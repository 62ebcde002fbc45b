#pragma once
// One version of a hub dataset made available as a local folder: a copy on disk first, else
// one ZIP streamed to a staging file within a byte limit, unpacked into a staging folder that
// refuses unsafe names and bombs, labelled with its marker and moved into place whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datasets/kaggle_client.h"
#include "datasets/kaggle_store.h"

namespace zorq::datasets {

using KaggleProgress = std::function<void(uint64_t done, std::optional<uint64_t> total)>;

// The folder of the version and what the hub said about the dataset. Throws Error (with the
// "did you mean" message in front when near names are downloaded). Two calls for one dataset
// run one after the other; the second finds the first one's result.
std::pair<std::filesystem::path, kaggle::Info> download_kaggle_dataset(
    const KaggleClient& client, std::string_view owner, std::string_view dataset, uint64_t version,
    const std::filesystem::path& datasets_dir, uint64_t limit, const KaggleProgress& progress,
    const std::atomic<bool>& stop);

// Steps of one download, apart for the benchmarks: streams `url` into `archive` within `limit`
// bytes; returns the bytes received. `full` names the dataset in messages.
uint64_t receive_kaggle_archive(const KaggleClient& client, std::string url, const std::filesystem::path& archive,
                                std::string_view full, uint64_t limit, const KaggleProgress& progress,
                                const std::atomic<bool>& stop);

struct UnzipLimits {
  uint64_t max_bytes = UINT64_MAX;  // bytes actually inflated, all entries together
  uint64_t max_entries = 1'000'000;
};

// Unpacks every entry into `target`; the number of files written. Refuses names with "..", a
// root, a drive or device, names Windows can't hold, encrypted or damaged entries, and more
// bytes or entries than `limits` allow.
uint64_t unzip_dataset_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                               const UnzipLimits& limits = {});

// The stored name's path below the target, or none when it has no safe one.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// "{} KB" (rounded up), "{} MB" or "{:.1} GB", in units of 1024.
std::string size_text(uint64_t bytes);

// RFC 3339 UTC with a 3, 6 or 9 digit fraction (none when zero) and "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace zorq::datasets
