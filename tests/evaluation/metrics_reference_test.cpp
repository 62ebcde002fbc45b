// The metrics agree with an independent numpy reference of the COCO rules (run in the studio's
// mode: no cap per picture, crowd boxes as ordinary truth, single precision) on seeded random
// pictures with jitter, duplicates, false boxes, misses and tied scores.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/json.h"
#include "evaluation/detection_eval.h"
#include "support/test_util.h"

namespace zorq::evaluation {
namespace {

// One random scene in two forms: doc goes to the Python reference, pictures and classes to
// evaluate_detections. Whatever is added to one must be added to the other, or the comparison
// loses its meaning.
struct Fixture {
  Json doc;  // {"mode", "truth", "results"}
  std::vector<EvalPicture> pictures;
  std::vector<std::string> classes;
};

// The same seed gives the same fixture on one standard library; the distributions may differ on
// another. Draws come from a single generator, so adding or moving one changes everything drawn
// after it.
Fixture make_fixture(uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto half = [](double v) { return std::round(v * 2) / 2; };  // exact in JSON and in float
  Fixture f;
  const int n_classes = pick(1, 5);
  const int n_pictures = pick(1, 40);
  Json categories = Json::array(), images = Json::array(), annotations = Json::array(), results = Json::array();
  for (int c = 0; c < n_classes; ++c) {
    f.classes.push_back("c" + std::to_string(c));
    // Ids in the document start at 1 while class indices start at 0, hence the + 1 wherever a
    // category or picture is written.
    categories.push_back({{"id", c + 1}, {"name", f.classes.back()}});
  }
  int ann_id = 1;
  for (int p = 0; p < n_pictures; ++p) {
    const int w = pick(64, 800), h = pick(64, 800);
    images.push_back({{"id", p + 1}, {"file_name", "p" + std::to_string(p) + ".jpg"}, {"width", w}, {"height", h}});
    EvalPicture pic;
    pic.name = "p" + std::to_string(p);
    pic.width = static_cast<uint32_t>(w);
    pic.height = static_cast<uint32_t>(h);
    // The far corner is added up in pixels, in float, and divided afterwards. Another order could
    // round differently, and the results are compared exactly.
    auto rect_of = [&](const std::array<double, 4>& b) {
      const float fw = static_cast<float>(w), fh = static_cast<float>(h);
      const float x = static_cast<float>(b[0]), y = static_cast<float>(b[1]);
      return Rect{x / fw, y / fh, (x + static_cast<float>(b[2])) / fw, (y + static_cast<float>(b[3])) / fh};
    };
    auto add_det = [&](int cls, const std::array<double, 4>& b) {
      // Scores on a 1/32 grid so that ties are common.
      const double score = std::floor(uni(0, 32)) / 32;
      results.push_back({{"image_id", p + 1}, {"category_id", cls + 1}, {"bbox", {b[0], b[1], b[2], b[3]}},
                         {"score", score}});
      pic.predictions.push_back({f.classes[static_cast<size_t>(cls)], static_cast<float>(score), rect_of(b)});
    };
    const int n_truth = pick(0, 6);
    std::vector<std::pair<int, std::array<double, 4>>> truth;
    for (int k = 0; k < n_truth; ++k) {
      // Sides run from 4 pixels to half the picture, and the position leaves room for the whole
      // box. w - bw is a multiple of one half itself, so rounding can't push the box over the
      // edge.
      const double bw = half(uni(4, w * 0.5)), bh = half(uni(4, h * 0.5));
      const std::array<double, 4> b{half(uni(0, w - bw)), half(uni(0, h - bh)), bw, bh};
      const int cls = pick(0, n_classes - 1);
      truth.push_back({cls, b});
      // About one box in ten is marked as crowd, in the document only: the EvalPicture gets it as
      // an ordinary box.
      annotations.push_back({{"id", ann_id++}, {"image_id", p + 1}, {"category_id", cls + 1},
                             {"bbox", {b[0], b[1], b[2], b[3]}}, {"iscrowd", pick(0, 9) == 0 ? 1 : 0},
                             {"area", bw * bh}});
      pic.boxes.push_back({f.classes[static_cast<size_t>(cls)], rect_of(b)});
    }
    for (const auto& [cls, b] : truth) {
      // The second draw happens only if the first wasn't a miss: 20% no copy, 0.8 * 0.2 = 16% two,
      // 64% one.
      const int copies = pick(0, 9) < 2 ? 0 : pick(0, 9) < 2 ? 2 : 1;  // misses and duplicates
      for (int i = 0; i < copies; ++i) {
        // Jitter is 0, 8, 16 or 24% of the box. 0 gives exact copies, while 24% both ways alone
        // cuts the IoU to 0.58 / 1.42 = 0.41, so detections land on both sides of the 0.5
        // threshold.
        const double j = pick(0, 3) * 0.08;
        const std::array<double, 4> d{half(b[0] + uni(-j, j) * b[2]), half(b[1] + uni(-j, j) * b[3]),
                                      half(b[2] * (1 + uni(-j, j))), half(b[3] * (1 + uni(-j, j)))};
        // One copy in ten gets a class drawn at random, which may be the right one again.
        add_det(pick(0, 9) == 0 ? pick(0, n_classes - 1) : cls, d);
      }
    }
    for (int i = pick(0, 3); i > 0; --i) {  // false boxes
      const double bw = half(uni(4, w * 0.4)), bh = half(uni(4, h * 0.4));
      add_det(pick(0, n_classes - 1), {half(uni(0, w - bw)), half(uni(0, h - bh)), bw, bh});
    }
    f.pictures.push_back(std::move(pic));
  }
  f.doc = {{"mode", "studio"},
           {"truth", {{"images", images}, {"annotations", annotations}, {"categories", categories}}},
           {"results", results}};
  return f;
}

TEST(MetricsReference, SeededFixturesAgreeWithNumpyReference) {
  std::vector<Fixture> fixtures;
  Json docs = Json::array();
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    fixtures.push_back(make_fixture(seed));
    // All fixtures go to the script in one run. Results are paired with fixtures by position, so
    // the order must hold, and the size check below guards it.
    docs.push_back(fixtures.back().doc);
  }
  test::TempDir dir;
  test::write_file(dir / "fixtures.json", docs.dump());
  std::string out;
  const std::string script = std::string(ZORQ_SOURCE_DIR) + "/tests/evaluation/coco_reference.py";
  ASSERT_EQ(test::run_program({test::system_python(), script, (dir / "fixtures.json").string()}, &out), 0) << out;
  const Json expected = Json::parse(out);
  ASSERT_EQ(expected.size(), fixtures.size());

  size_t compared = 0;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(i + 1));
    const auto& f = fixtures[i];
    const Report r = evaluate_detections(f.pictures, f.classes, 0.5f, 0.25f, "fixture");
    const Json& e = expected[i];
    for (const auto& name : f.classes) {
      const Json& want = e["classes"][name];
      const ClassResult* row = nullptr;
      for (const auto& c : r.classes)
        if (c.class_name == name) row = &c;
      // Null marks a class without truth boxes. The report may then have no row, or a row from
      // detections alone with AP unset.
      if (want["ap50"].is_null()) {
        EXPECT_TRUE(row == nullptr || !row->ap50) << name;
        continue;
      }
      ASSERT_NE(row, nullptr) << name;
      ASSERT_TRUE(row->ap50 && row->ap) << name;
      // Equality, not a tolerance: both sides must round to the same float.
      EXPECT_EQ(*row->ap50, want["ap50"].get<float>()) << name;
      EXPECT_EQ(*row->ap, want["ap"].get<float>()) << name;
      ++compared;
    }
    if (e["map50"].is_null()) {
      EXPECT_FALSE(r.map50);
    } else {
      ASSERT_TRUE(r.map50 && r.map);
      EXPECT_EQ(*r.map50, e["map50"].get<float>());
      EXPECT_EQ(*r.map, e["map"].get<float>());
    }
  }
  // Null classes are skipped, so without this the test could pass having compared next to nothing.
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace zorq::evaluation
