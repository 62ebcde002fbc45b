/*
 * Walks the disk to list model folders and measure them. One listing covers a single models folder
 * and keeps the folders whose record names a source; the other covers the "models" folder of
 * several roots and keeps those that suit one block kind. Both rely on describe_model_folder for
 * the block, and both pass over a directory they can't open instead of failing. Sorting happens
 * after the walk, because directory iteration has no fixed order.
 */
#include "models/local_models.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/text.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

using FolderId = std::pair<dev_t, ino_t>;

// `seen` is shared by the whole recursion and keyed by device and inode, so a folder met again,
// through a link or a loop, adds 0. Directories add nothing for themselves; a link to a file adds
// the link's own size, since lstat does the measuring.
uint64_t bytes_below(const fs::path& folder, std::set<FolderId>& seen) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat target {};
    if (::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      total += bytes_below(p, seen);
      continue;
    }
    struct stat self {};
    if (::lstat(p.c_str(), &self) == 0) total += uint64_t(self.st_size);
  }
  return total;
}

}  // namespace

uint64_t model_folder_bytes(const fs::path& folder) {
  std::set<FolderId> seen;
  return bytes_below(folder, seen);
}

std::optional<LocalModel> describe_local_model(const fs::path& models, const Catalog& catalog,
                                               const fs::directory_entry& entry) {
  const fs::path name = entry.path().filename();
  auto record = read_installed_record(models, name.string());
  if (!record || !record->source) return std::nullopt;
  const std::string text = lossy_utf8(name.string());
  // A folder named after a catalog id is left out, even when its record has a source.
  for (const auto& e : catalog.models) {
    if (e.id == text) return std::nullopt;
  }
  LocalModel m;
  m.path = models / name;
  // A folder that can't be described is still listed, only with no block.
  if (auto info = describe_model_folder(m.path)) m.block = info->block;
  m.bytes = model_folder_bytes(m.path);
  m.record = std::move(*record);
  return m;
}

std::vector<LocalModel> list_local_models(const Catalog& catalog, const fs::path& models) {
  std::vector<LocalModel> out;
  std::error_code ec;
  fs::directory_iterator it(models, ec);
  if (ec) return out;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    if (auto m = describe_local_model(models, catalog, *it)) out.push_back(std::move(*m));
  }
  // Pairing each lowered title with its index lowers a title once and moves the models only after
  // the order is settled.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower_unicode(out[i].record.title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LocalModel> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

std::vector<ModelFolderInfo> list_model_folders(const std::vector<fs::path>& roots, std::string_view kind) {
  std::vector<ModelFolderInfo> found;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root / "models", ec);
    if (ec) continue;
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      auto info = describe_model_folder(it->path());
      if (info && info->block == kind) found.push_back(std::move(*info));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const ModelFolderInfo& a, const ModelFolderInfo& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
  // The same path normally carries the same time, so the sort puts its copies side by side and
  // comparing with the last kept one is enough.
  std::vector<ModelFolderInfo> out;
  for (auto& f : found) {
    if (!out.empty() && out.back().path == f.path) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zorq::models
