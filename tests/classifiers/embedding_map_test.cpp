// The picture map: neighbour verdicts and layout cross-checked with scikit-learn, a planted
// mislabelled picture found among real pictures, and the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "classifiers/embedding_fixtures.h"
#include "classifiers/embedding_map.h"
#include "core/error.h"

namespace zorq::classifier {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;

// Checks the picture map from its parts up to a whole run. neighbour_verdict and tsne_layout get
// hand-made distance matrices, map_from_embeddings gets random rows whose results go to a
// scikit-learn script for comparison, and build_embedding_map reads PNG files through the
// PictureMap fixture. Progress reports are collected as they come, since their number and order
// are part of what is checked. Refusals and stops arrive as exceptions; error_of turns them into
// text, or "(no error)" when nothing is thrown, so that one string comparison covers both
// outcomes.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(no error)";
}

// A class is named only when it has more of the five nearest than the picture's own class, and
// agree is the own class's share of the five. Own 2, A 2, B 1 gives 0.4 and no name; A 2, B 2, own
// 1 gives 0.2 and either A or B.
TEST(MapVerdict, CountsTheFiveNearest) {
  struct Case {
    const char* what;
    std::vector<std::string> neighbours;  // classes of points 1..5, nearest first; point 0 is "own"
    float agree;
    std::vector<std::string> say;  // acceptable answers; empty: none
  };
  const std::vector<Case> cases{
      {"all own", {"own", "own", "own", "own", "own"}, 1.0f, {}},
      {"own ties A", {"own", "A", "own", "A", "B"}, 0.4f, {}},
      {"A and B tie above own", {"A", "B", "own", "A", "B"}, 0.2f, {"A", "B"}},
      {"A wins", {"A", "A", "B", "A", "C"}, 0.0f, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = 7;  // the sixth other point is farther than the five
    std::vector<std::string> names{"own"};
    names.insert(names.end(), c.neighbours.begin(), c.neighbours.end());
    names.push_back("far");
    std::vector<const std::string*> classes;
    // Pointers are taken once names is full, because growing the vector would move the strings.
    for (const auto& s : names) classes.push_back(&s);
    std::vector<float> d(n * n, 9.0f);
    // Only row 0 is filled in, as the verdict is asked for point 0: distances 1 to 5 for the
    // listed neighbours and 6 for "far", which must not count.
    for (size_t j = 1; j < n; ++j) d[j] = float(j);
    const NeighbourVerdict v = neighbour_verdict(d, n, 0, classes);
    EXPECT_FLOAT_EQ(v.agree, c.agree);
    if (c.say.empty()) EXPECT_FALSE(v.neighbours_say);
    else {
      ASSERT_TRUE(v.neighbours_say);
      EXPECT_NE(std::find(c.say.begin(), c.say.end(), *v.neighbours_say), c.say.end()) << *v.neighbours_say;
    }
  }
  // The range is half-open: 0 to 4 without 2 leaves three indices, and 3 to 4 without 3 leaves
  // none.
  EXPECT_EQ(indices_except(0, 4, 2), (std::vector<size_t>{0, 1, 3}));
  EXPECT_TRUE(indices_except(3, 4, 3).empty());
}

TEST(MapLayout, MatchesScikitLearnInQuality) {
  TempDir dir;
  const uint64_t dims = 16;
  const size_t per_class = 60;
  const std::vector<std::string> names{"a", "b", "c"};
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0, 1);
  std::vector<float> rows;
  std::vector<ClassifierPicture> pictures;
  for (size_t c = 0; c < names.size(); ++c) {
    std::vector<float> centre(dims);
    for (float& v : centre) v = 1.5f * g(rng);
    for (size_t i = 0; i < per_class; ++i) {
      std::vector<float> v(dims);
      float len = 0;
      for (size_t k = 0; k < dims; ++k) {
        v[k] = centre[k] + g(rng);
        len += v[k] * v[k];
      }
      // Each row is scaled to unit length and appended, so point i starts at i * dims.
      for (float& x : v) rows.push_back(x / std::sqrt(len));
      pictures.push_back({fmt::format("{}/{}.png", names[c], i), names[c], false});
    }
  }
  std::vector<const ClassifierPicture*> kept;
  for (const auto& p : pictures) kept.push_back(&p);
  std::atomic<bool> stop{false};
  std::vector<uint64_t> layout_done;
  const auto points = map_from_embeddings(
      kept, rows, dims, [&](const MapProgress& p) { layout_done.push_back(p.done); }, stop);
  ASSERT_EQ(points.size(), pictures.size());
  // Reports come at 0, 25, 50 and so on up to 750, which makes 750 / 25 + 1 = 31.
  ASSERT_EQ(layout_done.size(), 31u);
  EXPECT_EQ(layout_done[1], 25u);
  EXPECT_EQ(layout_done.back(), 750u);

  std::vector<float> agree, layout;
  float largest = 0;
  Json classes = Json::array();
  for (const auto& p : points) {
    agree.push_back(p.agree);
    layout.push_back(p.x);
    layout.push_back(p.y);
    largest = std::max({largest, std::fabs(p.x), std::fabs(p.y)});
    classes.push_back(p.class_name);
  }
  // The layout is scaled so that its largest absolute coordinate is exactly 1, hence no tolerance
  // here.
  EXPECT_EQ(largest, 1.0f);
  test::dump<float>(dir / "rows.f32", rows);
  test::dump<float>(dir / "agree.f32", agree);
  test::dump<float>(dir / "layout.f32", layout);
  zorq::test::write_file(dir / "meta.json", Json{{"dims", dims}, {"classes", classes}}.dump());
  const Json r = test::oracle("map", dir.path());
  EXPECT_LT(r["agree_diff"].get<double>(), 1e-6) << r.dump();
  // Equally good t-SNE layouts can differ by a rotation or a mirroring, so quality figures are
  // compared and not coordinates. Ours may be slightly worse: kl up to a tenth plus 0.02 higher,
  // trust up to 0.02 lower.
  EXPECT_LT(r["kl_ours"].get<double>(), r["kl_sklearn"].get<double>() * 1.1 + 0.02) << r.dump();
  EXPECT_GT(r["trust_ours"].get<double>(), r["trust_sklearn"].get<double>() - 0.02) << r.dump();
}

TEST(MapLayout, StopsBetweenIterations) {
  const size_t n = 8;
  std::vector<float> d(n * n, 1.0f);
  std::atomic<bool> stop{false};
  uint64_t last = 0;
  EXPECT_EQ(error_of([&] {
              // Raising stop inside the report at 25 must end the run before the next report, so
              // last stays at 25.
              tsne_layout(d, n, 30.0f, [&](uint64_t done, uint64_t) { last = done; stop = done == 25; }, stop);
            }),
            "stopped");
  EXPECT_EQ(last, 25u);
}

class PictureMap : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir: members are initialised in the order of declaration, and this one writes
  // into that folder.
  fs::path backbone = anomaly::test::backbone_folder(dir.path());
  std::atomic<bool> stop{false};
  std::vector<Json> events;

  std::vector<MapPoint> build(const std::vector<ClassifierPicture>& pictures) {
    return build_embedding_map(pictures, backbone, [&](const MapProgress& p) { events.push_back(p.to_json()); },
                               stop);
  }
};

// With ten pictures each of blue, green and red, index 25 is red's sixth picture. Its nearest
// neighbours are the other reds, so under the name blue it gets agree 0 and the answer red, while
// the correctly filed pictures get no answer.
TEST_F(PictureMap, MarksTheMislabelledPicture) {
  test::write_class_folders(dir / "pics", test::three_classes(), 10);
  std::vector<ClassifierPicture> pictures;
  for (const auto& c : test::three_classes())
    for (int i = 0; i < 10; ++i)
      pictures.push_back({dir / "pics" / c.name / (std::to_string(i) + ".png"), c.name, i == 9});
  pictures[25].class_name = "blue";  // a red picture filed as blue
  const auto points = build(pictures);
  ASSERT_EQ(points.size(), 30u);
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i].path.string());
    EXPECT_EQ(points[i].path, pictures[i].path);
    EXPECT_EQ(points[i].check, pictures[i].check);
    EXPECT_LE(std::fabs(points[i].x), 1.0f);
    EXPECT_LE(std::fabs(points[i].y), 1.0f);
    if (i == 25) {
      EXPECT_EQ(points[i].neighbours_say, std::optional<std::string>("red"));
      EXPECT_EQ(points[i].agree, 0.0f);
    } else {
      EXPECT_FALSE(points[i].neighbours_say) << *points[i].neighbours_say;
    }
  }
  // One loading report, then one per picture with the number done before it (0 to 29, no closing
  // 30), then the 31 layout reports.
  ASSERT_EQ(events.size(), 1u + 30u + 31u);
  EXPECT_EQ(events[0], (Json{{"stage", "loading"}}));
  EXPECT_EQ(events[30], (Json{{"stage", "features"}, {"done", 29}, {"total", 30}}));
  EXPECT_EQ(events[31], (Json{{"stage", "layout"}, {"done", 0}, {"total", 750}}));
  // Compared as text, so the order of the keys and the way floats are written matter too.
  EXPECT_EQ(points[25].to_json().dump(),
            fmt::format("{{\"x\":{},\"y\":{},\"class\":\"blue\",\"check\":false,\"path\":{},\"agree\":0.0,"
                        "\"neighbours_say\":\"red\"}}",
                        json_f32(points[25].x).dump(), json_f32(points[25].y).dump(),
                        Json(points[25].path.string()).dump()));
}

TEST_F(PictureMap, RefusesTooFewPictures) {
  test::write_class_folders(dir / "pics", {test::three_classes()[0]}, 5);
  std::vector<ClassifierPicture> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back({dir / "pics" / "blue" / (std::to_string(i) + ".png"), "blue", false});
  const std::vector<ClassifierPicture> four(pictures.begin(), pictures.begin() + 4);
  EXPECT_EQ(error_of([&] { build(four); }), "a map needs at least 5 pictures");
  // The count is checked before any work starts, so not even the loading stage is reported.
  EXPECT_TRUE(events.empty());
  pictures[2].path = dir / "missing.png";
  // An unreadable picture is skipped and the run goes on to the last one; only then are the four
  // that remain found too few.
  EXPECT_EQ(error_of([&] { build(pictures); }), "fewer than 5 pictures could be read");
  EXPECT_EQ(events.back(), (Json{{"stage", "features"}, {"done", 4}, {"total", 5}}));
  stop = true;
  // The list still holds the unreadable path, so this also shows that a stop is reported ahead of
  // the shortage.
  EXPECT_EQ(error_of([&] { build(pictures); }), "stopped");
}

TEST(MapPoints, WriteOddPathsLossily) {
  MapPoint p;
  p.path = fs::path("pics/\xff\xfe.png");
  p.class_name = "a";
  // Each of the two bytes that are not valid UTF-8 becomes its own replacement character, as JSON
  // text must be valid UTF-8.
  EXPECT_EQ(p.to_json()["path"], "pics/\xEF\xBF\xBD\xEF\xBF\xBD.png");
  EXPECT_FALSE(p.to_json().contains("neighbours_say"));
}

}  // namespace
}  // namespace zorq::classifier
