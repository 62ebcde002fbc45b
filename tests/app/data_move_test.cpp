/*
 * Checks the move of the program's data folder in its two steps. The plan renames what it can at
 * once and returns true when entries remain that need copying; the run then copies those across
 * volumes and reports its progress. Both leave a readable note in the new folder, and a marker
 * file stops later starts from moving again. The marker is withheld while something still has to
 * be moved, so the next start tries again. The copying tests need two file systems, which is why
 * their old folder lives on /dev/shm.
 */
#include "app/data_move.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fileio.h"
#include "ipc/reply_shapes.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// A folder on /dev/shm, so that renames into a disk folder fail as across volumes.
struct ShmDir {
  // The process id keeps test programs running side by side apart, and the counter separates
  // folders within one process.
  ShmDir() : path(fs::path("/dev/shm") / fmt::format("zorq-move-{}-{}", ::getpid(), counter()++)) {
    fs::create_directories(path);
  }
  ~ShmDir() {
    // The error code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path;
};

std::string slurp(const fs::path& p) { return read_text_file(p); }

TEST(DataMovePlan, RenamesNotesAndTheMarker) {
  {  // missing old folder: nothing at all
    TempDir dir;
    EXPECT_FALSE(data_move_plan(dir / "old", dir / "data"));
    EXPECT_FALSE(fs::exists(dir / "data/.moved-from-user-folder"));
    EXPECT_FALSE(fs::exists(dir / "data/moved-data.txt"));
  }
  {  // the same folder: no note
    TempDir dir;
    fs::create_directories(dir / "data");
    // The trailing slash spells the same folder differently. A plain text comparison would miss
    // that and start moving the folder into itself.
    EXPECT_FALSE(data_move_plan(dir / "data", dir / "data/"));
    EXPECT_FALSE(fs::exists(dir / "data/moved-data.txt"));
  }
  {  // empty old folder: marker and note, old folder removed, later starts do nothing
    TempDir dir;
    fs::create_directories(dir / "old");
    EXPECT_FALSE(data_move_plan(dir / "old", dir / "data"));
    EXPECT_EQ(slurp(dir / "data/moved-data.txt"), "nothing to move from " + (dir / "old").string());
    EXPECT_EQ(slurp(dir / "data/.moved-from-user-folder"), (dir / "old").string());
    EXPECT_FALSE(fs::exists(dir / "old"));
  }
  {  // renames, registry caches deleted, a shared folder merged child by child, a file collision kept
    TempDir dir;
    fs::create_directories(dir / "old/projects/p1");
    // The projects folder exists on both sides, so it cannot be renamed as a whole. Its children
    // p1 and p2.txt are moved one by one, and p2.txt does not clash with the folder p2.
    fs::create_directories(dir / "data/projects/p2");
    test::write_file(dir / "old/projects/p1/a.json", "1");
    test::write_file(dir / "old/projects/p2.txt", "2");
    test::write_file(dir / "old/settings.json", "old");
    test::write_file(dir / "data/settings.json", "new");
    test::write_file(dir / "old/models.txt", "m");
    test::write_file(dir / "old/gstreamer-registry-0123.bin", "r");
    EXPECT_FALSE(data_move_plan(dir / "old", dir / "data"));
    EXPECT_EQ(slurp(dir / "data/projects/p1/a.json"), "1");
    EXPECT_EQ(slurp(dir / "data/projects/p2.txt"), "2");
    EXPECT_EQ(slurp(dir / "data/models.txt"), "m");
    EXPECT_EQ(slurp(dir / "data/settings.json"), "new");
    EXPECT_EQ(slurp(dir / "old/settings.json"), "old");  // never overwritten
    EXPECT_FALSE(fs::exists(dir / "old/gstreamer-registry-0123.bin"));
    EXPECT_EQ(slurp(dir / "data/moved-data.txt"),
              "moved ZORQ's data from " + (dir / "old").string() + " to " + (dir / "data").string());
    // The marker is written although old/settings.json stays behind: its name is taken in the new
    // folder, so another try would change nothing.
    EXPECT_TRUE(fs::exists(dir / "data/.moved-from-user-folder"));
    // With the marker nothing is ever moved again.
    test::write_file(dir / "old/late.txt", "l");
    EXPECT_FALSE(data_move_plan(dir / "old", dir / "data"));
    EXPECT_TRUE(fs::exists(dir / "old/late.txt"));
  }
}

TEST(DataMovePlan, AMoveAcrossVolumesNeedsTheWindowAndLeavesNoMarker) {
  ShmDir old;
  TempDir dir;
  test::write_file(old.path / "a.txt", "a");
  EXPECT_TRUE(data_move_plan(old.path, dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "data/.moved-from-user-folder"));
  data_move_note(old.path, dir / "data", "a note");  // entries remain: still no marker
  EXPECT_FALSE(fs::exists(dir / "data/.moved-from-user-folder"));
  EXPECT_TRUE(fs::exists(old.path / "a.txt"));
}

TEST(DataMoveRun, CopiesAcrossVolumesThroughPartialNames) {
  ShmDir old;
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(old.path / "projects/p1");
  fs::create_directories(data / "projects");
  // Three MiB inside a folder that has to be copied, so that progress is reported while its
  // partial name is on disk.
  test::write_file(old.path / "projects/p1/big.bin", std::string(3u << 20, 'x'));
  test::write_file(old.path / "settings.json", "{}");
  ::chmod((old.path / "settings.json").c_str(), 0600);
  fs::create_symlink("settings.json", old.path / "link.json");
  // The target does not exist, so following the link would fail. It has to be copied as a link.
  fs::create_symlink("/nonexistent/target", old.path / "dangling");
  // A copy that a closed window left behind.
  fs::create_directories(data / ".link.json.partial");

  std::vector<MoveState> seen;
  bool partial_seen = false, both_seen = false;
  const MoveState end = data_move_run(old.path, data, [&](const MoveState& s) {
    seen.push_back(s);
    // While an entry is being copied it exists only under its partial name.
    const bool partial = fs::exists(data / "projects/.p1.partial");
    partial_seen = partial_seen || partial;
    both_seen = both_seen || (partial && fs::exists(data / "projects/p1"));
  });
  EXPECT_TRUE(partial_seen);
  EXPECT_FALSE(both_seen);
  EXPECT_FALSE(end.failed);
  EXPECT_EQ(end.done, end.total);
  // The sum is 3 MiB for big.bin, 2 bytes for "{}", and the lengths of the link targets: 13 for
  // "settings.json" and 19 for "/nonexistent/target".
  EXPECT_EQ(end.total, (3u << 20) + 2 + 13 + 19);  // links count as themselves
  EXPECT_EQ(*end.note, "moved ZORQ's data from " + old.path.string() + " to " + data.string() +
                           " (dangling, link.json, projects/p1, settings.json)");
  EXPECT_EQ(fs::file_size(data / "projects/p1/big.bin"), 3u << 20);
  EXPECT_TRUE(fs::is_symlink(data / "link.json"));
  EXPECT_EQ(fs::read_symlink(data / "link.json"), "settings.json");
  EXPECT_EQ(fs::read_symlink(data / "dangling"), "/nonexistent/target");
  struct stat st {};
  ASSERT_EQ(::stat((data / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(data)) {
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::exists(data / ".moved-from-user-folder"));
  EXPECT_FALSE(fs::exists(old.path));
  EXPECT_EQ(seen.back().to_json(), end.to_json());
  // Entries are handled in name order, as the list in the note also shows, so the dangling link
  // comes first.
  EXPECT_EQ(seen.front().current, "dangling");
  for (const MoveState& s : seen) {
    // Each state is written as text and parsed again before the check, so what is tested is the
    // form a receiver would get.
    ipc::test::ShapeChecker checker;
    for (const auto& p : checker.check_progress(Json::parse(dump_json(s.to_json())), "MoveState")) ADD_FAILURE() << p;
  }
}

TEST(DataMoveRun, AFailedEntryIsReportedAndKept) {
  ShmDir old;
  TempDir dir;
  const fs::path data = dir / "data";
  test::write_file(old.path / "a.txt", "a");
  ASSERT_EQ(::mkfifo((old.path / "pipe").c_str(), 0600), 0);  // neither file, folder nor link
  const MoveState end = data_move_run(old.path, data, [](const MoveState&) {});
  EXPECT_TRUE(end.failed);
  // The reason in brackets comes after this text and is left open, so the comparison covers the
  // start of the note.
  const std::string expected_start = "moved a.txt of ZORQ's data from " + old.path.string() + " to " + data.string() +
                                     "; will try again next start: pipe (";
  EXPECT_EQ(end.note->rfind(expected_start, 0), 0u) << *end.note;
  EXPECT_EQ(slurp(data / "moved-data.txt"), *end.note);
  EXPECT_FALSE(fs::exists(data / ".moved-from-user-folder"));
  EXPECT_FALSE(fs::exists(data / ".pipe.partial"));
  // symlink_status looks at the entry itself without opening it, which suits a pipe. The entry
  // that failed must still be in the old folder.
  EXPECT_TRUE(fs::exists(fs::symlink_status(old.path / "pipe")));
  EXPECT_EQ(slurp(data / "a.txt"), "a");
  EXPECT_EQ(end.to_json()["failed"], true);
}

}  // namespace
}  // namespace zorq::app
