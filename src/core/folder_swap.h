#pragma once
// Replacing the files a model writes into its folder as one whole, beside whatever else the
// folder holds, so that a process killed at any point leaves the old model or the new one.
//
// The new files are built in ".{name}.partial" beside the folder, marked while they fill. A
// commit mark written whole decides the swap; from then on the entries are renamed into the
// folder one by one, and whoever meets the mark (the writer, the next load, the next start)
// renames the rest. Before the mark, the work folder is only thrown away.
#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace zorq {

// Marks a folder that ZORQ is filling; a folder with it (or an empty one) may be removed.
inline constexpr std::string_view FILLING_MARK = ".zorq-partial";

// ".{name}.partial" beside `folder`.
std::filesystem::path swap_work_folder(const std::filesystem::path& folder);

// Merge keeps the folder's entries that the new files do not replace; Whole sets the old
// folder aside as one, so only the new files remain.
enum class SwapKind { Merge, Whole };

class FolderSwap {
 public:
  // Finishes a committed swap into `folder` left by a killed writer, removes an unfinished
  // one and makes the work folder again, marked. A work folder that ZORQ did not make fails
  // with "{work} is in the way: it was not made by ZORQ; move or rename it".
  explicit FolderSwap(const std::filesystem::path& folder, SwapKind kind = SwapKind::Merge);
  // Without a commit, the work folder goes.
  ~FolderSwap();
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;

  // Where the new files are written.
  const std::filesystem::path& work() const noexcept { return work_; }

  // Moves every entry of the work folder over the entry of that name in the folder (made when
  // missing); other entries of the folder stay. Error "cannot replace the model in {folder}";
  // after the commit mark a later load or start completes what is left.
  void commit();

 private:
  std::filesystem::path folder_;
  std::filesystem::path work_;
  std::filesystem::path note_;
  SwapKind kind_;
  bool done_ = false;
};

// Completes a committed swap into `folder` that was cut short; loaders call it before they
// read. An uncommitted work folder is left alone: its writer may still be at work. Error
// "cannot replace the model in {folder}".
void finish_folder_swap(const std::filesystem::path& folder);

// Swaps begun from now on are noted in `notes`, so that the next start finds them wherever
// their folders are. An empty path stops the notes.
void keep_swap_notes_in(const std::filesystem::path& notes);
// At start, before any swap of this process: finishes the committed swaps noted in `notes`,
// removes the unfinished ones and their notes. Failures are logged, their notes kept.
void settle_noted_swaps(const std::filesystem::path& notes);

// Whether ZORQ marked the folder as its own (filling or commit mark), or it is empty (a removal
// cut short after its marks): only such a folder may be removed as a leftover.
bool marked_by_zorq(const std::filesystem::path& folder);

// Removes a folder ZORQ made with everything in it, the `marks` last, so that a removal cut
// short still carries them. Failures are ignored.
void remove_folder_marks_last(const std::filesystem::path& folder, std::initializer_list<std::string_view> marks);

// Tests stop the process at a chosen step: called after every step that changes the disk.
using SwapStepHook = void (*)(std::string_view step);
void set_swap_step_hook(SwapStepHook hook);
// Other whole-or-nothing writers report their steps to the same hook.
void write_step(std::string_view step);

}  // namespace zorq
