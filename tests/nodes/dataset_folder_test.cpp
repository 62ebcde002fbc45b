// The Dataset Folder block: a generated dataset played through the runtime with each frame's
// product and truth, the picking by split, good/bad and product, and its refusals.
#include "nodes/source/dataset_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include <fmt/format.h>

#include "one_block.h"
#include "source_blocks_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The parent folders are made here because every fixture writes nested paths into a fresh
// temporary folder. `level` is the value written into the pixels, so a test can tell from a played
// frame which file was decoded.
void picture(const fs::path& p, uint8_t level = 100) {
  fs::create_directories(p.parent_path());
  source_test::write_level_png(p, level);
}

// A null text shows as `none` while a set but empty text shows as nothing, so the expected strings
// below tell an absent product or truth from an empty one.
std::string text_or(const SharedText& t, const char* none = "<none>") { return t ? *t : none; }

// "name|product|truth" of each frame.
std::vector<std::string> described(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames)
    out.push_back(text_or(f.picture_name) + "|" + text_or(f.dataset_product) + "|" + text_or(f.truth_label));
  return out;
}

// What is left of one run after its World is gone. `error` is empty when the run ended without a
// failure, and `logs` holds only the texts logged by the "src" block.
struct Played {
  std::vector<Frame> frames;
  std::vector<std::string> logs;
  std::string error;
};

// One Dataset Folder block "src" into a collector, run until it ends by itself.
Played play(Json params) {
  line_test::World w;
  w.node("src", "source.dataset", std::move(params)).collect_node("out").edge("src", "frames", "out", "in");
  w.start();
  Played out;
  // The end of the run is waited for first; frames or logs read any earlier could miss what the
  // block still had to send. The results are then copied out, since `w` dies with this function.
  out.error = line_test::run_error(w);
  out.frames = w.collected().all<Frame>("out");
  out.logs = w.events().texts("src");
  return out;
}

// 6 good, 3 bad and 1 unlabelled picture without products or splits.
void folder_dataset(const fs::path& root) {
  // Good pictures get levels 10 to 15 and bad ones 200 to 202, so a first pixel of 200 identifies
  // ng/b0.png.
  for (int i = 0; i < 6; ++i) picture(root / "ok" / fmt::format("g{}.png", i), uint8_t(10 + i));
  for (int i = 0; i < 3; ++i) picture(root / "ng" / fmt::format("b{}.png", i), uint8_t(200 + i));
  picture(root / "u.png");
  // This picture must not be played: the tests expect 6 + 3 + 1 = 10 pictures, and m.png would
  // make it 11.
  picture(root / "masks" / "m.png");
}

// Paths read product/split/label/file. Bottle has 3 good and 1 bad, cable 1 good and 1 bad; the
// train split holds 0, 1 and 4, the test split 2, 3 and 5. The file numbers are unique across the
// tree, so an expected name points at exactly one picture.
void mvtec_dataset(const fs::path& root) {
  picture(root / "bottle/train/good/0.png");
  picture(root / "bottle/train/good/1.png");
  picture(root / "bottle/test/good/2.png");
  picture(root / "bottle/test/broken/3.png");
  picture(root / "cable/train/good/4.png");
  picture(root / "cable/test/cut/5.png");
}

// Here the truth and split come from the CSV, not from folder names: both candle pictures lie in
// one folder, yet 0.png is train and normal while 1.png is test and anomaly. Cashew has a test
// picture only.
void visa_dataset(const fs::path& root) {
  picture(root / "candle/0.png");
  picture(root / "candle/1.png");
  picture(root / "cashew/2.png");
  fs::create_directories(root / "split_csv");
  zorq::test::write_file(root / "split_csv/1cls.csv",
                         "object,split,label,image\ncandle,train,normal,candle/0.png\ncandle,test,anomaly,candle/1.png\n"
                         "cashew,test,normal,cashew/2.png\n");
}

TEST(DatasetFolder, PlaysAFolderDatasetWithProductAndTruth) {
  zorq::test::TempDir dir;
  folder_dataset(dir.path());
  const Played p = play({{"folder", dir.path().string()}});
  EXPECT_EQ(p.error, "");
  // The order is part of the check: frames come sorted by path relative to the dataset folder, so
  // "ng" plays before "ok" although it was written later. Without products in the layout the
  // product is absent.
  EXPECT_THAT(described(p.frames),
              ElementsAre("ng/b0.png|<none>|bad", "ng/b1.png|<none>|bad", "ng/b2.png|<none>|bad",
                          "ok/g0.png|<none>|good", "ok/g1.png|<none>|good", "ok/g2.png|<none>|good",
                          "ok/g3.png|<none>|good", "ok/g4.png|<none>|good", "ok/g5.png|<none>|good",
                          "u.png|<none>|<none>"));
  ASSERT_FALSE(p.frames.empty());
  EXPECT_EQ(p.frames[0].format, PixelFormat::Rgb8);
  EXPECT_EQ(p.frames[0].row(0)[0], 200);
  EXPECT_THAT(p.logs, ::testing::Contains("folders layout \u00b7 10 pictures: 6 good, 3 bad, 1 unlabelled"));
}

// Each case checks the frames and the status line together, because the status must count the
// pictures that were picked and not the whole dataset.
TEST(DatasetFolder, PicksBySplitLabelAndProduct) {
  zorq::test::TempDir dir;
  mvtec_dataset(dir / "mvtec");
  visa_dataset(dir / "visa");
  struct Case {
    Json params;
    std::vector<std::string> frames;
    std::string status;
  };
  const std::string mvtec = (dir / "mvtec").string(), visa = (dir / "visa").string();
  // Product names match without regard to case and blank entries are dropped, so " ,CABLE, " means
  // cable and ", ," means no product filter at all. The status says "1 picture" in the singular,
  // gives the product count only when more than one product is picked, and names the source of the
  // split only when a split is chosen.
  const Case cases[] = {
      {{{"folder", mvtec}, {"split", "train"}},
       {"bottle/train/good/0.png|bottle|good", "bottle/train/good/1.png|bottle|good", "cable/train/good/4.png|cable|good"},
       "MVTec AD layout \u00b7 3 pictures: 3 good, 0 bad \u00b7 2 products \u00b7 train split from train/test folders"},
      {{{"folder", mvtec}, {"split", "test"}, {"pictures", "bad"}, {"products", " ,CABLE, "}},
       {"cable/test/cut/5.png|cable|bad"},
       "MVTec AD layout \u00b7 1 picture: 0 good, 1 bad \u00b7 test split from train/test folders"},
      {{{"folder", visa}, {"products", "Candle"}},
       {"candle/0.png|candle|good", "candle/1.png|candle|bad"},
       "VisA layout \u00b7 2 pictures: 1 good, 1 bad"},
      {{{"folder", visa}, {"products", ", ,"}, {"split", "test"}},
       {"candle/1.png|candle|bad", "cashew/2.png|cashew|good"},
       "VisA layout \u00b7 2 pictures: 1 good, 1 bad \u00b7 2 products \u00b7 test split from split_csv/1cls.csv"},
  };
  for (const Case& c : cases) {
    const Played p = play(c.params);
    EXPECT_EQ(p.error, "") << c.params.dump();
    EXPECT_THAT(described(p.frames), ElementsAreArray(c.frames)) << c.params.dump();
    EXPECT_THAT(p.logs, ::testing::Contains(c.status)) << c.params.dump();
  }
}

TEST(DatasetFolder, RefusalsStopTheRun) {
  zorq::test::TempDir dir;
  folder_dataset(dir / "plain");
  visa_dataset(dir / "visa");
  // Train and test folders without a picture make a dataset that is found but has nothing to play,
  // which gives a different refusal from a missing folder.
  fs::create_directories(dir / "empty/train/good");
  fs::create_directories(dir / "empty/test");
  fs::create_directories(dir / "good_only/ok");
  picture(dir / "good_only/ok/1.png");
  // A folder called "x" doesn't count as bad, so asking for bad pictures here finds none.
  picture(dir / "good_only/x/2.png");
  const auto at = [&](const char* name) { return (dir / name).string(); };
  // Unknown products are reported before the picture count is looked at: the empty dataset answers
  // "no product a" when a product is asked for, and "no pictures match" otherwise. Unknown names
  // are quoted as typed ("Tin"), the known ones are listed after them, and the no-match text
  // repeats the filters in force.
  const std::pair<Json, std::string> cases[] = {
      {{{"folder", at("missing")}}, at("missing") + " is not a folder"},
      {{{"folder", at("plain")}, {"split", "test"}},
       "this dataset has no train/test split (no split file or train/test folders); set Split to all"},
      {{{"folder", at("visa")}, {"products", "candle, bottle,Tin"}},
       "no product bottle, Tin in this dataset (it has: candle, cashew)"},
      {{{"folder", at("good_only")}, {"pictures", "bad"}}, "no pictures match (split all, bad pictures)"},
      {{{"folder", at("visa")}, {"split", "train"}, {"pictures", "bad"}, {"products", "candle"}},
       "no pictures match (split train, bad pictures, products candle)"},
      {{{"folder", at("empty")}}, "no pictures match (split all, all pictures)"},
      {{{"folder", at("empty")}, {"products", "a"}}, "no product a in this dataset (it has: )"},
  };
  for (const auto& [params, error] : cases) {
    const Played p = play(params);
    EXPECT_THAT(p.error, ::testing::HasSubstr(error)) << params.dump();
    // A refusal must come before the first picture is sent, so nothing reaches the collector.
    EXPECT_THAT(p.frames, IsEmpty());
  }
}

// Loop is read by the running block: on, the pictures come round again; off, the run ends.
TEST(DatasetFolder, LoopIsTakenUpWhileRunning) {
  zorq::test::TempDir dir;
  picture(dir / "ok/1.png");
  picture(dir / "ng/2.png");
  line_test::World w;
  w.node("src", "source.dataset", {{"folder", dir.path().string()}, {"loop", true}})
      .collect_node("out")
      .edge("src", "frames", "out", "in");
  w.start();
  // With two pictures, five frames need a third pass (ng, ok, ng, ok, ng), so this wait only
  // succeeds if the pictures come round again. It also makes the indexing of `names` below valid.
  ASSERT_TRUE(w.collected().wait_count("out", 5));
  ASSERT_TRUE(w.set_param("src", "loop", false));
  // The run can only end here if the block reads the changed value; a value kept from the start
  // would loop for ever.
  EXPECT_EQ(line_test::run_error(w), "");
  const auto names = described(w.collected().all<Frame>("out"));
  EXPECT_EQ(names[0], "ng/2.png|<none>|bad");
  EXPECT_EQ(names[2], "ng/2.png|<none>|bad");
}

TEST(DatasetFolder, EmptyProductNameIsListedAmongTheProducts) {
  // The scan is built by hand, so no folder "/d" has to exist. The first picture has an empty
  // product, the second product "b" and no label.
  datasets::DatasetScan scan;
  scan.root = "/d";
  scan.pictures = {{"/d/a.png", "", datasets::PictureLabel::Good, datasets::PictureSplit::Unsplit},
                   {"/d/b/c.png", "b", datasets::PictureLabel::Unlabelled, datasets::PictureSplit::Unsplit}};
  const auto params = runtime::NodeParams::make(source_dataset_spec(), Json::object());
  try {
    select_dataset_pictures(scan, "all", "all", "zz", params);
    // Without this, a call that throws nothing would let the test pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "no product zz in this dataset (it has: , b)");
  }
  // An empty product filter picks both pictures, and the empty name counts as a product of its
  // own, hence "2 products". Each attachment is a pair of product and truth in the order of the
  // pictures, with null where there is nothing to tell.
  const auto [state, status] = select_dataset_pictures(scan, "all", "all", "", params);
  EXPECT_EQ(status, "folders layout \u00b7 2 pictures: 1 good, 0 bad, 1 unlabelled \u00b7 2 products");
  ASSERT_EQ(state.attachments.size(), 2u);
  EXPECT_EQ(state.attachments[0].first, nullptr);  // absent, not ""
  EXPECT_EQ(*state.attachments[0].second, "good");
  EXPECT_EQ(*state.attachments[1].first, "b");
  EXPECT_EQ(state.attachments[1].second, nullptr);
  EXPECT_EQ(state.name_root, fs::path("/d"));
}

}  // namespace
}  // namespace zorq::nodes
