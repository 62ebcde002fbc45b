/*
 * Trains small anomaly models on pictures drawn in code and checks the numbers, the progress
 * reports and the saved folder. The first tests call the pure helpers for the work list, bank size
 * and border directly. The fixture tests then write PNGs into a temporary folder, train on the
 * CPU, load the model back from disk and in some cases score fresh pictures with it. Seeds fix
 * each drawn picture, and training and scoring seeds are kept apart so that good scores cannot
 * come from pictures already in the bank. Refused or stopped runs must leave no model folder.
 */
#include "anomaly/training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "anomaly/model_folder.h"
#include "anomaly/product_training.h"
#include "anomaly/scoring.h"
#include "anomaly_fixtures.h"
#include "datasets/datasets_test_util.h"
#include "datasets/split.h"
#include "imaging/augment.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using test::part_picture;
using test::write_png;
using zorq::test::TempDir;

// Turns a thrown std::exception into its text, so a refusal can be compared with the exact
// message. A call that throws nothing gives an empty string, which makes such a comparison fail
// rather than pass unnoticed.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Settings other than the device keep their defaults. Pinning the CPU is what lets the backend
// text be compared exactly.
AnomalyTrainSettings cpu_settings() {
  AnomalyTrainSettings s;
  s.device = infer::DeviceChoice::cpu();
  return s;
}

// An entry pairs the index of a picture with whether it is held out. Flags count only when they
// split the pictures into two non-empty groups; otherwise positions 4, 9, 14 and so on are held
// out.
TEST(AnomalyTraining, WorkList) {
  struct Case {
    size_t pictures;
    std::optional<std::vector<bool>> flags;
    uint64_t cap;
    std::vector<std::pair<size_t, bool>> want;
  };
  const std::vector<Case> cases = {
      {5, std::nullopt, 400, {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}}},
      // Every picture (or none) flagged: every fifth is held out instead.
      {6, std::vector<bool>(6, true), 400, {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {5, false}}},
      {5, std::vector<bool>(5, false), 400, {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}}},
      // Flags are paired by position and cut to the shorter list.
      {4, std::vector<bool>{true, false, false, false, true, true}, 400, {{0, true}, {1, false}, {2, false}, {3, false}}},
      // Capped evenly: entry i is ⌊i × 2.5⌋.
      {10, std::vector<bool>{true, false, false, false, false, false, false, false, false, false}, 4,
       {{0, true}, {2, false}, {5, false}, {7, false}}},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(training_work_list(cases[i].pictures, cases[i].flags, cases[i].cap), cases[i].want) << i;
  // The same step of 1000 / 400 = 2.5 at a larger size: entry 1 is ⌊2.5⌋ = 2 and entry 399 is
  // ⌊997.5⌋ = 997, so the picks reach the end of the list instead of stopping at picture 399.
  const auto big = training_work_list(1000, std::nullopt, 400);
  ASSERT_EQ(big.size(), 400u);
  EXPECT_EQ(big[1].first, 2u);
  EXPECT_EQ(big[399].first, 997u);
}

TEST(AnomalyTraining, BankTargetAndThreshold) {
  AnomalyTrainSettings s;
  // The wanted sizes fit a tenth of the rows, held between 4000 and 10000 and never above the rows
  // there are: 50000 gives 5000, 200000 would give 20000 and is cut to 10000, 30000 would give
  // 3000 and is raised to 4000, and 100 stays 100.
  const std::vector<std::pair<uint64_t, uint64_t>> targets = {
      {0, 0}, {100, 100}, {4000, 4000}, {50000, 5000}, {200000, 10000}, {30000, 4000}};
  for (const auto& [rows, want] : targets) EXPECT_EQ(bank_target_size(s, rows), want) << rows;

  // The border is the larger of mean + 3σ and margin × highest score. Equal scores have σ 0, so
  // both sides give 1 here. For scores 1 and 3 the first side is 2 + 3 = 5, which beats 1 × 3 but
  // loses to 2 × 3 = 6.
  EXPECT_FLOAT_EQ(held_out_threshold({1.0f, 1.0f}, 1.0f), 1.0f);
  EXPECT_NEAR(held_out_threshold({1.0f, 3.0f}, 1.0f), 2.0f + 3.0f, 1e-6);  // mean 2, σ 1
  EXPECT_FLOAT_EQ(held_out_threshold({1.0f, 3.0f}, 2.0f), 6.0f);           // the margin wins
  // Held-out pictures the bank matches exactly: the border stays a usable number.
  EXPECT_FLOAT_EQ(held_out_threshold({0.0f, 0.0f, 0.0f}, 1.0f), 1e-6f);
  // A NaN score must end on the same floor, since any comparison with a NaN border would be false.
  EXPECT_FLOAT_EQ(held_out_threshold({NAN}, 1.0f), 1e-6f);
}

// The row stride is 64 × 3 bytes with no padding, which matches the size of the pixel buffer.
Frame black() {
  return Frame::make("cam", 0, 64, 64, 64 * 3, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(64 * 64 * 3, 0)));
}

class TrainedFolder : public ::testing::Test {
 protected:
  // Must stay declared before the backbone, whose initialiser already uses the folder's path;
  // members are built in declaration order.
  TempDir dir;
  fs::path backbone = test::backbone_folder(dir.path());

  // Picture i is drawn from seed 100 + i and stored under the same number, so a second call in one
  // test rewrites the same files instead of adding new ones. With `identical` set, the files
  // differ in name but not in content.
  std::vector<fs::path> good_pictures(size_t n, bool identical = false) {
    std::vector<fs::path> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(dir / "good" / ("g" + std::to_string(100 + i) + ".png"));
      write_png(out.back(), identical ? black() : part_picture(128, 128, 128, 100 + i));
    }
    return out;
  }
};

TEST_F(TrainedFolder, ScoresDefectsAboveTheBorderAndReportsEachStage) {
  std::vector<fs::path> pictures = good_pictures(20);
  // The name ends in .png but the content does not decode, so the picture is found and then fails
  // on reading. It counts as a step of the features stage but not as an image: 21 steps, 20
  // images.
  zorq::test::write_file(dir / "good" / "broken.png", "not a picture");
  pictures.insert(pictures.begin() + 3, dir / "good" / "broken.png");
  std::vector<std::string> stages;
  std::atomic<bool> cancel{false};
  const fs::path out = dir / "model";
  const AnomalyTrainSummary s = train_anomaly_model(
      pictures, std::nullopt, "good pictures", backbone, "models/tiny", out, cpu_settings(),
      [&](const AnomalyProgress& p) {
        // Progress is read through its JSON form, so the stage names and keys sent outside are
        // tested too. Consecutive equal texts are folded into one, which leaves the trainer free
        // to report a state more than once.
        const Json j = p.to_json();
        std::string text = j["stage"].get<std::string>();
        if (j.contains("done")) text += " " + std::to_string(j["done"].get<uint64_t>()) + "/" + std::to_string(j["total"].get<uint64_t>());
        if (stages.empty() || stages.back() != text) stages.push_back(text);
      },
      cancel);
  std::vector<std::string> want = {"loading"};
  // Counts from 0 to 21 inclusive, 22 lines, because the unreadable picture also moves the counter
  // on.
  for (int i = 0; i <= 21; ++i) want.push_back("features " + std::to_string(i) + "/21");
  want.insert(want.end(), {"calibrating", "saving"});  // banks below 4000 rows take every row, unreported
  EXPECT_EQ(stages, want);
  EXPECT_EQ(s.images, 20u);
  EXPECT_EQ(s.unreadable, 1u);
  // Each picture gives 16 rows, and the held-out ones are in the final bank as well: 20 × 16 = 320
  // rows, not 16 × 16. That is below 4000, so no row is dropped.
  EXPECT_EQ(s.bank_size, 20u * 16u);
  EXPECT_EQ(s.held_out_scores.size(), 4u) << "read positions 4, 9, 14, 19 after the mix of the work list";
  EXPECT_EQ(s.backend, "features on CPU, matching on CPU");
  for (float v : s.held_out_scores) EXPECT_LE(v, 0.5f);

  // Loading from disk shows that the summary's values were really written, not just returned.
  const AnomalyModel m = load_anomaly_model(out);
  EXPECT_EQ(m.info.backbone, "models/tiny");
  EXPECT_EQ(m.info.trained_on.dataset, "good pictures");
  EXPECT_EQ(m.info.trained_on.images, 20u);
  EXPECT_EQ(m.info.trained_on.held_out_scores, s.held_out_scores);
  // ASSERT rather than EXPECT, as the next lines dereference the optional.
  ASSERT_TRUE(m.info.fingerprints);
  EXPECT_EQ(m.info.fingerprints->count, 20u);
  EXPECT_GE(m.info.fingerprints->radius, 0.005f);

  std::vector<AnomalyProduct> products;
  products.push_back({"", m});
  AnomalyRuntime rt = load_anomaly_runtime(std::move(products), backbone, infer::DeviceChoice::cpu());
  // std::get throws if the picture was not scored, for instance because it was not recognised, so
  // a rejected picture fails the test instead of passing as a low score.
  const auto score = [&](const Frame& f) { return std::get<Scored>(score_anomaly_picture(rt, f)).grid.score; };
  // Seeds 500 to 504 lie outside the training seeds 100 to 119. The expression 8 × (seed % 4)
  // gives 0, 8, 16, 24 and 0 again, so the defect pictures are not all drawn alike.
  for (uint64_t seed = 500; seed < 505; ++seed) {
    EXPECT_LT(score(part_picture(128, 128, 128, seed)), 0.5f) << seed;
    EXPECT_GT(score(part_picture(128, 128, 128, seed, true, 8 * uint32_t(seed % 4), 16)), 0.5f) << seed;
  }
}

// A 64×64 picture of a product: a part of colour `part` on a grey background, shifted by up to
// 3 pixels, each colour plane lit by its own gain (±7 %), uniform noise of ±12 on every value;
// `defect` paints a dark 5×5 square on the part.
Frame product_picture(std::array<int, 3> part, uint64_t seed, bool defect = false) {
  // The draws come in a fixed order: three gains, two shifts, then one noise value per colour
  // value. A defect uses no draw of its own, so with equal seeds the good and the defect picture
  // differ in the dark square alone. Adding a draw in between would change every picture.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> gain(0.93, 1.07);
  std::uniform_int_distribution<int> noise(-12, 12), shift(-3, 3);
  const double gains[3] = {gain(rng), gain(rng), gain(rng)};
  const int dx = shift(rng), dy = shift(rng);
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Moving the coordinates back by the shift moves the part forward. Its 32 × 40 area stays
      // inside the picture at the extremes: x runs from 13 to 50 and y from 9 to 54.
      const int u = int(x) - dx, v = int(y) - dy;
      const bool on_part = u >= 16 && u < 48 && v >= 12 && v < 52;
      // The square is placed in picture coordinates, not part coordinates. It still lies on the
      // part at every shift, since x and y from 30 to 34 are covered even at ±3.
      const bool dark = defect && x >= 30 && x < 35 && y >= 30 && y < 35;
      for (size_t c = 0; c < 3; ++c) {
        const int base = dark ? 20 : on_part ? part[c] : 60;
        // Without the clamp a bright value would wrap in the cast: a base of 250 at gain 1.07 plus
        // 12 noise is about 280, which would become 24 instead of 255.
        px[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(int(std::lround(base * gains[c])) + noise(rng), 0, 255));
      }
    }
  return Frame::make("cam", seed, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

TEST_F(TrainedFolder, ProductSetKnowsFreshGoodPicturesOfItsProducts) {
  // Two products trained on six pictures each, in a few draws of the training pictures; then new
  // draws: good ones, ones with a small defect, and pictures of a third product.
  const std::array<int, 3> a{200, 170, 60}, b{70, 110, 200}, third{60, 170, 80};
  std::atomic<bool> cancel{false};
  for (uint64_t draw = 0; draw < 3; ++draw) {
    std::vector<AnomalyProduct> set;
    for (const auto& [name, colour] : {std::pair{"a", a}, std::pair{"b", b}}) {
      std::vector<fs::path> pics;
      for (uint64_t i = 0; i < 6; ++i) {
        pics.push_back(dir / name / ("g" + std::to_string(i) + ".png"));
        // Training seeds run from 0 to 215: draw 2 uses 200 to 205 for a and 210 to 215 for b.
        // Scoring seeds start at 1000, so no scored picture was trained on.
        write_png(pics.back(), product_picture(colour, 100 * draw + 10 * uint64_t(name[0] - 'a') + i));
      }
      train_anomaly_model(pics, std::nullopt, "d", backbone, "b", dir / "m" / name, cpu_settings(),
                          [](const AnomalyProgress&) {}, cancel);
      // The model is loaded before the next draw trains into the same folder again. The order of
      // this list also sets the product numbers checked below: a is 0 and b is 1.
      set.push_back({name, load_anomaly_model(dir / "m" / name)});
    }
    AnomalyRuntime rt = load_anomaly_runtime(std::move(set), backbone, infer::DeviceChoice::cpu());
    // Any outcome other than Scored becomes nullopt, which is what the third product must give.
    const auto product_of = [&](const Frame& f) -> std::optional<size_t> {
      const PictureScore s = score_anomaly_picture(rt, f);
      if (const auto* scored = std::get_if<Scored>(&s)) return scored->product;
      return std::nullopt;
    };
    for (uint64_t i = 0; i < 20; ++i) {
      const uint64_t seed = 1000 * (draw + 1) + i;
      EXPECT_EQ(product_of(product_picture(a, seed)), 0u) << "draw " << draw << " picture " << i;
      EXPECT_EQ(product_of(product_picture(b, seed + 500)), 1u) << "draw " << draw << " picture " << i;
      // A small defect must not push a picture out of its own product, or it would be turned away
      // as unknown instead of being scored.
      EXPECT_EQ(product_of(product_picture(a, seed + 700, true)), 0u) << "draw " << draw << " defect " << i;
      EXPECT_EQ(product_of(product_picture(third, seed + 900)), std::nullopt) << "draw " << draw << " third " << i;
    }
  }
}

TEST_F(TrainedFolder, IdenticalPicturesStillGiveAModelThatReadsBack) {
  std::atomic<bool> cancel{false};
  const AnomalyTrainSummary s = train_anomaly_model(good_pictures(5, true), std::nullopt, "same", backbone, "b",
                                                    dir / "model", cpu_settings(), [](const AnomalyProgress&) {}, cancel);
  EXPECT_FLOAT_EQ(s.threshold, 1e-6f);
  // Of five pictures the one at position 4 is held out. The bank holds an exact match for it, so
  // its score is 0 and the border falls back to its floor of 1e-6.
  EXPECT_EQ(s.held_out_scores, std::vector<float>{0.0f});
  const AnomalyModel m = load_anomaly_model(dir / "model");
  EXPECT_FLOAT_EQ(m.info.threshold, 1e-6f);
  EXPECT_FLOAT_EQ(m.info.fingerprints->radius, 0.005f) << "identical pictures have no spread";
}

TEST_F(TrainedFolder, AugmentedCopiesOfTrainingPicturesJoinTheBank) {
  std::atomic<bool> cancel{false};
  AnomalyTrainSettings s = cpu_settings();
  s.augment = imaging::parse_augment_spec("flip=h; brightness=0.1; copies=2");
  const auto pics = good_pictures(10);
  const AnomalyTrainSummary a =
      train_anomaly_model(pics, std::nullopt, "d", backbone, "b", dir / "model", s, [](const AnomalyProgress&) {}, cancel);
  // Of ten pictures, positions 4 and 9 are held out, which leaves 8 × 2 = 16 copies. The held-out
  // originals still join the bank, hence (10 + 16) × 16 = 416 rows.
  EXPECT_EQ(a.augmented, 16u) << "two copies of each of the 8 training pictures, none of the held-out ones";
  EXPECT_EQ(a.bank_size, (10u + 16u) * 16u);
  const TrainedOn t = load_anomaly_model(dir / "model").info.trained_on;
  EXPECT_EQ(t.augmented, 16u);
  EXPECT_EQ(t.augment, imaging::augment_spec_text(s.augment));

  s.augment = imaging::parse_augment_spec("copies=3");  // copies of nothing changed are no copies
  const AnomalyTrainSummary b =
      train_anomaly_model(pics, std::nullopt, "d", backbone, "b", dir / "model", s, [](const AnomalyProgress&) {}, cancel);
  EXPECT_EQ(b.augmented, 0u);
  // Training again into the same folder replaced the earlier model, so the old augment text must
  // be gone too.
  EXPECT_EQ(load_anomaly_model(dir / "model").info.trained_on.augment, "");
}

TEST_F(TrainedFolder, RefusalsAndStopLeaveNothingBehind) {
  std::atomic<bool> cancel{false};
  // The lambda shares one cancel flag across its calls and nothing resets it, so the run that sets
  // it has to come last.
  const auto train = [&](const std::vector<fs::path>& pics, const AnomalyProgressFn& progress) {
    return error_of([&] {
      train_anomaly_model(pics, std::nullopt, "d", backbone, "b", dir / "model", cpu_settings(), progress, cancel);
    });
  };
  const auto quiet = [](const AnomalyProgress&) {};
  EXPECT_EQ(train(good_pictures(4), quiet), "4 good pictures; at least 5 are needed (100–300 work well)");
  std::vector<fs::path> some = good_pictures(4);
  // Seven paths pass the first count check, which looks at the list alone. The second check, after
  // reading, finds four usable pictures.
  for (int i = 0; i < 3; ++i) some.push_back(dir / ("missing" + std::to_string(i) + ".png"));
  EXPECT_EQ(train(some, quiet), "only 4 pictures could be read; at least 5 are needed");
  // The stop request comes from inside the progress callback, part way through the features stage,
  // before anything is saved.
  EXPECT_EQ(train(good_pictures(8), [&](const AnomalyProgress& p) {
              if (p.stage == AnomalyProgress::Stage::Features && p.done == 2) cancel = true;
            }),
            "training stopped");
  EXPECT_FALSE(fs::exists(dir / "model"));
}

TEST_F(TrainedFolder, FromADatasetLeavesOutNgAndPicturesOutsideIt) {
  const fs::path ds = dir / "dataset";
  datasets::make_test_dataset(ds);
  const auto add = [&](const std::string& id, std::optional<std::string> verdict, const std::string& image) {
    datasets::dataset::Record r = datasets::test_record(image, 64, 64);
    r.verdict = std::move(verdict);
    datasets::write_picture_label(ds, id, r);
  };
  // The last two of the ten pictures carry no verdict. They count as good: just an "ng" verdict
  // leaves a picture out.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "p" + std::to_string(i);
    write_png(ds / "images" / (id + ".png"), part_picture(128, 128, 128, 100 + uint64_t(i)));
    add(id, i < 8 ? std::optional<std::string>("ok") : std::nullopt, "images/" + id + ".png");
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "ng" + std::to_string(i);
    write_png(ds / "images" / (id + ".png"), part_picture(128, 128, 128, 200 + uint64_t(i), true));
    add(id, "ng", "images/" + id + ".png");
  }
  // The picture itself is a valid PNG, so it is its place outside the dataset folder that makes it
  // count as unreadable.
  write_png(dir / "outside.png", part_picture(128, 128, 128, 300));
  add("q-outside", "ok", "../outside.png");

  std::atomic<bool> cancel{false};
  const auto quiet = [](const AnomalyProgress&) {};
  const AnomalyTrainSummary s =
      train_anomaly_from_dataset(ds, backbone, "b", dir / "model", cpu_settings(), quiet, cancel);
  EXPECT_EQ(s.skipped_ng, 3u);
  EXPECT_EQ(s.images, 10u);
  // The held-out pictures are the ones the dataset's own split keeps back.
  std::vector<datasets::DatasetEntry> good;
  for (const auto& e : datasets::open_dataset(ds).entries)
    if (e.record.verdict != "ng") {
      good.push_back(e);
    }
  const auto held_ids = datasets::hold_out_split(ds, good, datasets::SplitGrouping::automatic(), false).held_ids;
  const size_t held = held_ids.size() - held_ids.count("q-outside");  // that one is never located
  // With none or all of the pictures held out, the work list ignores the flags and takes every
  // fifth, so the split's count can be compared only in between.
  if (held > 0 && held < 10) {
    EXPECT_EQ(load_anomaly_model(dir / "model").info.trained_on.held_out, held);
  }
  EXPECT_EQ(s.unreadable, 1u);
  EXPECT_EQ(load_anomaly_model(dir / "model").info.trained_on.dataset, display_path(ds));

  const fs::path all_ng = dir / "all-ng";
  datasets::make_test_dataset(all_ng);
  for (int i = 0; i < 6; ++i) {
    datasets::dataset::Record r = datasets::test_record("images/x.png", 64, 64);
    r.verdict = "ng";
    datasets::write_picture_label(all_ng, "n" + std::to_string(i), r);
  }
  EXPECT_EQ(error_of([&] { train_anomaly_from_dataset(all_ng, backbone, "b", dir / "m2", cpu_settings(), quiet, cancel); }),
            "the dataset has 0 good pictures; at least 5 are needed (100–300 work well)");
  EXPECT_FALSE(fs::exists(dir / "m2"));
}

}  // namespace
}  // namespace zorq::anomaly
