/*
 * Walks a folder tree with its own stack instead of recursion, counts the pictures lying directly
 * in each folder, and marks by name the folders likely to hold defects or masks. Separate checks
 * decide whether an output folder may take a model or a product set. The scan passes over folders
 * and entries it cannot read; it raises an error when the root is not a folder.
 */
#include "anomaly/folder_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "datasets/layouts.h"
#include "media/pictures.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

namespace {
constexpr int kDeepest = 6;
}

Json PictureFolder::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["pictures"] = pictures;
  j["looks_bad"] = looks_bad;
  return j;
}

std::vector<PictureFolder> list_picture_folders(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Error(fmt::format("{} is not a folder", display_path(root)));
  struct Pending {
    fs::path folder;
    int depth;
    std::string rel;
  };
  std::vector<PictureFolder> out;
  std::vector<Pending> stack{{root, 0, ""}};
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(cur.folder, ec);
    if (ec) continue;
    uint64_t pictures = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // Judged by the entry's own type: a link, even to a folder, is never entered.
      const fs::file_status st = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      const fs::path name = it->path().filename();
      if (fs::is_directory(st)) {
        const std::string text = name.string();
        // The root has depth 0, so a folder at depth 6 is still counted but its own subfolders are
        // not entered.
        if (cur.depth < kDeepest && !text.starts_with(".") && !datasets::is_dataset_thumbnail_folder(it->path()))
          stack.push_back({it->path(), cur.depth + 1, cur.rel.empty() ? lossy_utf8(text) : cur.rel + "/" + lossy_utf8(text)});
      } else if (media::is_picture_file(name)) {
        ++pictures;
      }
    }
    if (pictures > 0) out.push_back({cur.rel, pictures, looks_like_defect_folder(cur.rel)});
  }
  // The stack yields the last folder found first and the listing order is unspecified, so sorting
  // makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const PictureFolder& a, const PictureFolder& b) { return a.path < b.path; });
  return out;
}

bool looks_like_defect_folder(std::string_view path) {
  static constexpr std::string_view contained[] = {"anomal", "defect", "damage",      "broken", "reject",
                                                   "mask",   "ground_truth", "groundtruth", "crack",  "scratch"};
  // These must equal a whole folder name, because as fragments they would hit ordinary words: "ng"
  // sits inside "training".
  static constexpr std::string_view whole[] = {"ng", "gt", "bad", "nok", "fail", "failed", "faulty"};
  size_t start = 0;
  // After the last slash, end is path.size(), so start moves past it and the loop ends. The empty
  // root path gives one empty part and no match.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string part(path.substr(start, end - start));
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view w : contained)
      if (part.find(w) != std::string::npos) return true;
    for (std::string_view w : whole)
      if (part == w) return true;
    start = end + 1;
  }
  return false;
}

bool folder_can_hold_model(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return true;
  return fs::is_regular_file(folder / "products.json", ec) || fs::is_regular_file(folder / "model.json", ec);
}

bool folder_can_hold_product_set(const fs::path& folder) {
  if (folder_can_hold_model(folder)) return true;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // One stray file, or one subfolder without model.json, rules the folder out.
    if (!it->is_directory(entry_ec) || !fs::is_regular_file(it->path() / "model.json", entry_ec)) return false;
  }
  return !ec;
}

void remove_products_file(const fs::path& folder) {
  std::error_code ec;
  // The entry itself is tested, not a link's target, so a symbolic link or a folder of this name
  // stays in place.
  if (fs::is_regular_file(fs::symlink_status(folder / "products.json", ec))) fs::remove(folder / "products.json", ec);
}

}  // namespace zorq::anomaly
