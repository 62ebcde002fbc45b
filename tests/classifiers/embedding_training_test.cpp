// Training embedding classifiers with the tiny test backbone: the stored folder, the check,
// refusals, and the picture lists that training starts from.
#include <gtest/gtest.h>

#include "classifiers/embedding_classifier.h"
#include "classifiers/embedding_fixtures.h"
#include "core/error.h"

namespace zorq::classifier {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;

// Trains nearest-neighbour classifiers on small folders of coloured pictures and checks what comes
// back, what is stored and what is refused. pictures_of lists the files, the Training fixture
// turns that list into a request and records the progress reports, and the first test loads the
// stored folder again to classify pictures it has not seen. The later tests need no training: they
// cover thinning a list, choosing classes and check pictures from a dataset scan, and writing the
// list as CSV.
std::vector<ClassifierPicture> pictures_of(const fs::path& root, const std::vector<std::string>& classes, int n,
                                           int check_from = 1 << 30) {
  std::vector<ClassifierPicture> out;
  // Pictures numbered check_from and up are marked as check pictures; the default is far above the
  // counts used here, so it marks none.
  for (const auto& c : classes)
    for (int i = 0; i < n; ++i) out.push_back({root / c / (std::to_string(i) + ".png"), c, i >= check_from});
  return out;
}

class Training : public ::testing::Test {
 protected:
  TempDir dir;
  // Depends on dir being declared first, since members are initialised in the order of
  // declaration.
  fs::path backbone = anomaly::test::backbone_folder(dir.path());
  std::vector<Json> events;
  std::atomic<bool> stop{false};

  ClassifierSummary train(std::vector<ClassifierPicture> pictures, const fs::path& out) {
    TrainRequest r;
    r.pictures = std::move(pictures);
    r.trained_on = "pics";
    r.backbone_folder = backbone;
    r.backbone_name = "models/anomaly-resnet18";
    r.output = out;
    // Fixed to the CPU, which the expected backend text "features on CPU" relies on.
    r.device = infer::DeviceChoice::cpu();
    return train_knn_classifier(r, [&](const ClassifierProgress& p) { events.push_back(p.to_json()); }, stop);
  }
};

TEST_F(Training, LearnsThreeClassesAndTellsNewPicturesApart) {
  test::write_class_folders(dir / "pics", test::three_classes(), 12);
  const auto summary = train(pictures_of(dir / "pics", {"red", "blue", "green"}, 12), dir / "model");
  // The classes were passed as red, blue, green, but the summary lists them by name; score
  // positions follow this order.
  EXPECT_EQ(summary.classes, (std::vector<std::string>{"blue", "green", "red"}));
  EXPECT_EQ(summary.counts, (std::vector<uint64_t>{12, 12, 12}));
  EXPECT_EQ(summary.backend, "features on CPU");
  ASSERT_TRUE(summary.validation);
  EXPECT_EQ(summary.validation->on, "every fifth picture held back");
  EXPECT_EQ(summary.validation->pictures, 6u);  // the 5th and 10th of each class
  EXPECT_FLOAT_EQ(summary.validation->accuracy, 1.0f);

  // 40 reports: loading, 37 for features (0 to 36, the closing one included), validating and
  // saving.
  ASSERT_EQ(events.size(), 36u + 4u);
  EXPECT_EQ(events.front(), (Json{{"stage", "loading"}}));
  EXPECT_EQ(events[1], (Json{{"stage", "features"}, {"done", 0}, {"total", 36}}));
  EXPECT_EQ(events[37], (Json{{"stage", "features"}, {"done", 36}, {"total", 36}}));
  EXPECT_EQ(events[38], (Json{{"stage", "validating"}}));
  EXPECT_EQ(events[39], (Json{{"stage", "saving"}}));

  KnnClassifier knn = load_knn_classifier(dir / "model");
  // Read before the move below, which may leave knn empty.
  EXPECT_EQ(knn.labels.size(), 36u);  // the held-back rows are stored too
  LoadedClassifier model = check_classifier_backbone(std::move(knn), backbone, infer::DeviceChoice::cpu());
  for (size_t c = 0; c < 3; ++c) {
    const auto& colour = test::three_classes()[c];
    // Seed 9999 was not used for training, where the seeds run from 1000 to 1011, so this is a new
    // picture of the same colour.
    const auto scores = classify_picture(model, anomaly::test::part_picture(colour.r, colour.g, colour.b, 9999));
    EXPECT_EQ(std::max_element(scores.begin(), scores.end()) - scores.begin(), ptrdiff_t(c)) << colour.name;
  }
}

TEST_F(Training, ChecksOnTheTestSplitWhenThereIsOne) {
  test::write_class_folders(dir / "pics", test::three_classes(), 6);
  const auto summary = train(pictures_of(dir / "pics", {"blue", "green", "red"}, 6, 4), dir / "model");
  // Pictures 4 and 5 of each class are check pictures and are left out of the counts, unlike
  // pictures held back from the training set. That leaves 4 per class to train on and 3 * 2 = 6 to
  // check.
  EXPECT_EQ(summary.counts, (std::vector<uint64_t>{4, 4, 4}));
  ASSERT_TRUE(summary.validation);
  EXPECT_EQ(summary.validation->on, "test split");
  EXPECT_EQ(summary.validation->pictures, 6u);
  EXPECT_EQ(summary.validation->confusion, (std::vector<std::vector<uint64_t>>{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}));
}

// Red's files 0 and 1 are overwritten with text after the folders are written, so only 2.png can
// still be read. The number of pictures per class must therefore hold after reading, not just in
// the list.
TEST_F(Training, RefusesWhatCannotMakeAClassifier) {
  test::write_class_folders(dir / "pics", test::three_classes(), 3);
  zorq::test::write_file(dir / "pics" / "red" / "0.png", "not a picture");
  zorq::test::write_file(dir / "pics" / "red" / "1.png", "not a picture");
  struct Case {
    const char* what;
    std::vector<ClassifierPicture> pictures;
    bool stopped;
    std::string error;
  };
  const std::vector<Case> cases{
      {"one class", pictures_of(dir / "pics", {"blue"}, 3), false,
       "a classifier needs at least two classes to tell apart (found 1)"},
      {"one picture", pictures_of(dir / "pics", {"blue", "green"}, 1), false,
       "class blue has 1 training pictures; at least 2 are needed (20+ work well)"},
      // Two of red's three pictures cannot be read: one readable picture is no class.
      {"unreadable class", pictures_of(dir / "pics", {"blue", "red"}, 3), false,
       "class red has 1 training pictures; at least 2 are needed (20+ work well)"},
      {"stopped", pictures_of(dir / "pics", {"blue", "green"}, 3), true, "training stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, because the flag belongs to the fixture and would otherwise carry
    // over.
    stop = c.stopped;
    try {
      train(c.pictures, dir / "model");
      ADD_FAILURE() << "trained";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused run must leave no output folder behind; the cases share one path, so a leftover
    // would also fail those after it.
    EXPECT_FALSE(fs::exists(dir / "model"));
  }
}

// The kept index i is i * total / keep, rounded down: for 600 of 1000, i = 2 gives 3.33, so 3, and
// i = 599 gives 998. A list shorter than the limit is kept whole.
TEST(ThinEvenly, SpreadsTheKeptItems) {
  const auto a = thin_evenly(1000, 600);
  ASSERT_EQ(a.size(), 600u);
  EXPECT_EQ(std::vector<size_t>(a.begin(), a.begin() + 9), (std::vector<size_t>{0, 1, 3, 5, 6, 8, 10, 11, 13}));
  EXPECT_EQ(a.back(), 998u);
  const auto b = thin_evenly(200, 150);
  EXPECT_EQ(std::vector<size_t>(b.begin(), b.begin() + 7), (std::vector<size_t>{0, 1, 2, 4, 5, 6, 8}));
  EXPECT_EQ(b.back(), 198u);
  EXPECT_EQ(thin_evenly(5, 600), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(PictureLists, PickClassesAndCheckPictures) {
  using datasets::PictureLabel;
  using datasets::PictureSplit;
  datasets::DatasetScan scan;
  scan.pictures = {
      {"a.png", "", PictureLabel::Good, PictureSplit::Train},
      {"b.png", "", PictureLabel::Bad, PictureSplit::Test},
      {"c.png", "", PictureLabel::Unlabelled, PictureSplit::Train},
      {"d.png", "good", PictureLabel::Bad, PictureSplit::Test},
      {"e.png", "Cat", PictureLabel::Unlabelled, PictureSplit::Unsplit},
  };
  auto classes = [](const std::vector<ClassifierPicture>& v) {
    std::string s;
    for (const auto& p : v) s += p.path.string() + ":" + p.class_name + (p.check ? "*" : "") + " ";
    return s;
  };
  // The picture's own class name wins over its label, so d.png is good although labelled Bad.
  // Without a class name the label is used, and c.png, which has neither, is dropped. The star
  // marks pictures of the test split.
  EXPECT_EQ(classes(classifier_pictures(scan, {})), "a.png:good b.png:bad* d.png:good* e.png:Cat ");
  // Names are matched with case, so "cat" does not pick up Cat, and d.png is not taken for bad.
  EXPECT_EQ(classes(classifier_pictures(scan, {"bad", "cat"})), "b.png:bad* ");
  scan.pictures[0].split = PictureSplit::Unsplit;  // no training split: nothing is a check picture
  scan.pictures[2].split = PictureSplit::Unsplit;
  EXPECT_EQ(classes(classifier_pictures(scan, {})), "a.png:good b.png:bad d.png:good e.png:Cat ");
}

TEST(PictureLists, WritesPicturesCsv) {
  TempDir dir;
  write_pictures_csv({{"p/a.png", "a,b", false}, {"p/say \"hi\".png", "cat", true}, {"p/\xff.png", "x", false}},
                     dir / "pictures.csv");
  // Fields with a comma or a quote are quoted and inner quotes doubled; a byte that is not valid
  // UTF-8 becomes the replacement character.
  EXPECT_EQ(zorq::test::read_file(dir / "pictures.csv"),
            "path,class,split\np/a.png,\"a,b\",train\n\"p/say \"\"hi\"\".png\",cat,check\np/\xEF\xBF\xBD.png,x,train\n");
}

}  // namespace
}  // namespace zorq::classifier
