// train_classifier and embedding_map as the editor calls them, with the tiny test backbone
// installed in the data folder.
#include <gtest/gtest.h>

#include "anomaly/anomaly_fixtures.h"
#include "classifiers/embedding_fixtures.h"
#include "ipc/app_state.h"
#include "ipc/fixture.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using classifier::test::three_classes;
using classifier::test::write_class_folders;

// SetUp writes three classes of six pictures before each test, 18 in all, and the counts in the
// tests follow from that number.
class ClassifierCommands : public ::testing::Test {
 protected:
  test::CommandFixture f;
  // Declared after f, because its initialiser reads f.dir and members are initialised in the order
  // they are declared.
  fs::path pics = f.dir / "pics";
  void SetUp() override {
    anomaly::test::backbone_folder(f.dir.path(), "models/anomaly-resnet18");
    write_class_folders(pics, three_classes(), 6);
  }
  // The predicate accepts at once, so this counts the events gathered so far instead of waiting
  // for a certain one. Call it after the command has replied.
  size_t events_named(const std::string& name) {
    size_t n = 0;
    for (const auto& e : f.events.wait([](const auto&) { return true; })) n += e.name == name;
    return n;
  }
};

TEST_F(ClassifierCommands, TrainsIntoANewOrEarlierClassifierFolder) {
  // The blanks around both paths must be dropped: the reply names the folder without them. An
  // empty class list takes all class folders.
  const Json args{{"folder", " " + pics.string() + " "}, {"classes", Json::array()}, {"out", " " + (f.dir / "m").string()}};
  const Json reply = f.ok("train_classifier", args);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The order of the keys is compared too; a sorted object would start with "backend".
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "classes", "counts", "unreadable", "validation", "backend",
                                            "model_param"}));
  EXPECT_EQ(reply["classes"], (Json{"blue", "green", "red"}));
  EXPECT_EQ(reply["model_param"], (f.dir / "m").string());
  EXPECT_EQ(reply["validation"]["on"], "every fifth picture held back");
  // The 18 is one event for each picture, 3 classes of 6. Counted before the second run, which
  // trains again.
  EXPECT_EQ(events_named("zorq://train"), 1u + 18u + 3u);
  // Again into the same folder: it holds a classifier, so it may be replaced.
  EXPECT_EQ(f.ok("train_classifier", args)["counts"], (Json{6, 6, 6}));
  EXPECT_FALSE(f.state.busy.load());
}

TEST_F(ClassifierCommands, RefusesBusyBlankAndOccupiedOutputs) {
  fs::create_directories(f.dir / "occupied");
  zorq::test::write_file(f.dir / "occupied" / "x.png", "x");
  zorq::test::write_file(f.dir / "file", "x");
  auto args = [&](const std::string& out) {
    return Json{{"folder", pics.string()}, {"classes", Json::array()}, {"out", out}};
  };
  EXPECT_EQ(f.refused("train_classifier", args("  ")), "choose a folder for the model");
  EXPECT_EQ(f.refused("train_classifier", args((f.dir / "occupied").string())),
            (f.dir / "occupied").string() + " already has other files in it; choose an empty or new folder");
  EXPECT_EQ(f.refused("train_classifier", args((f.dir / "file").string())), "Not a directory");
  // The folder holds three classes, but the list picks one, so the refusal counts 1.
  EXPECT_EQ(f.refused("train_classifier", Json{{"folder", pics.string()}, {"classes", {"red"}}, {"out", "m"}}),
            "a classifier needs at least two classes to tell apart (found 1)");
  // Set by hand to stand for a running job, so no second thread is needed.
  f.state.busy = true;
  EXPECT_EQ(f.refused("train_classifier", args("m")), "a model is already being trained");
  EXPECT_EQ(f.refused("embedding_map", Json{{"folder", pics.string()}, {"classes", Json::array()}}),
            "a model is being trained; try again when it is done");
  f.state.busy = false;
}

TEST_F(ClassifierCommands, MapsEveryPictureAndKeepsOddNamesReadable) {
  // A folder name that is not UTF-8 (file names must be, to count as pictures).
  const fs::path odd = pics / "red" / "caf\xe9" / "0.png";
  fs::create_directories(odd.parent_path());
  fs::copy_file(pics / "red" / "0.png", odd);
  const Json reply = f.ok("embedding_map", Json{{"folder", pics.string()}, {"classes", Json::array()}});
  // The 18 pictures written by SetUp and the one copy.
  ASSERT_EQ(reply.size(), 19u);
  size_t lossy = 0;
  for (const Json& p : reply) {
    EXPECT_LE(std::fabs(p["x"].get<double>()), 1.0);
    // The single byte E9 is not valid UTF-8 and comes back as U+FFFD, which is EF BF BD in UTF-8.
    lossy += p["path"].get<std::string>().find("caf\xEF\xBF\xBD/0.png") != std::string::npos;
  }
  EXPECT_EQ(lossy, 1u);
  EXPECT_EQ(events_named("zorq://map"), 1u + 19u + 31u);
  // No class folder has this name, so no pictures remain, below the least number of 5.
  EXPECT_EQ(f.refused("embedding_map", Json{{"folder", pics.string()}, {"classes", {"nothing"}}}),
            "a map needs at least 5 pictures");
  EXPECT_FALSE(f.state.busy.load());
}

}  // namespace
}  // namespace zorq::ipc
