/*
 * Checks importing YOLO labels, previewing a training split and summarising picture folders, each
 * through the command table and with files made on the spot. The import and summary tests lay out
 * folders by hand, while SplitSet builds a ten-picture dataset whose names, reviews and verdicts
 * are chosen so that each kind of model takes a different number of them. The expected counts
 * follow from those layouts, so a change to a layout needs new counts. Key order is part of the
 * expected replies.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "datasets/dataset.h"
#include "datasets/datasets_test_util.h"
#include "datasets/picture_maker.h"
#include "ipc/fixture.h"
#include "media/picture_writer.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;
namespace ds = datasets;

// Returns the keys in the order the object holds them, so comparing with a list also checks their
// order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The seed picks the scene. Callers that only count pictures leave it at 0 and get the same scene
// each time.
void write_picture(const fs::path& p, uint32_t seed = 0) {
  fs::create_directories(p.parent_path());
  const auto bytes = media::encode_picture_for(p, ds::test::smooth_scene(seed, 48, 32));
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

TEST(DatasetImportYolo, ImportsBelowTheProjectFolderAndReportsInOrder) {
  CommandFixture f;
  const fs::path images = f.dir / "outside" / "images";
  write_picture(images / "one.jpg", 1);
  write_picture(images / "two.png", 2);
  // Class 0, then centre, width and height as fractions of the picture. At 48 by 32 this is a box
  // of 24 by 16 around (24, 16), so from (12, 8) to (36, 24).
  zorq::test::write_file(images / "one.txt", "0 0.5 0.5 0.5 0.5\n");
  // The line number gives the class its index, so class 0 is "bolt".
  zorq::test::write_file(images / "classes.txt", "bolt\n");
  // Only the folder of this path matters: "sets/new" is placed beside the project file, which is
  // never written.
  const fs::path project = f.dir / "work" / "line.zorq";
  const Json j = f.ok("dataset_import_yolo", Json{{"folder", "sets/new"},
                                                  {"images", images.string()},
                                                  {"pattern", ""},
                                                  {"projectPath", project.string()}});
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"pictures", "boxes", "unlabelled", "skipped", "classes"}));
  EXPECT_EQ(j["pictures"], 2);
  EXPECT_EQ(j["boxes"], 1);
  // two.png has no text file beside it; it is still imported, without boxes.
  EXPECT_EQ(j["unlabelled"], 1);
  EXPECT_EQ(j["classes"], Json({"bolt"}));
  EXPECT_EQ(ds::open_dataset(f.dir / "work" / "sets" / "new").entries.size(), 2u);

  // Without a project the projects folder is used; a pattern that takes nothing writes nothing.
  const Json refused = f.refused("dataset_import_yolo", Json{{"folder", "other"}, {"images", images.string()}, {"pattern", " ZZ* "}});
  // The pattern is trimmed before use, and the message shows the trimmed form.
  EXPECT_EQ(refused, fmt::format("no pictures matching `ZZ*` in {}", images.string()));
  EXPECT_FALSE(fs::exists(f.dir / "projects" / "other"));
  EXPECT_EQ(f.refused("dataset_import_yolo", Json{{"folder", "other"}, {"images", images.string()}}),
            "invalid args `pattern` for command `dataset_import_yolo`: command dataset_import_yolo missing required key pattern");
}

// Ten pictures p0..p9: even ones reviewed, p1 and p2 marked NG, names in three groups.
struct SplitSet : CommandFixture {
  fs::path root = dir / "projects" / "set";
  SplitSet() {
    ds::make_test_dataset(root);
    for (uint32_t i = 0; i < 10; ++i) {
      ds::dataset::Record r = ds::test_record("");
      // Gives x_0, y_1, z_2, x_3 and so on, so the first name part makes three groups.
      r.name = fmt::format("{}_{}", "xyz"[i % 3], i);
      r.reviewed = i % 2 == 0;
      // p1 is NG and not reviewed, p2 is NG and reviewed. That leaves 8 pictures without an NG
      // verdict and 5 reviewed ones (0, 2, 4, 6, 8), two numbers that tell the choices apart.
      if (i == 1 || i == 2) r.verdict = "ng";
      ds::test::add_test_picture(root, fmt::format("p{}", i), ds::test::smooth_scene(i, 48, 32), r);
    }
  }
  // A group of -1 keeps each picture alone, and 1 groups by the first part of the name.
  Json split(int64_t group, const std::string& for_model) {
    return ok("dataset_split", Json{{"dir", root.string()}, {"group", group}, {"forModel", for_model}});
  }
};

TEST(DatasetSplit, ChoosesPicturesByModelAndGroupingByNumber) {
  SplitSet f;
  // Every picture alone: every fifth picture of the chosen ones.
  Json j = f.split(-1, "anomaly");
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"check", "train", "groups", "check_groups", "examples", "look_alikes",
                                                  "look_alike_examples", "few_groups", "joined_look_alikes"}));
  EXPECT_EQ(j["train"], 7);  // 8 good pictures
  // Of eight pictures only the fifth is a fifth one, so one is held back and seven are left.
  EXPECT_EQ(j["check"], 1);
  EXPECT_EQ(j["few_groups"], false);
  // The model name is matched by exact case: "Detector" is not "detector", and the 8 good pictures
  // are used as for "anomaly".
  EXPECT_EQ(f.split(-1, "Detector")["train"].get<int>() + f.split(-1, "Detector")["check"].get<int>(), 8);
  j = f.split(-1, "detector");  // the 5 reviewed ones
  EXPECT_EQ(j["train"].get<int>() + j["check"].get<int>(), 5);
  // First name part: three groups of eight pictures fall back to every fifth picture.
  j = f.split(1, "anomaly");
  EXPECT_EQ(j["few_groups"], true);
  EXPECT_EQ(j["check"], 1);
  // After the fallback each picture counts as its own group, so the reply says 8 and not 3.
  EXPECT_EQ(j["groups"], 8);
  // The same on every call.
  EXPECT_EQ(f.split(0, "anomaly"), f.split(0, "anomaly"));

  const fs::path empty = f.dir / "projects" / "empty";
  ds::make_test_dataset(empty);
  j = f.ok("dataset_split", Json{{"dir", empty.string()}, {"group", 0}, {"forModel", "detector"}});
  // A dataset without pictures gives zeros and empty lists, not a refusal.
  EXPECT_EQ(j["train"], 0);
  EXPECT_EQ(j["examples"], Json::array());

  const Json r = f.refused("dataset_split", Json{{"dir", (f.dir / "nothing").string()}, {"group", 0}, {"forModel", "anomaly"}});
  EXPECT_NE(r.get<std::string>().find("is not an ZORQ dataset"), std::string::npos) << r;
  EXPECT_EQ(f.refused("dataset_split", Json{{"dir", f.root.string()}, {"forModel", "anomaly"}}),
            "invalid args `group` for command `dataset_split`: command dataset_split missing required key group");
}

TEST(DatasetSummary, SummarisesGoodBadAndSplitFoldersBelowTheProject) {
  CommandFixture f;
  const fs::path shots = f.dir / "projects" / "shots";
  write_picture(shots / "ok" / "a.png");
  write_picture(shots / "ok" / "b.png");
  write_picture(shots / "bad" / "c.png");
  write_picture(shots / "pass_2" / "d.png");
  Json j = f.ok("dataset_summary", Json{{"folder", "  shots "}});
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"kind", "label", "root", "split_from", "pictures", "products"}));
  EXPECT_EQ(j["kind"], "folders");
  EXPECT_EQ(j["label"], "folders");
  EXPECT_TRUE(j["split_from"].is_null());
  EXPECT_EQ(j["pictures"], 4);
  // A folder that is neither good nor bad names a product; pictures without one come first.
  ASSERT_EQ(j["products"].size(), 2u);
  EXPECT_EQ(keys_of(j["products"][0]),
            (std::vector<std::string>{"name", "train_good", "train_bad", "test_good", "test_bad", "good", "bad", "unlabelled",
                                      "train_unlabelled", "test_unlabelled"}));
  EXPECT_EQ(j["products"][0]["name"], "");
  EXPECT_EQ(j["products"][0]["good"], 2);
  EXPECT_EQ(j["products"][0]["bad"], 1);
  // "pass_2" matches none of the default good or bad names, so it is taken as a product and its
  // picture stays unlabelled.
  EXPECT_EQ(j["products"][1]["name"], "pass_2");
  EXPECT_EQ(j["products"][1]["unlabelled"], 1);
  // The names are split at commas, trimmed, and may end in "*". "pass_2" now counts as good, 2 + 1
  // = 3, and is no longer a product. Null for the bad names leaves the defaults in use, or "bad"
  // would show up as a product.
  j = f.ok("dataset_summary", Json{{"folder", "shots"}, {"goodNames", "ok, pass*"}, {"badNames", nullptr}});
  ASSERT_EQ(j["products"].size(), 1u);
  EXPECT_EQ(j["products"][0]["good"], 3);

  const fs::path split = f.dir / "elsewhere" / "split";
  write_picture(split / "train" / "good" / "e.png");
  write_picture(split / "test" / "bad" / "f.png");
  write_picture(split / "test" / "good" / "g.png");
  // An absolute path is used as it is, not looked up below the projects folder.
  j = f.ok("dataset_summary", Json{{"folder", split.string()}});
  EXPECT_EQ(j["split_from"], "train/test folders");
  EXPECT_EQ(j["pictures"], 3);
  // Added up over all products, so the check does not depend on how the pictures are divided among
  // them.
  uint64_t train_good = 0, test_bad = 0, test_good = 0;
  for (const Json& p : j["products"]) {
    train_good += p["train_good"].get<uint64_t>();
    test_bad += p["test_bad"].get<uint64_t>();
    test_good += p["test_good"].get<uint64_t>();
  }
  EXPECT_EQ(std::tuple(train_good, test_bad, test_good), std::tuple(1u, 1u, 1u));

  const Json r = f.refused("dataset_summary", Json{{"folder", "missing"}});
  EXPECT_EQ(r, fmt::format("{} is not a folder", (f.dir / "projects" / "missing").string()));
}

}  // namespace
}  // namespace zorq::ipc
