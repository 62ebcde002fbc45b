#pragma once
// Moving the data an older installation kept in the per-user folder into the data folder:
// renames where they work, else a copy that never leaves a half entry under a real name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace zorq::shell {
struct AssetTable;
}

namespace zorq::app {

struct MoveState {
  std::string from, to;
  uint64_t done = 0, total = 0;
  std::string current;
  std::optional<std::string> note;
  bool failed = false;
  Json to_json() const;  // {"from", "to", "done", "total", "current", "note", "failed"}
};

// One thing to move: a top-level entry of the old folder, or the child of a folder that both
// folders have (those are merged child by child).
struct MoveItem {
  std::filesystem::path source, target;
};

// What is still to move, sources in ascending order; empty when both folders are the same,
// the marker exists or the old folder cannot be listed. Deletes stale registry caches.
std::vector<MoveItem> data_move_items(const std::filesystem::path& old_dir, const std::filesystem::path& data_dir);

// Moves what renames can; true when a copy is still needed. Never fails.
bool data_move_plan(const std::filesystem::path& old_dir, const std::filesystem::path& data_dir);

// Marker, note file and removal of the emptied old folder; ignores every error. The marker is
// left out while anything is still to move.
void data_move_note(const std::filesystem::path& old_dir, const std::filesystem::path& data_dir,
                    const std::string& note);

// Bytes of a file, or of everything under a folder; links count as themselves.
uint64_t dir_size(const std::filesystem::path& path);

// Copies a file, link or folder tree to `target`: links stay links, files keep their mode and
// times. Throws the first error; what was copied stays.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::function<void(uint64_t)>& on_bytes);

// The whole move with copies where renames fail. Never fails.
MoveState data_move_run(const std::filesystem::path& old_dir, const std::filesystem::path& data_dir,
                        const std::function<void(const MoveState&)>& progress);

// Start-up's gate: runs the plan unless ZORQ_DATA_DIR or ZORQ_SKIP_DATA_MOVE is present; when a
// copy is needed, runs the data-move window until it ends and returns its exit code, else none.
std::optional<int> data_move_gate(const shell::AssetTable& assets, uint16_t port, bool window);

}  // namespace zorq::app
