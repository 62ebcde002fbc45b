// Opening a dataset: listing labels, damaged ones counted, picture paths kept inside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "datasets/dataset.h"
#include "datasets_test_util.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Keeps the order of the entries, so comparing the result checks sorting as well.
std::vector<std::string> ids_of(const Dataset& d) {
  std::vector<std::string> ids;
  for (const DatasetEntry& e : d.entries) ids.push_back(e.id);
  return ids;
}

TEST(OpenDataset, MissingLabelsFolderIsAnEmptyDataset) {
  test::TempDir dir;
  // Only the manifest is written; the labels folder is not created, and opening must accept that.
  write_dataset_manifest(dir.path(), dataset::Manifest{"zorq-dataset", 1, "c", {}});
  const Dataset d = open_dataset(dir.path());
  EXPECT_TRUE(d.entries.empty());
  EXPECT_EQ(d.damaged, 0u);
}

TEST(OpenDataset, NoManifestFailsEvenWithLabels) {
  test::TempDir dir;
  fs::create_directories(dir / "labels");
  // A valid label is in place, so the missing manifest is the only reason left to refuse the
  // folder.
  write_picture_label(dir.path(), "a", test_record("images/a.jpg"));
  try {
    open_dataset(dir.path());
    // Reached only if opening succeeds. An exception other than Error is not caught here and fails
    // the test as well.
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not an ZORQ dataset (no dataset.json)"), std::string::npos);
  }
}

TEST(OpenDataset, OrderIgnoredNamesAndDamagedFiles) {
  test::TempDir dir;
  make_test_dataset(dir.path());
  // The order is by id, not by file name: "a" comes before "a-2", while "a-2.json" would sort
  // before "a.json" because "-" is a smaller byte than ".".
  for (const char* id : {"b", "a", "a-2", "B"}) write_picture_label(dir.path(), id, test_record("images/x.jpg"));
  // ignored: other endings and temporaries of interrupted writes
  for (const char* name : {"c.txt", "d.JSON", "e.json.bak", "f.partial"}) write_file(dir / "labels" / name, "{");
  // damaged: empty id, an id the rules refuse, a cut-off file, a record missing "time", a folder
  for (const char* name : {".json", "has space.json", "cut.json"}) write_file(dir / "labels" / name, "{");
  write_file(dir / "labels/notime.json", R"({"image":"i","width":1,"height":1,"source":"s","frame":1,"node":"n","reason":"r"})");
  fs::create_directory(dir / "labels/dir.json");
  fs::create_directory_symlink("..", dir / "labels/loop.json");  // a link back up is not followed
  const Dataset d = open_dataset(dir.path());
  EXPECT_EQ(ids_of(d), (std::vector<std::string>{"B", "a", "a-2", "b"}));
  // Three cut-off or badly named files, the record without "time", the folder and the link.
  EXPECT_EQ(d.damaged, 6u);
  const Dataset again = open_dataset(dir.path());
  EXPECT_EQ(again.entries, d.entries);
  EXPECT_EQ(again.damaged, d.damaged);
  // The listing holds the four good labels and the six damaged ones; ignored names are not in it.
  EXPECT_EQ(read_label_folder(dir.path()).size(), 10u);
}

TEST(OpenDataset, PicturePathStaysInside) {
  test::TempDir dir;
  make_test_dataset(dir.path());
  struct Case {
    const char* image;
    bool inside;
  };
  // The path must begin with "images/" as written, so "./images/p.jpg" is refused although it
  // leads to the same place. Later "." pieces and doubled slashes are accepted. A ".." is refused
  // even in images/../p.jpg, which would not leave the dataset.
  const Case cases[] = {
      {"images/p.jpg", true},        {"images/./p.jpg", true},    {"images//p.jpg", true},
      {"../p.jpg", false},           {"images/../../p.jpg", false}, {"images/../p.jpg", false},
      {"./images/p.jpg", false},     {"/etc/passwd", false},        {"", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    write_picture_label(dir.path(), "p", test_record(c.image));
    if (c.inside) {
      // The path is the dataset folder joined with the label's text; a "." piece is kept, not
      // resolved.
      EXPECT_EQ(dataset_picture_path(dir.path(), "p"), dir.path() / c.image) << c.image;
    } else {
      try {
        dataset_picture_path(dir.path(), "p");
        // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
        // run.
        ADD_FAILURE() << c.image;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("picture `p` points outside the dataset (") + c.image + ")");
      }
    }
  }
}

}  // namespace
}  // namespace zorq::datasets
