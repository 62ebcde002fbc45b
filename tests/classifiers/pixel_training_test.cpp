/*
 * Trains small forests on generated disc pictures and checks what comes back: the summary, the
 * events sent during the run, the files in the out folder and the text of each refusal. The
 * fixture writes numbered picture and mask pairs, merges a test's settings over small defaults and
 * runs train_pixel_forest with a shared cancel flag. Tests that stop a run set that flag from
 * inside the event callback, so the stop falls at a known stage. The last test covers the sampling
 * helper alone, without the fixture.
 */
#include "classifiers/pixel_training.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "classifier_fixtures.h"
#include "classifiers/forest.h"
#include "core/error.h"
#include "core/pool.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::classifiers {
namespace {

namespace fs = std::filesystem;

void save(const fs::path& path, std::vector<uint8_t> rgb, uint32_t w, uint32_t h) {
  media::save_picture(path, imaging::RgbImage{std::move(rgb), w, h});
}

// Turns labels into a white-on-black RGB mask; a nonzero label becomes 255 in all three channels,
// so {0, 1} gives 0, 0, 0, 255, 255, 255.
std::vector<uint8_t> mask_rgb(const std::vector<uint8_t>& labels) {
  std::vector<uint8_t> rgb;
  for (uint8_t l : labels) rgb.insert(rgb.end(), 3, l ? 255 : 0);
  return rgb;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and a
// cleared `cancel`. Within one test the flag stays set once raised, and `out` is shared by
// successive runs.
struct PixelTraining : ::testing::Test {
  test::TempDir dir;
  std::atomic<bool> cancel{false};
  std::vector<TrainerEvent> events;

  // Pairs of noisy disc pictures and their masks, numbered as given.
  void pairs(const std::vector<int>& numbers, const fs::path& folder, const std::string& picture = "img_{:04}.png",
             const std::string& mask = "mask_{}.png") {
    fs::create_directories(folder);
    for (int n : numbers) {
      std::vector<uint8_t> labels;
      // The number is also the picture's seed, and the labels filled in here become the mask on
      // the next line. With the default patterns number 1 gives img_0001.png and mask_1.png, so
      // pairing has to compare numbers, not text.
      save(folder / fmt::format(fmt::runtime(picture), n), test::disc_picture(64, 48, uint32_t(n), &labels), 64, 48);
      save(folder / fmt::format(fmt::runtime(mask), n), mask_rgb(labels), 64, 48);
    }
  }
  Json settings(Json more = Json::object()) {
    Json s{{"folder", dir.path().string()}, {"images", "img_*.png"}, {"masks", "mask_*.png"}, {"scales", "0.7, 1.6"},
           {"samples", 40}, {"trees", 6}, {"depth", 8}, {"min_leaf", 2}, {"seed", 3}};
    // Keys in `more` replace the defaults of the same name and new keys are added.
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
  }
  PixelTrainingResult train(const Json& s, const std::map<std::string, fs::path>& inputs = {}) {
    // Clearing first leaves just the latest run's events for a test that trains more than once.
    events.clear();
    return train_pixel_forest(s, inputs, dir / "out", [&](const TrainerEvent& e) { events.push_back(e); }, cancel);
  }
  std::string error_of(const Json& s, const std::map<std::string, fs::path>& inputs = {}) {
    try {
      train(s, inputs);
    } catch (const Error& e) {
      return e.what();
    }
    // Returned in place of a message when training succeeds, so a missing refusal shows up as a
    // readable mismatch. Exceptions other than Error pass through and fail the test.
    return "trained";
  }
};

TEST_F(PixelTraining, TrainsScoresAndWritesTheForest) {
  pairs({1, 2, 3, 4}, dir.path());
  const auto r = train(settings({{"validation", 1}}));
  EXPECT_FALSE(r.stopped);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.summary.items()) keys.push_back(k);
  // The order is checked too: the score comes first, and the keys are not alphabetical, so the
  // summary must keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"F1", "Precision", "Recall", "Training images", "Training pixels", "Trees",
                                            "Most useful features"}));
  EXPECT_EQ(r.summary["Training images"], 3);
  // One of the four pairs is held back; the other three give 40 pixels for each of the two
  // classes, 240 in all.
  EXPECT_EQ(r.summary["Training pixels"], 3 * 2 * 40);
  EXPECT_EQ(r.summary["Trees"], 6);
  EXPECT_GT(r.summary["F1"].get<double>(), 0.6);
  const PixelForest f = load_pixel_forest(dir / "out");
  EXPECT_EQ(f.trees.size(), 6u);
  // Intensity plus five features at each of the two scales: 1 + 2 * 5 = 11.
  EXPECT_EQ(f.meta.feature_names.size(), 11u);

  std::vector<std::string> statuses;
  size_t image_steps = 0, tree_steps = 0, metrics = 0;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<TrainerStatus>(&e)) statuses.push_back(s->message);
    // Any label other than "images" counts as a tree step. Image steps must equal the three
    // training pictures, while the number of tree reports is left open.
    if (const auto* p = std::get_if<TrainerProgress>(&e)) (p->label == "images" ? image_steps : tree_steps)++;
    if (const auto* m = std::get_if<TrainerMetric>(&e)) {
      EXPECT_EQ(m->name, "Held-back F1");
      EXPECT_EQ(m->step, 1.0);
      ++metrics;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Computing features", "Growing trees on 240 pixels",
                                                "Scoring on 1 held-back image"}));
  EXPECT_EQ(image_steps, 3u);
  EXPECT_GE(tree_steps, 1u);
  EXPECT_EQ(metrics, 1u);
}

TEST_F(PixelTraining, PairsAndSettingsPickThePictures) {
  // Numbers 4, 9, 12: 4 trained on, 12 scored, 9 left out; the last digits of a name count.
  pairs({4, 9}, dir.path());
  // The name holds two numbers, 3 and 12. It has to pair with mask_12.png, so the 3 must be
  // ignored.
  pairs({12}, dir.path(), "scan_3_{:04}.png");
  // "*_00*.png" matches img_0004, img_0009 and scan_3_0012 but none of the masks, whose numbers
  // have no leading zeros.
  auto r = train(settings({{"images", "*_00*.png"}, {"validation", 1}, {"labelled", 1}, {"trees", 50.5}}));
  EXPECT_EQ(r.summary["Training images"], 1);
  EXPECT_EQ(r.summary["Trees"], 1) << "a fractional tree count falls back to one tree";
  // A picture pattern that picks the mask files pairs nothing.
  EXPECT_EQ(error_of(settings({{"images", "mask_*.png"}})),
            fmt::format("no image/mask pairs with matching numbers in {} (images: 'mask_*.png', masks: 'mask_*.png'); "
                        "or put the pictures in an images folder and their masks, with the same names, in a masks "
                        "folder",
                        dir.path().string()));
  // Without pairs held back there is no score, and the summary says how to get one.
  r = train(settings({{"images", "*_00*.png"}}));
  // Without a held-back pair, "Score" takes the first place that F1 has otherwise.
  EXPECT_EQ(r.summary.begin().key(), "Score");
  EXPECT_EQ(r.summary["Score"],
            "none: no pairs were held back to score on; set Pairs held back for scoring to 1 or more to get one");
  EXPECT_FALSE(r.summary.contains("F1"));
}

// A folder with images/ and masks/ pairs each picture with the mask of its name, whatever the
// picture type; the last by name are held back.
TEST_F(PixelTraining, ImagesAndMasksFoldersPairByName) {
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "masks");
  uint32_t seed = 1;
  for (const char* name : {"north", "south", "west", "zz-unlabelled"}) {
    std::vector<uint8_t> labels;
    save(dir / "images" / (std::string(name) + ".png"), test::disc_picture(64, 48, seed++, &labels), 64, 48);
    // The picture without a mask sorts last by name. If it counted as a pair, it would be the one
    // held back and three pictures would be trained on instead of two.
    if (std::string(name) != "zz-unlabelled")
      save(dir / "masks" / (std::string(name) + (name == std::string("west") ? ".bmp" : ".png")), mask_rgb(labels), 64, 48);
  }
  Json s = settings({{"validation", 1}});
  s.erase("images");
  s.erase("masks");
  s["images"] = "image*.png";  // the recipe's patterns, which pair nothing here
  s["masks"] = "mask*.png";
  const auto r = train(s);
  EXPECT_EQ(r.summary["Training images"], 2);
  EXPECT_GT(r.summary["F1"].get<double>(), 0.6);
  EXPECT_EQ(load_pixel_forest(dir / "out").trees.size(), 6u);

  struct Case {
    std::string name;
    std::function<void()> change;
    Json more;
    std::string error;
  };
  const std::string images = (dir / "images").string();
  // The cases run in order on the same folders, and each `change` alters the disk before training.
  // The last one empties the masks folder for good, so a case that needs masks has to come before
  // it.
  const Case cases[] = {
      {"valid areas by number", [] {}, {{"regions", "valid*.png"}},
       "valid areas ('valid*.png') pair with pictures by number, not with the images and masks folders of " +
           dir.path().string() + "; leave Valid areas empty"},
      {"two pictures of one name", [&] { save(dir / "images" / "north.bmp", std::vector<uint8_t>(12, 0), 2, 2); },
       Json::object(), "north.bmp and north.png in " + images + " have one name; keep one of them"},
      {"no names in common", [&] { fs::remove_all(dir / "masks"); fs::create_directories(dir / "masks"); },
       Json::object(), "no picture in " + dir.path().string() + "/images has a mask of the same name in " +
                           dir.path().string() + "/masks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Json more = s;
    for (const auto& [k, v] : c.more.items()) more[k] = v;
    EXPECT_EQ(error_of(more), c.error);
    // Undoes the second case so that the third doesn't fail on the doubled name; removing a file
    // that isn't there is not an error.
    fs::remove(dir / "images" / "north.bmp");
  }
}

TEST_F(PixelTraining, ChangedCopiesAddTheirPixels) {
  pairs({1, 2}, dir.path());
  const auto r = train(settings({{"augment", "flip; rotate=10; copies=2"}, {"samples", 30}}));
  EXPECT_EQ(r.summary["Changed copies"], 4);
  // Two pictures, each as the original and two changed copies, with 30 pixels for each of two
  // classes: 2 * 3 * 2 * 30 = 360. Without a change to apply, the copies are dropped and 120
  // remain.
  EXPECT_EQ(r.summary["Training pixels"], 2 * 3 * 2 * 30);
  const auto plain = train(settings({{"augment", "copies=2"}, {"samples", 30}}));
  EXPECT_FALSE(plain.summary.contains("Changed copies")) << "copies alone change nothing";
  EXPECT_EQ(plain.summary["Training pixels"], 2 * 2 * 30);
  EXPECT_EQ(error_of(settings({{"augment", "wobble=1"}})),
            "Augment: `wobble` is not a change ZORQ knows (flip, turn, rotate, scale, shift, brightness, contrast, "
            "gamma, blur, noise, copies)");
}

TEST_F(PixelTraining, WideningMasks) {
  // One white pixel in a 5x5 mask: widths 1 and 2 keep it, 3 adds its four neighbours.
  std::vector<uint8_t> labels(25, 0);
  // Index 12 is row 2, column 2, the centre of the mask, so all four neighbours lie inside it.
  labels[12] = 1;
  save(dir / "img_1.png", std::vector<uint8_t>(75, 90), 5, 5);
  save(dir / "mask_1.png", mask_rgb(labels), 5, 5);
  // Each class gives at most 10 pixels, or all it has if fewer. Unwidened, that is 1 white and 10
  // of 24 black, 11 rows; at width 3 it is 5 white and 10 of 20 black, 15 rows. A negative width
  // acts like no widening.
  for (const auto& [widen, rows] : std::vector<std::pair<int, int>>{{-4, 1 + 10}, {2, 1 + 10}, {3, 5 + 10}}) {
    const auto r = train(settings({{"widen", widen}, {"samples", 10}}));
    EXPECT_EQ(r.summary["Training pixels"], rows) << widen;
  }
}

TEST_F(PixelTraining, RefusesWhatItCannotTrainOn) {
  pairs({1, 2}, dir / "pics");
  std::vector<uint8_t> white(64 * 48, 1);
  pairs({5}, dir / "white");
  // Overwrites the disc mask that pairs() has just written, leaving a pair with no black pixels.
  save(dir / "white" / "mask_5.png", mask_rgb(white), 64, 48);
  fs::create_directories(dir / "small");
  save(dir / "small" / "img_0001.png", std::vector<uint8_t>(30, 0), 5, 2);
  save(dir / "small" / "mask_1.png", std::vector<uint8_t>(12, 0), 2, 2);
  const auto in = [&](const char* sub) { return (dir / sub).string(); };
  struct Case {
    std::string name;
    Json settings;
    std::map<std::string, fs::path> inputs;
    std::string error;
  };
  // The "no pairs" case uses the top folder, which holds only subfolders at this point, so the
  // search must not go down into them. The blank folder name is trimmed before it is quoted in the
  // message.
  const std::vector<Case> cases{
      {"no folder", settings({{"folder", "  "}}), {}, "the images folder '' doesn't exist"},
      {"no pairs", settings(), {},
       fmt::format("no image/mask pairs with matching numbers in {} (images: 'img_*.png', masks: 'mask_*.png'); or "
                   "put the pictures in an images folder and their masks, with the same names, in a masks folder",
                   dir.path().string())},
      {"one pair, held back", settings({{"folder", in("white")}, {"validation", 1}}), {},
       "there is 1 pair; hold back fewer than that for scoring"},
      {"all held back", settings({{"folder", in("pics")}, {"validation", 2}}), {},
       "there are 2 pairs; hold back fewer than that for scoring"},
      {"bad scales", settings({{"folder", in("pics")}, {"scales", "1.6 abc"}}), {},
       "'abc' is not a number (scales look like 0.7, 1.6, 3.5)"},
      {"one class only", settings({{"folder", in("white")}}), {},
       "the masks need both white (the class to find) and black pixels inside the valid areas"},
      {"mask of another size", settings({{"folder", in("small")}}), {},
       (dir / "small" / "mask_1.png").string() + " is 2×2, but the picture is 5×2"},
      {"images without targets", settings(), {{"images", dir / "pics"}},
       "connect the masks to the Train node's `targets` input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.settings, c.inputs), c.error);
  }
  // Comes after the table because the flag stays raised, and each later run in this test would
  // stop at once.
  cancel = true;
  EXPECT_EQ(error_of(settings({{"folder", in("pics")}})), "stopped before training began");
  // Holds for all the runs above: a refused or early-stopped training must not even create the
  // output folder.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PixelTraining, TrainBlockFoldersWithValidAreas) {
  fs::create_directories(dir / "targets");
  // The mask pattern is relative to the images folder and climbs out of it, so the targets folder
  // must already exist; pairs() creates just the images folder. Picture and mask end up with the
  // same file name in separate folders.
  pairs({1, 2}, dir / "images", "{}.png", "../targets/{}.png");
  // A valid area for picture 2 only: its left half.
  std::vector<uint8_t> left(64 * 48, 0);
  for (size_t y = 0; y < 48; ++y)
    for (size_t x = 0; x < 32; ++x) left[y * 64 + x] = 1;
  fs::create_directories(dir / "valid");
  save(dir / "valid" / "2.png", mask_rgb(left), 64, 48);
  // The folders come in as inputs, which take the place of the `folder` setting. Picture 1 has no
  // valid area, and that must not prevent training.
  const auto r = train(settings({{"validation", 1}, {"score", "Lines"}, {"tolerance", 3}}),
                       {{"images", dir / "images"}, {"targets", dir / "targets"}, {"valid", dir / "valid"}});
  EXPECT_EQ(r.summary["Training images"], 1);
  EXPECT_TRUE(r.summary.contains("F1"));
}

TEST_F(PixelTraining, AStopWhileGrowingKeepsTheGrownTrees) {
  pairs({1, 2}, dir.path());
  // Makes the tree count below predictable: with two threads, two of the six trees are expected to
  // be grown when the stop takes effect.
  ComputeThreadLimit two(2);
  events.clear();
  size_t stopping = 0;
  const auto r = train_pixel_forest(settings(), {}, dir / "out", [&](const TrainerEvent& e) {
    // Raises the flag at the first tree report, from inside the run. The fixture's train() just
    // records events, so the trainer is called directly here.
    if (const auto* p = std::get_if<TrainerProgress>(&e); p && p->label == "trees") cancel = true;
    if (std::holds_alternative<TrainerStopping>(e)) ++stopping;
  }, cancel);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(stopping, 1u);
  EXPECT_EQ(r.summary["Trees"], 2);
  EXPECT_EQ(load_pixel_forest(dir / "out").trees.size(), 2u);
}

// Held-back pairs are scored one after the other: a stop between them keeps the grown model
// and gives no score rather than waiting for the rest.
TEST_F(PixelTraining, AStopWhileScoringKeepsTheModelWithoutAScore) {
  pairs({1, 2, 3, 4, 5}, dir.path());
  size_t scored = 0, stopping = 0;
  const auto r = train_pixel_forest(settings({{"validation", 3}}), {}, dir / "out", [&](const TrainerEvent& e) {
    // The comma keeps both actions under the `if`: the first score is counted and the stop is
    // raised at once. A count of 1 below then shows that the other two held-back pairs were not
    // scored.
    if (std::holds_alternative<TrainerMetric>(e)) ++scored, cancel = true;
    if (std::holds_alternative<TrainerStopping>(e)) ++stopping;
  }, cancel);
  EXPECT_EQ(scored, 1u);
  EXPECT_EQ(stopping, 1u);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.summary.contains("F1"));
  EXPECT_EQ(r.summary["Score"], "none: stopped while scoring on the held-back pairs");
  // Growing had finished before scoring began, so all six trees are saved, unlike after a stop
  // during growing.
  EXPECT_EQ(load_pixel_forest(dir / "out").trees.size(), 6u);
}

TEST_F(PixelTraining, SameForestWithOneOrManyThreads) {
  pairs({1, 2, 3}, dir.path());
  train(settings({{"colour", true}, {"trees", 9}}));
  // The bytes must be read before the second run, which writes to the same file. Comparing whole
  // files means that tree order and every stored value must be independent of the thread count.
  const std::string many = test::read_file(dir / "out" / "forest.bin");
  ComputeThreadLimit one(1);
  train(settings({{"colour", true}, {"trees", 9}}));
  EXPECT_EQ(test::read_file(dir / "out" / "forest.bin"), many);
}

TEST(PixelSampling, WithoutReplacement) {
  SplitMix64 a{5}, b{5};
  std::vector<uint32_t> items{0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(sample_without_replacement(a, items, 3), 3u);
  std::vector<uint32_t> all{0, 1, 2, 3, 4, 5, 6};
  // Asking for 100 of 7 items is cut to 7. Both generators start from the same seed, so the two
  // calls can be compared draw by draw.
  EXPECT_EQ(sample_without_replacement(b, all, 100), 7u);
  // The first three picks are the same draws; taking all gives a shuffle of every item.
  EXPECT_EQ(std::vector<uint32_t>(items.begin(), items.begin() + 3), std::vector<uint32_t>(all.begin(), all.begin() + 3));
  std::vector<uint32_t> sorted = all;
  // Sorting a copy shows that no item was lost or doubled while the list was reordered in place.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  std::vector<uint32_t> none;
  SplitMix64 c{5};
  EXPECT_EQ(sample_without_replacement(c, none, 3), 0u);
  // An empty list must leave the generator untouched, so that it doesn't shift the random numbers
  // drawn after it.
  EXPECT_EQ(c.state, 5u) << "nothing drawn";
}

}  // namespace
}  // namespace zorq::classifiers
