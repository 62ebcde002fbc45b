/*
 * Checks the folder rules around training: which folder names hint at defects, which pictures a
 * scan counts, which folders may receive a model and which ticked folders are accepted. Tests that
 * need a tree build it in a TempDir with touch, whose files are no real pictures, so counting and
 * listing must go by name alone. error_of turns a thrown exception into text that the tests
 * compare word for word.
 */
#include "anomaly/folder_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "anomaly/product_training.h"
#include "core/error.h"
#include "support/test_util.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  zorq::test::write_file(p, "x");
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PictureFolderScan, DefectWords) {
  for (const char* yes : {"Scratches", "MASKS", "ground_truth", "NG", "gt", "Bad", "faulty", "test/broken_large",
                          "GROUND_TRUTH/scratch", "a/Anomaly"})
    EXPECT_TRUE(looks_like_defect_folder(yes)) << yes;
  // Case is ignored, but a short word like ng or gt must fill a whole path part: ng_parts and gts
  // do not match. A backslash does not split parts, so the last name does not match either.
  for (const char* no : {"ng_parts", "gts", "badge", "failures", "", "good", "train/ok", "a\\ng"})
    EXPECT_FALSE(looks_like_defect_folder(no)) << no;
}

TEST(PictureFolderScan, CountsPicturesByFolderWithoutEnteringLinksHiddenOrDeepFolders) {
  TempDir dir;
  const fs::path root = dir / "root";
  touch(root / "top.png");
  touch(root / "notes.txt");
  // IMG.JPG, scan.Tiff and a.tif make the 3 of folder a; the other endings, the bare name jpg and
  // the hidden .a.jpg do not count.
  for (const char* f : {"IMG.JPG", "scan.Tiff", "a.tif", "a.gif", "a.jpe", "jpg", ".a.jpg"}) touch(root / "a" / f);
  touch(root / "A" / "x" / "1.png");
  touch(root / "a" / "b" / "1.bmp");
  touch(root / ".cache" / "hidden.png");
  touch(root / "only-text" / "readme.md");
  touch(root / "test" / "broken_large" / "0.png");
  // Six levels below the root is the deepest folder counted; d7 is the seventh and drops out.
  std::string deep = "d1/d2/d3/d4/d5/d6";
  touch(root / deep / "six.png");
  touch(root / (deep + "/d7") / "seven.png");
  // A link to a folder counts as one picture when its name says so, and is never entered.
  touch(dir / "outside" / "secret.png");
  touch(dir / "outside" / "more.png");
  fs::create_directory_symlink(dir / "outside", root / "linked.png");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");

  const std::vector<PictureFolder> want = {
      {"", 2, false},  // top.png and the link named linked.png
      {"A/x", 1, false},
      {"a", 3, false},
      {"a/b", 1, false},
      {deep, 1, false},
      {"test/broken_large", 1, true},
  };
  EXPECT_EQ(list_picture_folders(root), want);
  touch(dir / "file.png");
  EXPECT_EQ(error_of([&] { list_picture_folders(dir / "file.png"); }), display_path(dir / "file.png") + " is not a folder");
  EXPECT_EQ(error_of([&] { list_picture_folders(dir / "missing"); }), display_path(dir / "missing") + " is not a folder");
}

TEST(PictureFolderScan, OutputFolderRules) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  touch(dir / "model" / "model.json");
  touch(dir / "model" / "other.txt");
  touch(dir / "set" / "products.json");
  touch(dir / "text" / "a.txt");
  fs::create_directories(dir / "sub" / "inner");
  // A folder already holding model.json or products.json may be written again, even with other
  // files beside it; a lone subfolder is enough for a refusal.
  for (const char* ok : {"missing", "empty", "model", "set"}) EXPECT_TRUE(folder_can_hold_model(dir / ok)) << ok;
  for (const char* no : {"text", "sub"}) EXPECT_FALSE(folder_can_hold_model(dir / no)) << no;

  remove_products_file(dir / "set");
  EXPECT_FALSE(fs::exists(dir / "set" / "products.json"));
  remove_products_file(dir / "missing");  // nothing there: ignored
}

TEST(PictureFolderScan, TickedFoldersStayInsideTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  touch(root / "root.png");
  touch(root / "a" / "b" / "2.png");
  touch(root / "a" / "b" / "1.png");
  touch(root / "a" / "b" / "deeper" / "3.png");
  touch(dir / "outside" / "x.png");
  fs::create_directory_symlink(dir / "outside", root / "link");

  // The tick is tidied to a/b, the list is sorted though 2.png was made first, and deeper is not
  // entered.
  EXPECT_EQ(pictures_of_ticked_folders(root, {"a/./b"}), (std::vector<fs::path>{root / "a/b/1.png", root / "a/b/2.png"}));
  EXPECT_EQ(pictures_of_ticked_folders(root, {""}), std::vector<fs::path>{root / "root.png"});
  EXPECT_EQ(pictures_of_ticked_folders(root, {"a/b", "a/b"}).size(), 4u) << "a folder ticked twice counts twice";
  // An absolute path would replace the root when joined, and link leads outside through a symlink.
  // ./a is refused though a exists, so a leading dot is not tidied away as the inner one above is.
  for (const char* bad : {"../outside", "./a", "/etc", "a/../..", "link", "link/"})
    EXPECT_EQ(error_of([&] { pictures_of_ticked_folders(root, {bad}); }),
              std::string(bad) + " is not a folder inside " + display_path(root))
        << bad;
  EXPECT_EQ(error_of([&] { pictures_of_ticked_folders(root, {"nope"}); }), "cannot read " + display_path(root / "nope"));
}

}  // namespace
}  // namespace zorq::anomaly
