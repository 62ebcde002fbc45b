/*
 * Fills a hidden work folder beside the target folder, then moves its entries into place by
 * renames, so that a swap cut short after its commit mark can be taken up again. The FolderSwap
 * constructor finishes or clears what an earlier swap left, notes the target and marks the work
 * folder; commit flushes the entries and writes the commit mark, after which roll_forward does the
 * renames. A swap that is never committed is dropped by the destructor. Later, finish_folder_swap
 * and settle_noted_swaps pick up swaps by their mark or note. Calls of roll_forward are made with
 * swap_mutex held.
 */
#include "core/folder_swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/log.h"

#include <spdlog/spdlog.h>

namespace zorq {
namespace fs = std::filesystem;
namespace {

// The commit mark, and the folder that holds entries of the old model set aside.
constexpr std::string_view COMMIT_MARK = ".zorq-swap";
// Temporary name of the commit mark: the mark is renamed into place, so it appears with its whole
// text or not at all.
constexpr std::string_view COMMIT_STAGING = ".zorq-swap.partial";
constexpr std::string_view SET_ASIDE = ".zorq-replaced";
constexpr uint64_t NOTE_LIMIT = 64 << 10;

// Swaps of this process take turns, loaders finishing one included.
std::mutex& swap_mutex() {
  // Not recursive, so roll_forward and the other helpers must not lock it; their callers do.
  static std::mutex m;
  return m;
}

// Null means no hook; atomic because it may be set while another thread swaps.
std::atomic<SwapStepHook> step_hook{nullptr};

// Calls through here are made with swap_mutex held, so a hook that starts a swap on the same
// thread would deadlock.
void step(std::string_view name) { write_step(name); }

// An empty folder means no notes are kept. write_note takes this mutex while swap_mutex is held,
// so never lock the two the other way round.
struct Notes {
  std::mutex mutex;
  fs::path folder;
};
Notes& notes() {
  static Notes n;
  return n;
}

// Entries that belong to the swap itself; roll_forward must not move them into the target.
bool control_name(const std::string& name) {
  return name == FILLING_MARK || name == COMMIT_MARK || name == COMMIT_STAGING || name == SET_ASIDE;
}

// Judges the name itself, so a link to a file is not a file here; an error counts as no.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// A dangling link exists here, because it still occupies the name.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool committed(const fs::path& work) { return is_real_folder(work) && is_file(work / COMMIT_MARK); }

// The commit mark holds the kind of the swap.
constexpr std::string_view WHOLE = "whole";

[[noreturn]] void throw_code(const std::error_code& ec) { throw Error(ec.message()); }

void rename_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw_code(ec);
}

// Flushes every file and folder below `p`, for writers that did not (a child process).
void sync_tree(const fs::path& p) {
  // Best effort: an error ends the walk silently, and links are not followed.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      sync_folder(it->path());
    } else if (fs::is_regular_file(st)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  // The walk does not yield its own root, so that is flushed separately.
  sync_folder(p);
}

// Renames what is left in a committed work folder into `folder`, then removes the work folder.
// Every step can be taken again, so a run cut short at any point is finished by the next one.
void roll_forward(const fs::path& work, const fs::path& folder) {
  with_context([&] { return fmt::format("cannot replace the model in {}", display_path(folder)); }, [&] {
    const fs::path aside = work / std::string(SET_ASIDE);
    // The old folder goes aside in one rename; once the set-aside folder exists, whatever is in
    // the folder is new.
    if (read_file_bytes(work / std::string(COMMIT_MARK), NOTE_LIMIT) == WHOLE && !exists_at(aside)) {
      if (exists_at(folder)) {
        rename_or_throw(folder, aside);
      } else {
        // With no old folder, an empty set-aside folder still records that this stage is over.
        // Without it a repeat would take the new, partly filled folder for the old one.
        context_cannot_create(aside, [&] { fs::create_directory(aside); });
      }
      sync_folder(work);
      step("set aside");
    }
    // With old entries a, b and new entries b, c, a whole swap ends with b, c; the other kind
    // keeps a as well, since the old folder stayed in place.
    context_cannot_create(folder, [&] { fs::create_directories(folder); });
    // Names are collected first because renaming entries during a directory walk may upset it. A
    // repeat lists only what has not moved yet.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!control_name(name)) names.push_back(name);
    }
    if (ec) throw_code(ec);
    for (const std::string& name : names) {
      const fs::path from = work / name;
      const fs::path to = folder / name;
      // A rename replaces a file whole, but not a folder: an old entry that is a folder, or
      // that a folder replaces, is set aside inside the work folder first.
      if (exists_at(to) && (is_real_folder(to) || is_real_folder(from))) {
        fs::create_directories(aside, ec);
        if (ec) throw_code(ec);
        // A rename onto a folder that is not empty fails, so anything already set aside under this
        // name goes first.
        fs::remove_all(aside / name, ec);
        rename_or_throw(to, aside / name);
        step("set aside");
      }
      rename_or_throw(from, to);
      step("moved");
    }
    sync_folder(folder);
  });
  remove_folder_marks_last(work, {FILLING_MARK, COMMIT_MARK});
  sync_folder(work.parent_path());
  step("cleared");
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

// Returns an empty path when no notes are kept, which remove_note accepts. The target is stored
// absolute so that a process with another working directory can settle it.
fs::path write_note(const fs::path& folder) {
  std::lock_guard lock(notes().mutex);
  if (notes().folder.empty()) return {};
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The counter separates swaps noted within one microsecond; settle_noted_swaps looks for the
  // extension.
  const fs::path note = notes().folder / fmt::format("{}-{}-{}.swap", ::getpid(), now.count(), ++counter);
  context_cannot_create(notes().folder, [&] { fs::create_directories(notes().folder); });
  write_file_atomic(note, absolute_of(folder).native());
  step("noted");
  return note;
}

void remove_note(const fs::path& note) {
  if (note.empty()) return;
  std::error_code ec;
  fs::remove(note, ec);
}

}  // namespace

// For example, "models/a/" loses its trailing slash and gives "models/.a.partial".
fs::path swap_work_folder(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path() / fmt::format(".{}.partial", p.filename().string());
}

// Marks go after everything else, so a folder whose clearing is cut short is still recognised by
// marked_by_zorq. Errors are ignored, and the final remove takes only an empty folder.
void remove_folder_marks_last(const fs::path& folder, std::initializer_list<std::string_view> marks) {
  std::error_code ec;
  std::vector<fs::path> rest;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool mark = false;
    for (std::string_view m : marks) mark = mark || name == m;
    if (!mark) rest.push_back(it->path());
  }
  std::error_code ignored;
  for (const fs::path& p : rest) fs::remove_all(p, ignored);
  for (std::string_view m : marks) fs::remove(folder / std::string(m), ignored);
  fs::remove(folder, ignored);
}

bool marked_by_zorq(const fs::path& folder) {
  if (!is_real_folder(folder)) return false;
  if (is_file(folder / FILLING_MARK) || is_file(folder / COMMIT_MARK)) return true;
  // An empty folder counts too: a run can end between creating the work folder and writing its
  // first mark.
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

FolderSwap::FolderSwap(const fs::path& folder, SwapKind kind)
    : folder_(folder), work_(swap_work_folder(folder)), kind_(kind) {
  std::lock_guard lock(swap_mutex());
  // A committed swap is finished, not discarded: its entries may already be partly in the target.
  if (committed(work_)) roll_forward(work_, folder_);
  if (exists_at(work_)) {
    if (!marked_by_zorq(work_))
      throw Error(fmt::format("{} is in the way: it was not made by ZORQ; move or rename it", display_path(work_)));
    remove_folder_marks_last(work_, {FILLING_MARK, COMMIT_MARK});
  }
  // Noted before the work folder exists, so a run killed in between leaves a note without a
  // folder, never the reverse.
  note_ = write_note(folder_);
  try {
    context_cannot_create(work_, [&] {
      fs::create_directories(work_);
      write_file_atomic(work_ / std::string(FILLING_MARK), "");
    });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the clearing is done here.
    remove_folder_marks_last(work_, {FILLING_MARK});
    remove_note(note_);
    throw;
  }
  step("marked");
}

FolderSwap::~FolderSwap() {
  if (done_) return;
  std::lock_guard lock(swap_mutex());
  remove_folder_marks_last(work_, {FILLING_MARK});
  remove_note(note_);
}

void FolderSwap::commit() {
  std::lock_guard lock(swap_mutex());
  with_context([&] { return fmt::format("cannot replace the model in {}", display_path(folder_)); }, [&] {
    // Entries are flushed before the mark, which would otherwise vouch for files not yet on disk.
    sync_tree(work_);
    step("synced");
    replace_file(work_ / std::string(COMMIT_MARK), work_ / std::string(COMMIT_STAGING),
                 kind_ == SwapKind::Whole ? WHOLE : std::string_view());
  });
  // From here the destructor leaves the work folder and note alone, so if roll_forward throws, the
  // swap can still be finished later.
  done_ = true;
  step("committed");
  roll_forward(work_, folder_);
  remove_note(note_);
}

void finish_folder_swap(const fs::path& folder) {
  const fs::path work = swap_work_folder(folder);
  if (!committed(work)) return;
  std::lock_guard lock(swap_mutex());
  // Checked again under the lock, as another thread may have finished the swap since the first
  // look.
  if (committed(work)) roll_forward(work, folder);
}

void keep_swap_notes_in(const fs::path& folder) {
  std::lock_guard lock(notes().mutex);
  notes().folder = folder;
}

// A swap still being filled looks just like an abandoned one, so call this before new swaps start.
void settle_noted_swaps(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".swap") found.push_back(it->path());
  }
  std::lock_guard lock(swap_mutex());
  for (const fs::path& note : found) {
    try {
      const fs::path target(read_file_bytes(note, NOTE_LIMIT));
      const fs::path work = swap_work_folder(target);
      // Committed swaps are finished and unfinished fillings dropped; otherwise only the note
      // goes. A failure keeps the note for another try and does not stop the rest.
      if (committed(work)) roll_forward(work, target);
      else if (marked_by_zorq(work)) remove_folder_marks_last(work, {FILLING_MARK});
      remove_note(note);
    } catch (const std::exception& e) {
      logger("zorq_studio::files")->warn("cannot settle the swap noted in {}: {}", display_path(note), error_text(e));
    }
  }
}

void set_swap_step_hook(SwapStepHook hook) { step_hook.store(hook); }

void write_step(std::string_view name) {
  // Loaded once, so the pointer tested is the one called.
  if (const SwapStepHook hook = step_hook.load()) hook(name);
}

}  // namespace zorq
