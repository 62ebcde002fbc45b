/*
 * Removes a folder by renaming it into a marked, hidden folder beside it and emptying that one.
 * Leftovers from an interrupted run are cleared before a new removal of the same folder, or by the
 * sweep over the parent. The order is fixed: create, mark, rename, delete.
 */
#include "models/removal.h"

#include <fmt/format.h>

#include <vector>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSuffix = ".deleting";

// A symbolic link counts as itself, so a dangling one still occupies the name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

fs::path deletion_folder(const fs::path& folder) {
  return folder.parent_path() / fmt::format(".{}{}", folder.filename().string(), kSuffix);
}

bool left_by_a_removal(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // The length test demands at least one character between the dot and the suffix.
  return name.size() > kSuffix.size() + 1 && name.front() == '.' && name.ends_with(kSuffix) &&
         marked_by_zorq(entry);
}

bool remove_through_deletion_folder(const fs::path& folder, const std::function<std::string()>& cannot_move) {
  const fs::path deleting = deletion_folder(folder);
  if (exists_no_follow(deleting)) {
    if (!marked_by_zorq(deleting))
      throw Error(fmt::format("{} is in the way: it was not made by ZORQ; move or rename it", display_path(deleting)));
    remove_folder_marks_last(deleting, {FILLING_MARK});
  }
  // One rename into a folder marked beforehand: a removal cut short at any step leaves the
  // folder whole where it was, or inside a marked folder the next sweep takes.
  with_context(cannot_move, [&] {
    try {
      fs::create_directory(deleting);
      write_file_atomic(deleting / std::string(FILLING_MARK), "");
      write_step("marked");
      fs::rename(folder, deleting / folder.filename());
    } catch (...) {
      // If marking or renaming fails, the helper folder is cleared before the error goes on.
      remove_folder_marks_last(deleting, {FILLING_MARK});
      throw;
    }
    write_step("moved");
  });
  remove_folder_marks_last(deleting, {FILLING_MARK});
  return !exists_no_follow(deleting);
}

void sweep_deletion_folders(const fs::path& parent) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (left_by_a_removal(it->path())) left.push_back(it->path());
  // Collected first, because changing a directory while iterating over it gives unspecified
  // results.
  for (const fs::path& p : left) remove_folder_marks_last(p, {FILLING_MARK});
}

}  // namespace zorq::models
