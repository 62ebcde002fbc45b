// Embedding classifier folders (reading, writing, refusals) and the nearest-neighbour vote,
// the vote cross-checked with scikit-learn.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "classifiers/classifier.h"
#include "classifiers/embedding_fixtures.h"
#include "core/error.h"

namespace zorq::classifier {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;
using zorq::test::write_file;

// Runs f and returns its message, or a fixed text when nothing was thrown, so a missing refusal
// shows up as a readable mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(no error)";
}

ModelInfo sample_info() {
  ModelInfo info;
  info.family = "classifier";
  info.kind = "embedding-knn";
  info.version = 1;
  info.backbone = "models/anomaly-resnet18";
  info.dims = 2;
  info.classes = {"a", "b"};
  // Dims, classes and counts describe kRows and kLabels below: three rows of two values, two rows
  // in class 0 and one in class 1. Change them together.
  info.counts = {2, 1};
  info.created = "2026-01-02T03:04:05Z";
  info.trained_on = "pics";
  return info;
}

// Three rows of unit length, (1, 0), (0.6, 0.8) and (0, 1), stored one after another.
const std::vector<float> kRows{1, 0, 0.6f, 0.8f, 0, 1};
const std::vector<uint16_t> kLabels{0, 0, 1};

TEST(KnnFolder, WritesAndReadsBack) {
  TempDir dir;
  ModelInfo info = sample_info();
  // The figures agree with each other: the diagonal holds 5 + 4 = 9 of 10 pictures, hence 0.9.
  info.validation = Validation{"every fifth picture held back", 10, 0.9f, {{5, 1}, {0, 4}}};
  write_knn_classifier(dir / "m", info, kRows, kLabels);
  const KnnClassifier c = load_knn_classifier(dir / "m");
  EXPECT_EQ(c.info, info);
  EXPECT_EQ(c.embeddings, kRows);
  EXPECT_EQ(c.labels, kLabels);
  const std::string text = zorq::test::read_file(dir / "m" / "model.json");
  // The keys must appear in this order. "on" is searched with its quotes, because the bare letters
  // also end "validation".
  const std::vector<std::string> order{"family", "kind", "version", "backbone", "dims", "classes", "counts",
                                       "created", "trained_on", "validation", "\"on\"", "pictures", "accuracy",
                                       "confusion"};
  size_t at = 0;
  for (const auto& key : order) {
    // Searching from the previous key's position makes a key that comes too early count as
    // missing.
    const size_t p = text.find(key, at);
    ASSERT_NE(p, std::string::npos) << key << " out of order in " << text;
    at = p;
  }
  // The float 0.9f has to be written as 0.9, not with the digits it gains when widened to double.
  EXPECT_NE(text.find("\"accuracy\": 0.9,"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_classifier_meta(dir / "m").names(), info.classes);
}

// Retraining replaces the classifier's own three files and keeps what else the user keeps there.
TEST(KnnFolder, RetrainingReplacesOnlyTheClassifiersOwnFiles) {
  TempDir dir;
  // The first version holds two rows and the second three, so reading back three labels proves the
  // replacement.
  write_knn_classifier(dir / "m", sample_info(), {kRows.data(), 4}, {kLabels.data(), 2});
  fs::create_directories(dir / "m" / "samples");
  write_file(dir / "m" / "samples" / "a.jpg", "a picture");
  write_file(dir / "m" / "notes.txt", "the user's notes");
  write_knn_classifier(dir / "m", sample_info(), kRows, kLabels);
  EXPECT_EQ(load_knn_classifier(dir / "m").labels, kLabels);
  EXPECT_EQ(zorq::test::read_file(dir / "m" / "notes.txt"), "the user's notes");
  EXPECT_EQ(zorq::test::read_file(dir / "m" / "samples" / "a.jpg"), "a picture");
  // The hidden sibling folder used while writing must be gone afterwards.
  EXPECT_FALSE(fs::exists(dir / ".m.partial"));
}

struct Broken {
  const char* what;
  std::string json;
  std::string embeddings;
  std::string labels;
  std::string error;  // "{F}" the folder, "{J}" its model.json
};

// Damages valid metadata in one place, at the first match. If `replace` does not occur, find
// returns npos and string::replace throws, so a change in the text's spacing fails the test
// instead of silently testing an undamaged file.
std::string json_with(const std::string& replace, const std::string& by) {
  std::string text = model_info_text(sample_info());
  const size_t p = text.find(replace);
  return text.replace(p, replace.size(), by);
}

TEST(KnnFolder, RefusesDamagedFolders) {
  // The files hold raw values without a header: 6 floats make 24 bytes and 3 labels of 16 bits
  // make 6.
  const std::string rows(reinterpret_cast<const char*>(kRows.data()), kRows.size() * 4);
  const std::string labels(reinterpret_cast<const char*>(kLabels.data()), kLabels.size() * 2);
  const std::string good = model_info_text(sample_info());
  // Cases that damage the metadata keep valid binaries where those matter, and the last two keep
  // valid metadata. Cutting 4 bytes leaves 5 floats for 3 rows of 2. The last case replaces the
  // third label by 2, while two classes allow 0 and 1; its string is given a length because it
  // contains a zero byte.
  const std::vector<Broken> cases{
      {"version 2", json_with("\"version\": 1", "\"version\": 2"), rows, labels,
       "{F} was made by a newer ZORQ; update ZORQ to use it"},
      {"version -1", json_with("\"version\": 1", "\"version\": -1"), rows, labels, "{J} is damaged"},
      {"dims 0", json_with("\"dims\": 2", "\"dims\": 0"), "", "", "{J} is damaged: `dims` is 0"},
      {"no validation confusion",
       json_with("\"trained_on\": \"pics\"",
                 "\"trained_on\": \"pics\", \"validation\": {\"on\": \"x\", \"pictures\": 1, \"accuracy\": 1}"),
       rows, labels, "{J} is damaged: missing field `confusion`"},
      {"twice", json_with("\"kind\"", "\"kind\": \"x\", \"kind\""), rows, labels, "{J} is damaged: duplicate field"},
      {"network", json_with("embedding-knn", "network"), rows, labels,
       "{F} is not a classifier this block runs (family `classifier`)"},
      {"short", good, rows.substr(0, rows.size() - 4), labels, "{F} is damaged (embeddings and labels don't match)"},
      {"label out of range", good, rows, labels.substr(0, 4) + std::string("\x02\x00", 2),
       "{F} is damaged (embeddings and labels don't match)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "model.json", c.json);
    write_file(dir / "embeddings.bin", c.embeddings);
    write_file(dir / "labels.bin", c.labels);
    std::string want = c.error;
    // The placeholders are filled in here because the temporary folder is new for each case; 3 is
    // the length of either one.
    for (auto [key, value] : {std::pair{"{F}", dir.path()}, std::pair{"{J}", dir / "model.json"}})
      if (auto p = want.find(key); p != std::string::npos) want.replace(p, 3, display_path(value));
    const std::string got = error_of([&] { load_knn_classifier(dir.path()); });
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
  }
}

TEST(KnnFolder, ReadsTolerantlyWhereItMay) {
  TempDir dir;
  const std::string rows(reinterpret_cast<const char*>(kRows.data()), kRows.size() * 4);
  const std::string labels(reinterpret_cast<const char*>(kLabels.data()), kLabels.size() * 2);
  // Repeated byte-order marks before the JSON and a version below 1 are both accepted.
  write_file(dir / "model.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + json_with("\"version\": 1", "\"version\": 0"));
  // Three extra bytes are less than a float and one extra byte is less than a label, so both
  // remainders are dropped and the counts still match.
  write_file(dir / "embeddings.bin", rows + "xyz");
  write_file(dir / "labels.bin", labels + "q");
  const KnnClassifier c = load_knn_classifier(dir.path());
  EXPECT_EQ(c.embeddings, kRows);
  EXPECT_EQ(c.labels, kLabels);
  EXPECT_FALSE(c.info.validation);

  // Without a `kind` key the message shows an empty kind instead of reporting a missing field.
  write_file(dir / "model.json", "{\"family\": \"classifier\"}");
  EXPECT_EQ(error_of([&] { read_classifier_meta(dir.path()); }),
            display_path(dir.path()) + " is not a classifier this block runs (family `classifier`, kind ``)");
  fs::remove(dir / "model.json");
  EXPECT_EQ(error_of([&] { read_classifier_meta(dir.path()); })
                .rfind(fmt::format("no classifier in {} (missing model.json)", display_path(dir.path())), 0),
            0u);
}

// A classifier that stored 384-value embeddings of the random backbone the studio once shipped
// is refused by the built-in one rather than voting on features of another kind.
TEST(KnnFolder, IsRefusedByTheBuiltinBackboneWhenTrainedOnTheFormerOne) {
  const fs::path builtin = fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18";
  // Three rows of 384 values, matching the three labels. The dims of sample_info must be raised
  // with them, or the stored set would contradict its own metadata. The recorded backbone still
  // ends in the same folder name as the built-in one.
  KnnClassifier former{sample_info(), std::vector<float>(3 * 384, 0.05f), kLabels};
  former.info.dims = 384;
  EXPECT_EQ(error_of([&] { check_classifier_backbone(std::move(former), builtin, infer::DeviceChoice::cpu()); }),
            "the classifier was trained with a different backbone than " + builtin.string() + "; train it again");
}

TEST(KnnVote, FollowsTheWeightedSevenNearest) {
  struct Case {
    const char* what;
    std::vector<float> stored;  // dims 2
    std::vector<uint16_t> labels;
    size_t classes;
    std::vector<float> want;
  };
  // A voter's weight is exp(20 * (similarity - best)), so 0.1 below the best weighs exp(-2), about
  // 0.135.
  const float e2 = std::exp(-2.0f);
  const float c1 = std::cos(0.1f), s1 = std::sin(0.1f);
  // The query is (1, 0); a row at angle a has similarity cos a.
  const float a = std::acos(0.9f);
  // Scores are weights divided by their sum, so two equal rows give 0.5 each and a single row
  // gives its class 1 even at similarity 0. With no rows they stay 0 rather than becoming 0 / 0.
  // In the last case three rows of class 1 lie just behind seven exact matches; if they voted as
  // well, class 1 would get about 0.28.
  const std::vector<Case> cases{
      {"no rows", {}, {}, 3, {0, 0, 0}},
      {"one row", {0, 1}, {2}, 4, {0, 0, 1, 0}},
      {"tie at the top", {1, 0, 1, 0}, {0, 1}, 2, {0.5f, 0.5f}},
      {"0.1 below the best", {1, 0, std::cos(a), std::sin(a)}, {0, 1}, 2, {1 / (1 + e2), e2 / (1 + e2)}},
      {"only seven vote",
       {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, c1, s1, c1, s1, c1, s1},
       {0, 0, 0, 0, 0, 0, 0, 1, 1, 1},
       2,
       {1, 0}},
  };
  const std::vector<float> q{1, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = knn_class_scores(q, c.stored, c.labels, c.classes, 2);
    ASSERT_EQ(got.size(), c.want.size());
    // The tolerance covers the rounding in acos, cos and exp.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6f) << i;
  }
}

TEST(KnnVote, EqualsScikitLearn) {
  TempDir dir;
  const uint64_t dims = 12;
  const size_t classes = 4, rows = 300, queries = 60;
  // The engine's sequence is fixed by the C++ standard but the normal distribution's is not, so
  // the data may differ between standard libraries. That does no harm, as both sides score the
  // same dumped values.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 1);
  std::vector<std::vector<float>> centres(classes, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& v : c) v = g(rng);
  // Draws a noisy point around centre c and scales it to length 1, so that the vote's dot product
  // is the cosine similarity. The squared length is summed in full before any value is divided.
  auto unit_near = [&](size_t c) {
    std::vector<float> v(dims);
    float n = 0;
    for (size_t k = 0; k < dims; ++k) {
      v[k] = centres[c][k] + 0.9f * g(rng);
      n += v[k] * v[k];
    }
    for (float& x : v) x /= std::sqrt(n);
    return v;
  };
  std::vector<float> stored, qs, ours;
  std::vector<uint16_t> labels;
  for (size_t i = 0; i < rows; ++i) {
    // Classes take turns, giving 75 stored rows and 15 queries for each of the four.
    const auto v = unit_near(i % classes);
    stored.insert(stored.end(), v.begin(), v.end());
    labels.push_back(uint16_t(i % classes));
  }
  for (size_t i = 0; i < queries; ++i) {
    const auto v = unit_near(i % classes);
    qs.insert(qs.end(), v.begin(), v.end());
    const auto s = knn_class_scores(v, stored, labels, classes, dims);
    ours.insert(ours.end(), s.begin(), s.end());
  }
  // The dumps are flat arrays, so the script needs dims and classes from meta.json to restore the
  // rows: `stored` has 300 * 12 values and `ours` has 60 * 4. File names and element types must
  // stay in step with the script.
  test::dump<float>(dir / "stored.f32", stored);
  test::dump<uint16_t>(dir / "labels.u16", labels);
  test::dump<float>(dir / "queries.f32", qs);
  test::dump<float>(dir / "ours.f32", ours);
  write_file(dir / "meta.json", fmt::format("{{\"dims\": {}, \"classes\": {}}}", dims, classes));
  const Json r = test::oracle("knn", dir.path());
  // The largest difference over the scores decides, so a single wrong vote cannot hide in an
  // average.
  EXPECT_LT(r["max_diff"].get<double>(), 1e-5) << r.dump();
}

}  // namespace
}  // namespace zorq::classifier
