// Review edits: box normalisation, verdicts, the class list, renames and removal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include <filesystem>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "datasets/labels.h"
#include "datasets_test_util.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using Classes = std::vector<std::string>;

// Runs `op` and returns the text of what it threw, or "" when it returned normally, so a check
// against "" tells failure from success. Something thrown that is not a std::exception passes
// through and fails the test.
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

// Takes the score before the class id because more tests set a score alone; LabelBox holds them
// the other way round, so the two swap places in the initialiser.
LabelBox box(std::string label, float x1, float y1, float x2, float y2, std::optional<float> score = {},
             std::optional<uint32_t> class_id = {}) {
  return LabelBox{std::move(label), class_id, score, x1, y1, x2, y2};
}

// A throwaway dataset with a class list and one label per id. Each label names images/<id>.jpg,
// but the constructor does not write that picture; tests that need the file on disk create it
// themselves.
struct Fixture {
  test::TempDir dir;
  explicit Fixture(Classes classes = {}, const std::vector<std::string>& ids = {"p"}) {
    make_test_dataset(dir.path(), std::move(classes));
    for (const std::string& id : ids) write_picture_label(dir.path(), id, test_record("images/" + id + ".jpg"));
  }
  const fs::path& path() const { return dir.path(); }
  // Reads the label from disk on each call, so a check sees what was stored and not merely what an
  // edit returned.
  dataset::Record label(const std::string& id = "p") const { return read_picture_label(path(), id); }
  Classes classes() const { return read_dataset_manifest(path()).classes; }
};

// Each case saves one box into a fresh dataset; nullopt in `out` means the box is dropped without
// an error.
TEST(SaveLabels, BoxNormalisation) {
  struct Case {
    LabelBox in;
    std::optional<LabelBox> out;
  };
  // In the first case the corners arrive swapped and beyond the picture: ordered they are -5,-5 to
  // 700,500, and clamped 0,0 to 640,480. A box 1.9 wide goes although 1.9 would round to 2, so
  // size is judged before rounding, while exactly 2 by 2 stays. That box also has a blank name and
  // is still dropped, not refused, so size comes before the name check. Halves round up here: 10.5
  // becomes 11, and 20.4 becomes 20.
  const Case cases[] = {
      {box("a", 700, 500, -5, -5), box("a", 0, 0, 640, 480)},
      {box("a", 30, 5, 10, 25), box("a", 10, 5, 30, 25)},
      {box("", 0, 0, 1.9f, 50), std::nullopt},
      {box("a", 0, 0, 2, 2), box("a", 0, 0, 2, 2)},
      {box("a", 10.5f, 10, 20.4f, 20), box("a", 11, 10, 20, 20)},
      {box("  a \t", 0, 0, 5, 5), box("a", 0, 0, 5, 5)},
      {box("a", NAN, 0, 5, 5), std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    const dataset::Record r = save_picture_labels(f.path(), "p", {c.in}, std::nullopt, false);
    if (c.out) {
      // ASSERT, because the next check indexes the first box and must not run on an empty list.
      ASSERT_EQ(r.boxes.size(), 1u) << c.in.label;
      EXPECT_EQ(r.boxes[0], *c.out);
    } else {
      EXPECT_TRUE(r.boxes.empty());
    }
    EXPECT_EQ(f.label(), r);
  }
}

TEST(SaveLabels, ScoresClassIdsAndReview) {
  Fixture f;
  // A box with a score counts as a suggestion and one without as drawn by hand. Saved unreviewed,
  // the suggestion keeps its score and class id 2, while the drawn box loses its class id 4.
  const std::vector<LabelBox> in{box("det", 0, 0, 9, 9, 0.5f, 2), box("drawn", 0, 0, 9, 9, std::nullopt, 4)};
  dataset::Record r = save_picture_labels(f.path(), "p", in, "ng", false);
  EXPECT_EQ(r.boxes[0].score, 0.5f);
  EXPECT_EQ(r.boxes[0].class_id, 2u);
  EXPECT_FALSE(r.boxes[1].class_id);
  EXPECT_EQ(f.classes(), Classes{"drawn"});  // a suggestion adds no class
  EXPECT_EQ(r.verdict, "ng");
  // Saving the same boxes as reviewed turns the suggestion into an ordinary box: score and class
  // id go, and "det" now joins the class list behind "drawn". The nullopt verdict clears the
  // earlier "ng".
  r = save_picture_labels(f.path(), "p", in, std::nullopt, true);
  for (const LabelBox& b : r.boxes) EXPECT_TRUE(!b.score && !b.class_id);
  EXPECT_FALSE(r.verdict);
  EXPECT_TRUE(r.reviewed);
  EXPECT_EQ(f.classes(), (Classes{"drawn", "det"}));
}

TEST(SaveLabels, ClassesAppendedInOrderAndManifestUntouchedOtherwise) {
  Fixture f;
  save_picture_labels(f.path(), "p", {box("scratch", 0, 0, 5, 5), box("dent", 0, 0, 5, 5), box("crack", 0, 0, 5, 5, 0.9f)},
                      std::nullopt, false);
  EXPECT_EQ(f.classes(), (Classes{"scratch", "dent"}));
  // a rewrite replaces the file: its inode changes
  const auto inode = [&] {
    struct stat st {};
    ::stat((f.path() / "dataset.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  // "dent" is already listed, so this save has no reason to write the manifest.
  save_picture_labels(f.path(), "p", {box("dent", 0, 0, 5, 5)}, std::nullopt, false);
  EXPECT_EQ(inode(), before);
  // The counterpart: a new class must change the inode, which shows that the check above can
  // notice a rewrite.
  save_picture_labels(f.path(), "p", {box("new", 0, 0, 5, 5)}, std::nullopt, false);
  EXPECT_NE(inode(), before);
}

TEST(SaveLabels, RefusalsChangeNothing) {
  Fixture f;
  const std::string label_before = read_file(f.path() / "labels/p.json");
  // Verdicts are matched exactly, upper case included, and an empty string is not a way to say "no
  // verdict"; nullopt is.
  for (const char* v : {"OK", "good", ""})
    EXPECT_EQ(error_of([&] { save_picture_labels(f.path(), "p", {}, std::string(v), false); }),
              fmt::format("`{}` is not a verdict (ok or ng)", v));
  // The first box is valid and would add the class "new". The blank name behind it must stop the
  // save before either the manifest or the label is written.
  EXPECT_EQ(error_of([&] { save_picture_labels(f.path(), "p", {box("new", 0, 0, 5, 5), box("  ", 0, 0, 5, 5)},
                                              std::nullopt, false); }),
            "a box needs a class name");
  EXPECT_EQ(read_file(f.path() / "labels/p.json"), label_before);
  EXPECT_TRUE(f.classes().empty());
}

TEST(Verdicts, SetAndClearKeepReviewed) {
  Fixture f({}, {"a", "b"});
  save_picture_labels(f.path(), "a", {}, std::nullopt, true);
  // The ids are given out of order on purpose: the result follows the request, so "b" comes first.
  std::vector<DatasetEntry> out = set_picture_verdicts(f.path(), {"b", "a"}, "ok");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "b");
  EXPECT_EQ(f.label("a").verdict, "ok");
  EXPECT_TRUE(f.label("a").reviewed);
  set_picture_verdicts(f.path(), {"a"}, std::nullopt);
  EXPECT_FALSE(f.label("a").verdict);
  EXPECT_EQ(error_of([&] { set_picture_verdicts(f.path(), {"a"}, "NG"); }), "`NG` is not a verdict (ok or ng)");
  // the first failure stops the call; earlier pictures keep their change
  EXPECT_NE(error_of([&] { set_picture_verdicts(f.path(), {"b", "missing", "a"}, "ng"); }), "");
  // "b" stood before the missing picture and has the new verdict; "a" stood after it and was not
  // reached.
  EXPECT_EQ(f.label("b").verdict, "ng");
  EXPECT_FALSE(f.label("a").verdict);
}

TEST(Classes, SetKeepsClassesInUse) {
  Fixture f({"old"});
  // "c" is drawn and so in use; "sugg" has a score and does not count as use.
  save_picture_labels(f.path(), "p", {box("c", 0, 0, 5, 5), box("sugg", 0, 0, 5, 5, 0.3f)}, std::nullopt, false);
  // Names are trimmed and repeats dropped, giving a, b; the class "c" is added at the end because
  // a box still uses it. "old" has no box and disappears.
  EXPECT_EQ(set_dataset_classes(f.path(), {" a ", "a", "b"}), (Classes{"a", "b", "c"}));
  EXPECT_EQ(f.classes(), (Classes{"a", "b", "c"}));
  EXPECT_EQ(error_of([&] { set_dataset_classes(f.path(), {"x", " "}); }), "a box needs a class name");
}

TEST(Classes, Rename) {
  struct Case {
    Classes list;
    std::string from, to;
    Classes expect;
    uint64_t changed;
  };
  // Renaming onto a listed name merges the two: a, b, c becomes b, c. Otherwise the new name takes
  // the old one's place, trimmed. In the third case boxes use "a" though the list lacks it, so "q"
  // is appended. A name found nowhere, or renamed to itself, changes nothing and adds nothing.
  const Case cases[] = {
      {{"a", "b", "c"}, "a", "b", {"b", "c"}, 2},
      {{"a", "b"}, "a", " z ", {"z", "b"}, 2},
      {{"b"}, "a", "q", {"b", "q"}, 2},
      {{"b"}, "nothing", "q", {"b"}, 0},
      {{"a", "b"}, "a", "a", {"a", "b"}, 0},
  };
  for (const Case& c : cases) {
    Fixture f(c.list, {"p", "r", "s"});
    save_picture_labels(f.path(), "p", {box("a", 0, 0, 5, 5), box("b", 0, 0, 5, 5)}, std::nullopt, false);
    save_picture_labels(f.path(), "r", {box("a", 0, 0, 5, 5, 0.4f, 7)}, std::nullopt, false);
    // Saving the drawn boxes above added "a" and "b" to the class list, so the case's own list is
    // put back before the rename.
    dataset::Manifest m = read_dataset_manifest(f.path());
    m.classes = c.list;
    write_dataset_manifest(f.path(), m);
    const std::string s_before = read_file(f.path() / "labels/s.json");
    const RenameOutcome out = rename_dataset_class(f.path(), c.from, c.to);
    EXPECT_EQ(out.classes, c.expect) << c.from << "->" << c.to;
    EXPECT_EQ(out.changed, c.changed) << c.from << "->" << c.to;
    EXPECT_EQ(f.classes(), c.expect);
    EXPECT_EQ(read_file(f.path() / "labels/s.json"), s_before);  // untouched pictures are not rewritten
    if (c.changed) {
      // A suggestion is renamed too and keeps its score, but its class id 7 is cleared.
      const LabelBox r = f.label("r").boxes[0];
      EXPECT_EQ(r.label, std::string(trim_unicode(c.to)));
      EXPECT_EQ(r.score, 0.4f);
      EXPECT_FALSE(r.class_id);
    }
  }
  Fixture f;
  EXPECT_EQ(error_of([&] { rename_dataset_class(f.path(), "a", " "); }), "a box needs a class name");
}

TEST(Remove, DeletesThePicturesFiles) {
  Fixture f({}, {"a", "b"});
  for (const char* p : {"images/a.jpg", "thumbs/a.jpg", "images/b.jpg"}) write_file(f.path() / p, "x");
  // The result counts pictures, not files, and a missing thumbnail is no failure.
  EXPECT_EQ(remove_dataset_pictures(f.path(), {"a", "b"}), 2u);  // b has no thumbnail
  for (const char* p : {"labels/a.json", "images/a.jpg", "thumbs/a.jpg", "labels/b.json", "images/b.jpg"})
    EXPECT_FALSE(fs::exists(f.path() / p)) << p;
  Fixture g({}, {"a", "b"});
  // The second "a" finds its label already gone and fails, so "b" behind it is left alone.
  EXPECT_NE(error_of([&] { remove_dataset_pictures(g.path(), {"a", "a", "b"}); }), "");
  EXPECT_FALSE(fs::exists(g.path() / "labels/a.json"));
  EXPECT_TRUE(fs::exists(g.path() / "labels/b.json"));
}

// Whatever a label names, only the picture's own regular file under "images" goes.
TEST(Remove, HostileLabelsDeleteNothingElse) {
  test::TempDir outside;
  write_file(outside / "victim.jpg", "keep");
  struct Case {
    std::string image;
    // True when removal must throw; false when it must succeed yet leave the named file in place.
    bool refused;
  };
  const Case cases[] = {
      {"../victim.jpg", true},
      {"images/other.jpg", false},
      {"labels/q.json", false},
      {"dataset.json", false},
      {"images/p.jpg", false},  // a link planted at the picture's own name
      {"images", false},
  };
  for (const Case& c : cases) {
    Fixture f({}, {"p", "q"});
    write_file(f.path() / "images/other.jpg", "keep");
    // The link is present in each case, so the victim's content is checked against it throughout.
    fs::create_symlink(outside / "victim.jpg", f.path() / "images/p.jpg");
    write_picture_label(f.path(), "p", test_record(c.image));
    const std::string err = error_of([&] { remove_dataset_pictures(f.path(), {"p"}); });
    EXPECT_EQ(err.empty(), !c.refused) << c.image << ": " << err;
    EXPECT_EQ(read_file(outside / "victim.jpg"), "keep");
    EXPECT_TRUE(fs::exists(f.path() / "images/other.jpg"));
    EXPECT_TRUE(fs::exists(f.path() / "labels/q.json"));
    EXPECT_TRUE(fs::exists(f.path() / "dataset.json"));
  }
  // an "images" folder that is a link is not entered
  Fixture f;
  fs::remove_all(f.path() / "images");
  // Has the very name that picture p's label gives, so following the folder link would delete it.
  write_file(outside / "p.jpg", "keep");
  fs::create_directory_symlink(outside.path(), f.path() / "images");
  fs::create_directory_symlink(outside.path(), f.path() / "thumbs");
  // The label still goes and the picture is counted, though neither linked folder is entered.
  EXPECT_EQ(remove_dataset_pictures(f.path(), {"p"}), 1u);
  EXPECT_EQ(read_file(outside / "p.jpg"), "keep");
}

// Edits of one folder at once from many threads: no class and no label change is lost.
TEST(Concurrency, ManifestEditsAreSerialised) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("p" + std::to_string(i));
  Fixture f({}, ids);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads because they are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        const std::string name = fmt::format("c{}_{}", i, round);
        // one new class per save: a lost manifest update would not come back
        save_picture_labels(f.path(), ids[size_t(i)], {box(name, 0, 0, 5, 5, 0.5f)}, std::nullopt, false);
        // Without a score the same name is now a drawn box, and it is this save that adds the
        // class.
        save_picture_labels(f.path(), ids[size_t(i)], {box(name, 0, 0, 5, 5)}, std::nullopt, false);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const Classes classes = f.classes();
  // 16 threads times 4 rounds give 64 distinct names. This size, together with finding each name
  // below, means that none is lost or listed twice.
  EXPECT_EQ(classes.size(), 64u);
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NE(std::find(classes.begin(), classes.end(), fmt::format("c{}_{}", i, k)), classes.end());
}

}  // namespace
}  // namespace zorq::datasets
