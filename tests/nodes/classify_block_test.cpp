// The Classify block on embedding classifiers, through the real runtime: the best class, the
// unsure threshold, the runner-up, and classifiers that do not fit their backbone; and network
// classifiers whose "model.json" the block reads by the same rules as the classifier's loader.
#include <gtest/gtest.h>

#include "anomaly/anomaly_fixtures.h"
#include "classifiers/classifier.h"
#include "infer/infer_fixtures.h"
#include "models/lookup.h"
#include "nodes/library.h"
#include "one_block.h"

namespace zorq::nodes::line_test {
namespace {

namespace fs = std::filesystem;
using anomaly::test::part_picture;

// Builds a small backbone and a classifier trained on plain coloured pictures in a temporary
// folder, so each test can choose its examples by colour and know which class a new picture is
// nearest to.
class ClassifyBlock : public ::testing::Test {
 protected:
  // Must be declared before `backbone`: members are initialised in order of declaration, and the
  // backbone folder is created inside this directory.
  zorq::test::TempDir dir;
  fs::path backbone = anomaly::test::backbone_folder(dir.path());

  // Stored examples are embedded with the same backbone that the classifier's info names, so they
  // are comparable with what the block computes for a new picture.
  std::vector<float> embed(const Frame& f) {
    infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
    return anomaly::pooled_embedding(infer::backbone_features(b, f), b.dims);
  }

  // One stored picture per entry: (class index, colour).
  fs::path classifier(const std::vector<std::pair<uint16_t, std::array<uint8_t, 3>>>& rows,
                      std::vector<std::string> classes, uint64_t dims = anomaly::test::kDims) {
    classifier::ModelInfo info{"classifier", "embedding-knn", 1, backbone.string(), dims, classes, {}, "2026-01-01T00:00:00Z",
                               "pics", classifier::Validation{"test split", 8, 0.875f, {}}};
    std::vector<float> values;
    std::vector<uint16_t> labels;
    for (const auto& [label, c] : rows) {
      const auto e = embed(part_picture(c[0], c[1], c[2], 7));
      // All vectors lie one after another in one flat list. A `dims` smaller than the embedding
      // cuts it short, which is how a test makes a classifier that doesn't fit.
      values.insert(values.end(), e.begin(), e.begin() + ptrdiff_t(std::min<uint64_t>(dims, e.size())));
      // Pads a short embedding with zeros so that each row takes exactly `dims` values. It relies
      // on the label not being added yet: with dims 4, the second row sees one label and resizes
      // to 1 × 4 + 4 = 8.
      values.resize(labels.size() * dims + dims);
      labels.push_back(label);
    }
    const fs::path folder = dir / "model";
    classifier::write_knn_classifier(folder, info, values, labels);
    return folder;
  }
};

TEST_F(ClassifyBlock, ReportsTheBestClassWithItsRunnerUp) {
  const fs::path model = classifier({{0, {200, 30, 30}}, {0, {210, 40, 40}}, {1, {30, 30, 200}}, {1, {40, 40, 210}}},
                                    {"red", "blue"});
  OneBlock b("ai.classify", {{"model", model.string()}, {"device", "cpu"}}, {"detections", "events"});
  // Only this picture gets a name, so the first event reports it as `part` and the second reports
  // null.
  b.one(part_picture(205, 35, 35, 1).with_picture_name(share_text("p1.png")));
  b.one(part_picture(35, 35, 205, 2));
  EXPECT_EQ(run_error(b.w), "");
  const auto events = b.w.collected().all<SharedEvent>("out_events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->kind, "class");
  EXPECT_EQ(events[0]->data["class"], "red");
  EXPECT_EQ(events[0]->data["runner_up"], "blue");
  EXPECT_EQ(events[0]->data["part"], "p1.png");
  EXPECT_EQ(events[1]->data["class"], "blue");
  EXPECT_TRUE(events[1]->data["part"].is_null());
  const auto sets = b.w.collected().all<SharedDetections>("out_detections");
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[1]->detections.size(), 1u);
  const Detection& d = sets[1]->detections[0];
  EXPECT_EQ(*d.label, "blue");
  // The class id is the position in the class list given to the classifier, so "blue" is 1.
  EXPECT_EQ(d.class_id, 1u);
  EXPECT_EQ(d.x2, 64.0f);
  // The figures come from the validation record the fixture writes: 0.875 is shown as 87.5%,
  // measured on 8 pictures.
  EXPECT_EQ(b.w.events().texts("b", runtime::LogLevel::Info),
            std::vector<std::string>{"Running (features on CPU) \u00b7 2 classes \u00b7 87.5% right on 8 pictures it "
                                     "didn't learn from"});
}

TEST_F(ClassifyBlock, ReportsUnsureBelowTheThreshold) {
  // The same example under both classes: every picture scores 0.5 and 0.5.
  const fs::path model = classifier({{0, {100, 100, 100}}, {1, {100, 100, 100}}}, {"a", "b"});
  // The threshold equals the score on purpose: 0.5 is not below 0.5, so the first picture still
  // gets its class.
  OneBlock b("ai.classify", {{"model", model.string()}, {"device", "cpu"}, {"min_confidence", 0.5}}, {"events", "detections"});
  b.one(part_picture(90, 90, 90, 1));
  // The threshold is raised along with the second picture, and 0.5 is below 0.55, so that one
  // becomes unsure.
  b.one({{"min_confidence", 0.55}}, part_picture(90, 90, 90, 2));
  EXPECT_EQ(run_error(b.w), "");
  const auto events = b.w.collected().all<SharedEvent>("out_events");
  ASSERT_EQ(events.size(), 2u);
  // In a tie the class listed first wins and the other becomes the runner-up. Comparing the dumped
  // text also fixes the order of the fields.
  EXPECT_EQ(events[0]->data.dump(), R"({"class":"a","best":"a","confidence":0.5,"runner_up":"b","part":null})");
  EXPECT_EQ(events[1]->data["class"], "unsure");
  EXPECT_EQ(events[1]->data["best"], "a");
  const auto sets = b.w.collected().all<SharedDetections>("out_detections");
  EXPECT_EQ(*sets[1]->detections[0].label, "unsure");
  // Being unsure changes only the label; the id still points to the best class, here "a" at 0.
  EXPECT_EQ(sets[1]->detections[0].class_id, 0u);
}

TEST_F(ClassifyBlock, RefusesAClassifierOfAnotherBackbone) {
  // Only the vector length is wrong: the rows are cut to 4 values while the info still names the
  // fixture's backbone. That is why the expected message shows the same path twice.
  const fs::path model = classifier({{0, {100, 100, 100}}, {1, {50, 50, 50}}}, {"a", "b"}, 4);
  World w;
  w.feed_node("in").node("b", "ai.classify", {{"model", model.string()}, {"device", "cpu"}});
  w.edge("in", "frames", "b", "frames");
  // No picture is fed, so the refusal has to come from loading the model and not from classifying.
  w.start();
  EXPECT_NE(run_error(w).find("backbone " + backbone.string() +
                              ": the classifier was trained with a different backbone than " + backbone.string() +
                              "; train it again"),
            std::string::npos);
}

TEST(ClassifyNetworkBlock, ReadsModelJsonLikeTheClassifierLoader) {
  zorq::test::TempDir dir;
  // Lacks the opening brace, so each case can put its own first fields in front, or leave out
  // `family`.
  const std::string body = R"("kind": "network", "variant": "t", "resolution": 8, "mean": [0, 0, 0], )"
                           R"("std": [1, 1, 1], "class_names": ["r", "g", "b"]})";
  const std::string good = R"({"family": "classifier", )" + body;
  struct Case {
    const char* name;
    std::string json;
    std::string text;  // the start of the error after the folder or file, empty: it runs
  };
  // Two byte order marks in a row are still accepted, but a second value after the object is not.
  // The byte 0xFF can't occur in UTF-8, and it sits inside an extra `note` text, so the encoding
  // is the only thing wrong there. It is a separate literal because raw strings don't process
  // escapes.
  const std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF\xEF\xBB\xBF" + good, ""},
      {"trailing", good + " {}", "/model.json is damaged: "},
      {"no_family", "{" + body, "/model.json is damaged: missing field `family`"},
      {"not_utf8", std::string(R"({"family": "classifier", "note": ")") + "\xff" + R"(", )" + body,
       "/model.json is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    const fs::path folder = infer::test::model_folder(dir.path(), c.name, "classifier_logits.onnx", c.json);
    // Stays empty when the loader accepts the folder, so the comparisons below use it both as the
    // error text and as the sign of success.
    std::string reader;
    try {
      classifier::load_network_classifier(folder, infer::DeviceChoice::cpu());
    } catch (const std::exception& e) {
      reader = e.what();
    }
    World w;
    w.feed_node("in").node("b", "ai.classify", {{"model", folder.string()}, {"device", "cpu"}});
    w.edge("in", "frames", "b", "frames");
    w.start();
    const std::string block = run_error(w);
    // The block must fail with the loader's exact words behind its node id, or run without an
    // error when the loader does.
    EXPECT_EQ(block, reader.empty() ? "" : "b: " + reader) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(reader, "") << c.name;
      EXPECT_EQ(w.events().texts("b", runtime::LogLevel::Info), std::vector<std::string>{"Running (t on CPU) \u00b7 3 classes"});
    } else {
      // `rfind` with position 0 tests for a prefix. The rest of the message isn't compared, so a
      // case can stop where the details of the damage begin.
      EXPECT_EQ(reader.rfind(folder.string() + c.text, 0), 0u) << c.name << ": " << reader;
    }
    // The editor's folder check reads the file as the block does: a folder the block runs has
    // no problem.
    EXPECT_EQ(models::model_problem_for_block(folder, ai_classify_spec()).has_value(), !c.text.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zorq::nodes::line_test
