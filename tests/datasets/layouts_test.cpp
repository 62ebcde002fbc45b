// Recognising dataset layouts: folder-name patterns, wrapper folders, VisA split files,
// MVTec AD objects and good/bad folder trees, with hostile paths and looping links.
#include "datasets/layouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file with its folders; scans never open pictures, so empty ones do.
void touch(const fs::path& p, const std::string& content = "") {
  // Parents are created as needed, and opening for output truncates, so a second call on the same
  // path replaces the content. Binary mode keeps the \r\n endings of the CSV tests as written.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Returns the error text of a scan, or "" when the scan succeeds.
std::string scan_error(const fs::path& folder, const FolderNames& names = default_folder_names()) {
  try {
    scan_dataset(folder, names);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

// "relative path|product|label|split" per picture, relative to `base`.
std::vector<std::string> rows(const DatasetScan& scan, const fs::path& base) {
  // Both tables are indexed by the enum's integer value, so their order must follow the
  // enumerators; "-" stands for unlabelled and unsplit. The rows keep the scan's order, which
  // means that ElementsAre checks that order too.
  static const char* labels[] = {"good", "bad", "-"};
  static const char* splits[] = {"train", "test", "-"};
  std::vector<std::string> out;
  for (const auto& p : scan.pictures)
    out.push_back(p.path.lexically_relative(base).generic_string() + "|" + p.product + "|" + labels[int(p.label)] +
                  "|" + splits[int(p.split)]);
  return out;
}

// The dataset sits in "ds", one level below the temporary folder, so a test can put files beside
// it that count as outside. "ds" does not exist until a test creates something in it.
class Layouts : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "ds"; }
  DatasetScan scan(const FolderNames& names = default_folder_names()) { return scan_dataset(root(), names); }
  zorq::test::TempDir dir_;
};

// ---- names and patterns ----

TEST(FolderNamesTest, PatternListsAndDefaults) {
  const FolderNames d = default_folder_names();
  EXPECT_THAT(d.good, ElementsAre("good", "normal", "ok", "pass"));
  EXPECT_EQ(d.bad.size(), 12u);
  EXPECT_EQ(d.bad[3], "defect*");
  // Pieces are trimmed and lower-cased and empty ones dropped, which leaves ok and gut.
  const FolderNames n = folder_names("  OK , Gut,, ", ",");
  EXPECT_THAT(n.good, ElementsAre("ok", "gut"));
  EXPECT_THAT(n.bad, IsEmpty());  // "," is not blank: no default
  // Blank text selects the defaults, for each of the two lists on its own.
  EXPECT_EQ(folder_names(" \t", "x").good, d.good);
  EXPECT_THAT(folder_names("ÄRGER", "").good, ElementsAre("ärger"));
}

TEST(FolderNamesTest, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // `*` stands for any run of characters, even none, and `?` for exactly one character rather than
  // one byte: "é" takes two bytes in UTF-8 and still matches. Case is ignored, but a trailing
  // blank counts. "*b" against "abab" needs the star to go on past the first b, and in "a*?c" the
  // star takes nothing so that `?` can take the b.
  const Case cases[] = {
      {"defect*", "defect", true},   {"defect*", "defects_2", true}, {"defect*", "adefect", false},
      {"*", "", true},               {"?", "", false},               {"?", "é", true},
      {"n?k", "nok", true},          {"n?k", "nook", false},         {"*ack*", "crack_1", true},
      {"a*b*c", "abxbc", true},      {"a*b*c", "abxb", false},       {"OK", "ok", true},
      {"good", "good ", false},      {"", "", true},                 {"", "x", false},
      {"*?", "", false},             {"*b", "abab", true},           {"a*?c", "abc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  // Many stars against a long name that fails at the very end: no search through every split.
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(250, 'a')));
  // The same pattern with the final b present must match, so the quick refusal above is not the
  // matcher simply giving up.
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(250, 'a') + "b"));
}

TEST(FolderNamesTest, SplitOfFolder) {
  for (const char* n : {"train", "Training", "TRAIN"}) EXPECT_EQ(split_of_folder(n), PictureSplit::Train) << n;
  // Validation folders count as test pictures. Only whole names count, so "tests" and "trains"
  // below are unsplit.
  for (const char* n : {"val", "Valid", "validation", "test", "TESTING"}) EXPECT_EQ(split_of_folder(n), PictureSplit::Test) << n;
  for (const char* n : {"trains", "eval", "", "tests"}) EXPECT_EQ(split_of_folder(n), PictureSplit::Unsplit) << n;
}

// ---- the folder and its wrappers ----

TEST_F(Layouts, AFileOrMissingFolderIsNotAFolder) {
  touch(dir_ / "file.png");
  EXPECT_EQ(scan_error(dir_ / "file.png"), (dir_ / "file.png").string() + " is not a folder");
  EXPECT_EQ(scan_error(dir_ / "missing"), (dir_ / "missing").string() + " is not a folder");
}

TEST_F(Layouts, DescendsAtMostThreeWrapperFolders) {
  touch(root() / "a/b/c/d/pics/ok/1.png");
  touch(root() / "a/b/c/d/pics/ng/2.png");
  EXPECT_EQ(scan().root, root() / "a/b/c");  // "a", "b", "c": three descents, from ds
  // A file that is not a picture does not stop the descent. Starting from "a", three steps lead
  // through b and c to d.
  touch(root() / "a/readme.txt");
  EXPECT_EQ(scan_dataset(root() / "a", default_folder_names()).root, root() / "a/b/c/d");
}

TEST_F(Layouts, APictureOrASecondFolderStopsTheDescent) {
  // "w" is the only folder in ds and is entered; it holds two folders itself, so the descent ends
  // there.
  touch(root() / "w/ok/1.png");
  touch(root() / "w/ng/2.png");
  EXPECT_EQ(scan().root, root() / "w");
  // A hidden folder still counts as a second folder here, although the search for pictures passes
  // over such folders.
  touch(root() / ".hidden/x.txt");
  EXPECT_EQ(scan().root, root());
  fs::remove_all(root() / ".hidden");
  touch(root() / "cover.jpg");
  EXPECT_EQ(scan().root, root());
}

// ---- VisA ----

TEST_F(Layouts, VisaRowsGiveProductLabelAndSplit) {
  for (const char* p : {"candle/Data/Images/Normal/0000.JPG", "candle/Data/Images/Anomaly/0001.JPG",
                        "cashew/Data/Images/Normal/0002.JPG", "cashew/0003.JPG", "cashew/0004.JPG", "cashew/0005.JPG"})
    touch(root() / p);
  // Covers a byte order mark, padded and mixed-case headers, and both line endings. Backslashes
  // become slashes and leading slashes are cut. "val" counts as test, but "training" and an empty
  // split give no split. An empty label is bad, since only "normal" in any case gives good here.
  // Rows whose picture is missing, whose image cell is empty or which end before that cell are
  // dropped; a missing mask cell does not matter.
  touch(root() / "split_csv/1cls.csv",
        "\xEF\xBB\xBF Object ,SPLIT,label,image,mask\r\n"
        "candle,Train,Normal,candle/Data/Images/Normal/0000.JPG,\r\n"
        "candle,TEST,anomaly,candle\\Data\\Images\\Anomaly\\0001.JPG,m.png\r\n"
        "cashew,val,NORMAL,//cashew/Data/Images/Normal/0002.JPG\r\n"
        "cashew,training,,cashew/0003.JPG\n"
        "cashew,test,normal,cashew/missing.JPG\n"
        "cashew,test,normal,\n"
        "cashew,test,normal\n"
        "cashew,test,normal,cashew/0004.JPG\n"
        "cashew,,normal,cashew/0005.JPG\n");
  const DatasetScan s = scan();
  EXPECT_EQ(s.layout, DatasetLayout::VisA);
  EXPECT_EQ(s.split_from, "split_csv/1cls.csv");
  // Rows come in the order of the split file: Normal/0000 stands before Anomaly/0001, which
  // sorting by path would turn round.
  EXPECT_THAT(rows(s, root()), ElementsAre("candle/Data/Images/Normal/0000.JPG|candle|good|train",
                                           "candle/Data/Images/Anomaly/0001.JPG|candle|bad|test",
                                           "cashew/Data/Images/Normal/0002.JPG|cashew|good|test",
                                           "cashew/0003.JPG|cashew|bad|-", "cashew/0004.JPG|cashew|good|test",
                                           "cashew/0005.JPG|cashew|good|-"));
}

TEST_F(Layouts, VisaFallsBackToTheFirstLowerCaseCsv) {
  touch(root() / "p/1.png");
  // Each file gives the same picture another product, so the product found tells which file was
  // read. "b.csv" is written first to show that creation order does not decide, and "0.CSV" would
  // sort first but for its upper-case ending.
  touch(root() / "split_csv/b.csv", "object,split,label,image\nq,test,normal,p/1.png\n");
  touch(root() / "split_csv/a.csv", "object,split,label,image\np,test,normal,p/1.png\n");
  touch(root() / "split_csv/0.CSV", "object,split,label,image\nr,test,normal,p/1.png\n");
  const DatasetScan s = scan();
  EXPECT_EQ(s.split_from, "split_csv/a.csv");
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_EQ(s.pictures[0].product, "p");
}

TEST_F(Layouts, VisaErrors) {
  const fs::path csv = root() / "split_csv/1cls.csv";
  touch(root() / "data/readme.txt");  // a second folder: no descent into split_csv
  // The last column is called "path" instead of "image", so one of the four needed columns is
  // absent.
  touch(csv, "object,split,label,path\n");
  EXPECT_EQ(scan_error(root()), csv.string() + " doesn't have VisA's columns (object, split, label, image)");
  touch(csv, "object,split,label,image\np,test,normal,gone.png\n");
  EXPECT_EQ(scan_error(root()), csv.string() + " lists no pictures that exist under " + root().string());
  // The byte \xff cannot occur in UTF-8, and it makes the whole file unreadable instead of costing
  // one row. Only the start of the message is checked because the rest is the detail of the
  // failure.
  touch(csv, "object,split,label,image\np,test,normal,\xff.png\n");
  EXPECT_THAT(scan_error(root()), HasSubstr("cannot read " + csv.string() + ": "));
}

// Image cells must stay below the dataset: dot pieces, roots and links out are dropped even
// when the file they name exists.
TEST_F(Layouts, VisaRefusesPathsThatLeaveTheDataset) {
  touch(dir_ / "outside.png");
  touch(dir_ / "secret/s.png");
  touch(root() / "p/in.png");
  fs::create_directory_symlink(dir_ / "secret", root() / "p/link");
  // The last row alone is accepted. "./p/in.png" names the same picture but is refused for its dot
  // piece, otherwise the picture would be listed twice.
  touch(root() / "split_csv/1cls.csv",
        "object,split,label,image\n"
        "p,test,normal,../outside.png\n"
        "p,test,normal,p/../../outside.png\n"
        "p,test,normal,./p/in.png\n"
        "p,test,normal," + (dir_ / "outside.png").string() + "\n"
        "p,test,normal,p/link/s.png\n"
        "p,test,normal,C:/outside.png\n"
        "p,test,normal,p/in.png\n");
  // On a POSIX system "C:" is an ordinary folder name. With this file in place, the row is dropped
  // because of its drive prefix and not because the picture is missing.
  touch(root() / "C:/outside.png");
  const DatasetScan s = scan();
  EXPECT_THAT(rows(s, root()), ElementsAre("p/in.png|p|good|test"));
}

TEST_F(Layouts, VisaSplitFileLinkedFromOutsideIsNotRead) {
  // The content is valid and its picture exists in the dataset, so the link alone is the reason to
  // ignore it. The scan then goes by the folders ok and ng.
  touch(dir_ / "elsewhere.csv", "object,split,label,image\np,test,normal,ok/1.png\n");
  touch(root() / "ok/1.png");
  touch(root() / "ng/2.png");
  fs::create_directories(root() / "split_csv");
  fs::create_symlink(dir_ / "elsewhere.csv", root() / "split_csv/1cls.csv");
  EXPECT_EQ(scan().layout, DatasetLayout::Folders);
}

// ---- MVTec AD ----

TEST_F(Layouts, MvtecObjectsAndTheirTestKinds) {
  // 001 is written before 000 to show that pictures are sorted within a folder. Masks in
  // ground_truth, a folder without train and test, and a picture beside the objects must not
  // appear in the result.
  for (const char* p : {"bottle/train/good/001.png", "bottle/train/good/000.png", "bottle/test/Good/1.png",
                        "bottle/test/crack/2.png", "bottle/ground_truth/crack/2_mask.png", "cable/train/good/0.png",
                        "cable/test/cut/0.png", "notes/readme.txt", "top.png"})
    touch(root() / p);
  // Directly in "test" there is no kind folder to give a label, so this picture is left out.
  touch(root() / "bottle/test/stray.png");
  const DatasetScan s = scan();
  EXPECT_EQ(s.layout, DatasetLayout::MvtecAd);
  EXPECT_EQ(s.split_from, "train/test folders");
  // Train comes before test within an object. In test, "Good" is good whatever its case, and other
  // kinds such as crack and cut are bad.
  EXPECT_THAT(rows(s, root()),
              ElementsAre("bottle/train/good/000.png|bottle|good|train", "bottle/train/good/001.png|bottle|good|train",
                          "bottle/test/Good/1.png|bottle|good|test", "bottle/test/crack/2.png|bottle|bad|test",
                          "cable/train/good/0.png|cable|good|train", "cable/test/cut/0.png|cable|bad|test"));
}

TEST_F(Layouts, MvtecSingleObjectHasNoProduct) {
  // The descent goes through wrap and into screw, where train and test end it. The root is then
  // the object itself, so there is no folder left to name a product.
  touch(root() / "wrap/screw/train/good/0.png");
  touch(root() / "wrap/screw/test/good/1.png");
  const DatasetScan s = scan();
  EXPECT_EQ(s.root, root() / "wrap/screw");
  EXPECT_THAT(rows(s, s.root), ElementsAre("train/good/0.png||good|train", "test/good/1.png||good|test"));
  // An MVTec tree without pictures gives an empty scan, unlike the good/bad layout, where having
  // none is an error.
  fs::create_directories(dir_ / "empty/train/good");
  fs::create_directories(dir_ / "empty/test");
  fs::create_directories(dir_ / "empty/other");
  EXPECT_THAT(scan_dataset(dir_ / "empty", default_folder_names()).pictures, IsEmpty());
}

// ---- folders named good / bad ----

TEST_F(Layouts, FolderLabelsSplitsAndProducts) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> expected;
    std::optional<std::string> split_from;
  };
  // The nearest matching folder gives the label, so bad/good/1.png is good. Products appear only
  // when more than one folder holds pictures: bottle and cable are named in the third case, while
  // in the fourth "notes" is empty and the product stays blank. There "notes" also keeps the scan
  // from descending into bottle. The last case skips mask, ground-truth, label and hidden folders
  // and hidden files, and takes a picture eight folders down but not nine.
  const Case cases[] = {
      {{"ok/1.png", "ng/2.png"}, {"ng/2.png||bad|-", "ok/1.png||good|-"}, std::nullopt},
      {{"train/ok/1.png", "test/scratch_2/2.png"},
       {"test/scratch_2/2.png||bad|test", "train/ok/1.png||good|train"},
       "train/test folders"},
      {{"bottle/good/1.png", "cable/bad/2.png"}, {"bottle/good/1.png|bottle|good|-", "cable/bad/2.png|cable|bad|-"},
       std::nullopt},
      {{"bottle/good/1.png", "bottle/bad/2.png", "notes/"},
       {"bottle/bad/2.png||bad|-", "bottle/good/1.png||good|-"},
       std::nullopt},
      {{"bad/good/1.png", "x/2.png", "y/3.tif"}, {"bad/good/1.png||good|-", "x/2.png|x|-|-", "y/3.tif|y|-|-"},
       std::nullopt},
      {{"ok/1.png", "masks/m.png", "Ground_Truth/g.png", "GT/g.png", ".cache/c.png", "labels/l.png", "ok/.h.png",
        "ok/n.txt", "1/2/3/4/5/6/7/8/d8.png", "1/2/3/4/5/6/7/8/9/d9.png"},
       {"1/2/3/4/5/6/7/8/d8.png|1|-|-", "ok/1.png||good|-"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one root, so pictures of the previous case must go first.
    fs::remove_all(root());
    // A name ending in a slash makes an empty folder. The cast gives both branches of the
    // conditional the type void.
    for (const std::string& f : c.files) f.ends_with('/') ? (void)fs::create_directories(root() / f) : touch(root() / f);
    const DatasetScan s = scan();
    EXPECT_EQ(s.layout, DatasetLayout::Folders);
    EXPECT_THAT(rows(s, s.root), ::testing::ElementsAreArray(c.expected)) << c.files[0];
    EXPECT_EQ(s.split_from, c.split_from) << c.files[0];
  }
}

TEST_F(Layouts, EveryFolderGoodWithAStar) {
  touch(root() / "a/1.png");
  touch(root() / "b/c/2.png");
  touch(root() / "3.png");
  // 3.png lies directly in the root, and the root's own name is not matched, so even `*` leaves it
  // unlabelled.
  EXPECT_THAT(rows(scan(folder_names("*", "")), root()),
              ElementsAre("3.png||-|-", "a/1.png||good|-", "b/c/2.png||good|-"));
}

// A folder name that matches a good pattern and a bad one at once is good.
TEST_F(Layouts, OnOneNameGoodPatternsBeatBadOnes) {
  // "ok_ng" fits both patterns and is good. The rule holds for one name only: in ok/ng/3.png the
  // nearer folder "ng" decides, and the picture is bad.
  for (const char* f : {"ok_ng/1.png", "ng/2.png", "ok/ng/3.png", "ng/ok_ng/4.png"}) touch(root() / f);
  EXPECT_THAT(rows(scan(folder_names("ok*", "*ng")), root()),
              ElementsAre("ng/2.png||bad|-", "ng/ok_ng/4.png||good|-", "ok/ng/3.png||bad|-", "ok_ng/1.png||good|-"));
}

TEST_F(Layouts, NoPicturesIsAnError) {
  touch(root() / "x/readme.txt");
  // A picture in a mask folder does not count, so the scan still finds none.
  touch(root() / "y/masks/m.png");
  EXPECT_EQ(scan_error(root()), "no pictures in " + root().string() + " or the folders below it");
}

// Links back up the tree end the walk there; links out of the dataset are not followed.
TEST_F(Layouts, FolderWalkNeitherLoopsNorLeavesTheDataset) {
  touch(root() / "ok/1.png");
  touch(root() / "ng/sub/2.png");
  touch(dir_ / "private/p.png");
  touch(dir_ / "private.png");
  // This link and the next two lead back to a folder above them. Following one would list the same
  // pictures again under ever longer paths.
  fs::create_directory_symlink(root(), root() / "ok/up");
  fs::create_directory_symlink(root() / "ng", root() / "ng/sub/again");
  fs::create_directory_symlink("..", root() / "ng/parent");
  fs::create_directory_symlink(dir_ / "private", root() / "ok/private");
  // The temporary folder contains the dataset but lies outside it, so it is not entered either.
  fs::create_directory_symlink(dir_.path(), root() / "ok/all");
  fs::create_symlink(dir_ / "private.png", root() / "ok/leak.png");
  // This link stays inside and does not lead to a folder above itself, so it is followed: 2.png is
  // listed a second time, now good because of "ok".
  fs::create_directory_symlink(root() / "ng/sub", root() / "ok/shared");
  const DatasetScan s = scan();
  EXPECT_THAT(rows(s, root()), ElementsAre("ng/sub/2.png|sub|bad|-", "ok/1.png||good|-", "ok/shared/2.png|shared|good|-"));
}

// ---- summaries and picks ----

TEST_F(Layouts, SummaryCountsEachPictureOnce) {
  // Seven pictures for seven different counters: bottle fills four and cable three. A picture with
  // a split is counted under that split only, so bottle/bad/4.png alone raises "bad".
  for (const char* p : {"bottle/train/ok/1.png", "bottle/test/good/2.png", "bottle/test/bad/3.png",
                        "bottle/bad/4.png", "cable/5.png", "cable/test/6.png", "cable/train/7.png"})
    touch(root() / p);
  const DatasetSummary s = summarize_dataset(scan());
  const Json j = summary_json(s);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(j.dump(),
            R"({"kind":"folders","label":"folders","root":")" + root().string() +
                R"(","split_from":"train/test folders","pictures":7,"products":[)"
                R"({"name":"bottle","train_good":1,"train_bad":0,"test_good":1,"test_bad":1,"good":0,"bad":1,)"
                R"("unlabelled":0,"train_unlabelled":0,"test_unlabelled":0},)"
                R"({"name":"cable","train_good":0,"train_bad":0,"test_good":0,"test_bad":0,"good":0,"bad":0,)"
                R"("unlabelled":1,"train_unlabelled":1,"test_unlabelled":1}]})");
  fs::remove_all(root());
  touch(root() / "ok/1.png");
  touch(root() / "2.png");
  // With no train or test folder, split_from is null, and pictures without a product are gathered
  // under one product with an empty name.
  const Json k = summary_json(summarize_dataset(scan()));
  EXPECT_TRUE(k["split_from"].is_null());
  ASSERT_EQ(k["products"].size(), 1u);
  EXPECT_EQ(k["products"][0]["name"], "");
}

TEST_F(Layouts, PicturesByProduct) {
  for (const char* p : {"b/train/good/1.png", "b/test/good/2.png", "b/test/crack/3.png", "a/train/good/4.png",
                        "a/test/good/5.png"})
    touch(root() / p);
  // Where there is a split, only good training pictures are picked, and groups are sorted by
  // product: "a" comes first although it was written last.
  const auto groups = pictures_by_product(scan(), {});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "a");
  EXPECT_THAT(groups[0].second, ElementsAre(root() / "a/train/good/4.png"));
  EXPECT_THAT(groups[1].second, ElementsAre(root() / "b/train/good/1.png"));
  // A list of names limits the products, and case is ignored: "B" finds "b".
  EXPECT_EQ(pictures_by_product(scan(), {"B"}).size(), 1u);

  fs::remove_all(root());
  for (const char* p : {"x/ok/1.png", "x/ng/2.png", "y/ok/3.png", "y/4.png"}) touch(root() / p);
  // Without a split the good pictures are taken. The bad 2.png and the unlabelled 4.png stay out.
  const auto flat = pictures_by_product(scan(), {});
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_THAT(flat[0].second, ElementsAre(root() / "x/ok/1.png"));
  EXPECT_THAT(flat[1].second, ElementsAre(root() / "y/ok/3.png"));
}

TEST(ListDirSortedTest, SortsBytewiseAndToleratesMissingFolders) {
  zorq::test::TempDir dir;
  for (const char* n : {"b", "B", "a10", "a2"}) touch(dir / n);
  // By bytes, upper case comes before lower case, and "a10" before "a2" because 1 is less than 2.
  EXPECT_THAT(list_dir_sorted(dir.path()), ElementsAre(dir / "B", dir / "a10", dir / "a2", dir / "b"));
  EXPECT_THAT(list_dir_sorted(dir / "nope"), IsEmpty());
}

}  // namespace
}  // namespace zorq::datasets
