// Swapping a model's own files into a folder whole: a writer killed at every step leaves the
// old model or the new one, the next load or start finishes or undoes the swap, and the
// folder's other files and look-alike names of the user stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/error.h"
#include "core/folder_swap.h"
#include "support/kill_points.h"
#include "support/test_util.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A model of three entries, one of them a folder, all carrying its version.
void write_model(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "parts");
  write_file(dir / "model.json", version);
  write_file(dir / "bank.bin", std::string(4096, version.back()));
  write_file(dir / "parts" / "x", version);
}

// The version the folder's model holds, or "mixed" when its entries disagree.
std::string model_version(const fs::path& dir) {
  const std::string v = read_file(dir / "model.json");
  if (read_file(dir / "bank.bin") != std::string(4096, v.back()) || read_file(dir / "parts" / "x") != v) return "mixed";
  // The old model's folder entry holds one file more; a replaced folder is replaced whole.
  if (fs::exists(dir / "parts" / "old-only") != (v == "v1")) return "mixed";
  return v;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct SwapPlace {
  TempDir tmp;
  fs::path folder = tmp / "m";
  fs::path notes = tmp / "notes";
  SwapPlace() {
    write_model(folder, "v1");
    write_file(folder / "parts" / "old-only", "only the old model has this");
    write_file(folder / "notes.txt", "the user's notes");
    // Names like ours that the user made: never removed.
    fs::create_directories(tmp / "m.partial");
    write_file(tmp / "m.partial" / "keep", "user");
    write_file(tmp / ".other.partial", "a user's file");
  }
  void swap_in_v2() {
    keep_swap_notes_in(notes);
    FolderSwap swap(folder);
    write_model(swap.work(), "v2");
    swap.commit();
  }
  void expect_users_files() {
    EXPECT_EQ(read_file(folder / "notes.txt"), "the user's notes");
    EXPECT_EQ(read_file(tmp / "m.partial" / "keep"), "user");
    EXPECT_EQ(read_file(tmp / ".other.partial"), "a user's file");
  }
};

TEST(FolderSwap, ReplacesTheModelsEntriesAndKeepsTheRest) {
  SwapPlace p;
  p.swap_in_v2();
  EXPECT_EQ(model_version(p.folder), "v2");
  p.expect_users_files();
  EXPECT_EQ(names_in(p.folder), (std::vector<std::string>{"bank.bin", "model.json", "notes.txt", "parts"}));
  EXPECT_FALSE(fs::exists(swap_work_folder(p.folder)));
  EXPECT_TRUE(names_in(p.notes).empty());
  keep_swap_notes_in({});
}

TEST(FolderSwap, AnUncommittedSwapLeavesNothingBehind) {
  SwapPlace p;
  {
    FolderSwap swap(p.folder);
    write_model(swap.work(), "v2");
  }
  EXPECT_EQ(read_file(p.folder / "model.json"), "v1");
  EXPECT_FALSE(fs::exists(swap_work_folder(p.folder)));
}

TEST(FolderSwap, RefusesAWorkFolderTheUserMade) {
  SwapPlace p;
  fs::create_directories(p.tmp / ".m.partial");
  write_file(p.tmp / ".m.partial" / "mine.txt", "user");
  try {
    FolderSwap swap(p.folder);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              display_path(p.tmp / ".m.partial") + " is in the way: it was not made by ZORQ; move or rename it");
  }
  EXPECT_EQ(read_file(p.tmp / ".m.partial" / "mine.txt"), "user");
}

// Every step of the swap in turn: the load sees one whole model, the start's settling keeps
// it and clears the work folder and the note.
TEST(FolderSwap, AKillAtAnyStepLeavesOneWholeModel) {
  std::set<std::string> seen;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    SwapPlace p;
    if (test::write_killed_at_step(step, [&] { p.swap_in_v2(); }) == test::ChildEnd::Finished) {
      EXPECT_EQ(model_version(p.folder), "v2");
      EXPECT_GT(step, 5);
      break;
    }
    finish_folder_swap(p.folder);
    const std::string loaded = model_version(p.folder);
    EXPECT_TRUE(loaded == "v1" || loaded == "v2") << loaded;
    seen.insert(loaded);
    settle_noted_swaps(p.notes);
    EXPECT_EQ(model_version(p.folder), loaded);
    EXPECT_FALSE(fs::exists(swap_work_folder(p.folder)));
    EXPECT_TRUE(names_in(p.notes).empty());
    p.expect_users_files();
    // The next swap goes through whatever the kill left.
    p.swap_in_v2();
    EXPECT_EQ(model_version(p.folder), "v2");
    keep_swap_notes_in({});
  }
  EXPECT_EQ(seen, (std::set<std::string>{"v1", "v2"}));
}

// A swap of the whole folder killed at each step: the start's settling leaves the old folder
// with everything in it, or the new model alone; the user's look-alike names stay.
TEST(FolderSwap, AWholeSwapLeavesTheOldFolderOrTheNewOne) {
  std::set<std::string> seen;
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 30) << "the swap never finished";
    SCOPED_TRACE("killed at step " + std::to_string(step));
    SwapPlace p;
    const auto end = test::write_killed_at_step(step, [&] {
      keep_swap_notes_in(p.notes);
      FolderSwap swap(p.folder, SwapKind::Whole);
      write_model(swap.work(), "v2");
      swap.commit();
    });
    settle_noted_swaps(p.notes);
    const std::string version = model_version(p.folder);
    seen.insert(version);
    if (version == "v1") {
      EXPECT_EQ(read_file(p.folder / "notes.txt"), "the user's notes");
    } else {
      EXPECT_EQ(version, "v2");
      EXPECT_EQ(names_in(p.folder), (std::vector<std::string>{"bank.bin", "model.json", "parts"}));
    }
    EXPECT_FALSE(fs::exists(swap_work_folder(p.folder)));
    EXPECT_TRUE(names_in(p.notes).empty());
    EXPECT_EQ(read_file(p.tmp / "m.partial" / "keep"), "user");
    EXPECT_EQ(read_file(p.tmp / ".other.partial"), "a user's file");
    if (end == test::ChildEnd::Finished) {
      EXPECT_EQ(version, "v2");
      break;
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"v1", "v2"}));
}

// A writer killed between its commit and its end leaves the rest to the next swap too.
TEST(FolderSwap, TheNextSwapFinishesAKilledOne) {
  SwapPlace p;
  // Notes off, so the steps are marked, synced, committed, then the first entry moved.
  ASSERT_EQ(test::write_killed_at_step(4, [&] {
              FolderSwap swap(p.folder);
              write_model(swap.work(), "v2");
              swap.commit();
            }),
            test::ChildEnd::Killed);
  {
    FolderSwap swap(p.folder);
    EXPECT_EQ(model_version(p.folder), "v2");
  }
  EXPECT_EQ(model_version(p.folder), "v2");
  p.expect_users_files();
}

}  // namespace
}  // namespace zorq
