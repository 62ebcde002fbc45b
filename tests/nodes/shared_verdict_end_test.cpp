// One Pass / Fail feeding both Evaluate Results and Inspection Log, the folder's pictures also
// wired to Inspection Log: the line of a batch check, judged by Anomaly Detection or by a
// threshold and blobs. When the verdicts reach the log through a Merge, which cannot pass on
// Pass / Fail's promises about the parts it sent nothing for, the log keeps every good picture
// until the run's stall watch lets its frames queue grow, and the watch can only do that once
// it sees every block wait, Evaluate Results among them. Every run ends by itself and keeps a
// row for every verdict in both places.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anomaly/anomaly_fixtures.h"
#include "evaluation/results_folder.h"
#include "finite_run.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

// Wires the judging part of the line from "src" to "verdict" (a Pass / Fail).
using Judge = std::function<void(World& w, const fs::path& dir)>;

struct LineCase {
  std::string name;
  Judge judge;
  std::string emit;         // Pass / Fail's setting
  std::string save_images;  // Inspection Log's setting
  int fail_every = 3;       // pictures 1, 1 + fail_every, ... carry a blot
  bool merged = false;      // the verdicts reach Inspection Log through a Merge
  size_t rows(int pictures) const {
    return emit == "fail_only" ? size_t((pictures + fail_every - 1) / fail_every) : size_t(pictures);
  }
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// A plain part, or one with a blot.
Frame part(int k, bool blot) { return anomaly::test::part_picture(128, 128, 128, 500 + uint64_t(k), blot, 16, 24); }

// A model trained the simple way on plain grey parts.
fs::path anomaly_model(const fs::path& dir) {
  const fs::path backbone = anomaly::test::backbone_folder(dir);
  infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
  std::vector<Frame> good;
  for (uint64_t i = 0; i < 4; ++i) good.push_back(anomaly::test::part_picture(128, 128, 128, 100 + i));
  const auto m = anomaly::test::train_simple(b, good, anomaly::test::part_picture(128, 128, 128, 200), backbone.string());
  const fs::path folder = dir / "model";
  anomaly::save_anomaly_model(m, folder);
  return folder;
}

void anomaly_judge(World& w, const fs::path& dir) {
  w.node("anomaly", "ai.anomaly", Json{{"model", anomaly_model(dir).string()}, {"device", "cpu"}})
      .edge("src", "frames", "anomaly", "frames")
      .edge("anomaly", "detections", "verdict", "detections");
}

// The blot is the only dark area big enough to be found.
void threshold_judge(World& w, const fs::path&) {
  w.node("dark", "transform.threshold", Json{{"level", 60}, {"invert", true}})
      .node("blobs", "measure.blobs", Json{{"min_area", 100}})
      .edge("src", "frames", "dark", "frames")
      .edge("dark", "frames", "blobs", "mask")
      .edge("blobs", "detections", "verdict", "detections");
}

std::vector<LineCase> line_cases() {
  return {
      {"anomaly", anomaly_judge, "every_frame", "fail"},
      {"anomaly_fails_only", anomaly_judge, "fail_only", "fail"},
      {"threshold_fails_only", threshold_judge, "fail_only", "fail"},
      {"threshold_all_pictures", threshold_judge, "every_frame", "all"},
      // Promises cannot pass a Merge: the log keeps every good picture until the run's stall
      // watch lets its frames queue grow, which it can only do when it sees every block wait.
      {"anomaly_fails_only_merged", anomaly_judge, "fail_only", "fail", 20, true},
      {"threshold_fails_only_merged", threshold_judge, "fail_only", "fail", 20, true},
  };
}

class SharedVerdict : public ::testing::TestWithParam<LineCase> {};

TEST_P(SharedVerdict, EveryRunEndsWithEveryRow) {
  const LineCase& c = GetParam();
  for (const int pictures : {24, 200}) {
    SCOPED_TRACE(fmt::format("{} pictures", pictures));
    zorq::test::TempDir dir;
    const fs::path folder = dir / "pictures";
    for (int k = 1; k <= pictures; ++k) anomaly::test::write_png(folder / fmt::format("{:03}.png", k), part(k, k % c.fail_every == 1 % c.fail_every));
    runtime::RunOptions options = runtime::RunOptions::make();
    options.project = dir.path();
    World w;
    w.node("src", "source.folder", Json{{"folder", folder.string()}})
        .node("verdict", "logic.pass_fail", Json{{"emit", c.emit}})
        .node("results", "logic.evaluate", Json{{"bad_names", "*"}})
        .node("log", "out.inspection", Json{{"save_images", c.save_images}})
        .edge("verdict", "events", "results", "events")
        .edge("src", "frames", "log", "frames");
    if (c.merged) {
      w.node("merge", "logic.merge").edge("verdict", "events", "merge", "a").edge("merge", "out", "log", "events");
    } else {
      w.edge("verdict", "events", "log", "events");
    }
    c.judge(w, dir.path());
    ASSERT_TRUE(runs_to_its_end(w, options, "src", uint64_t(pictures)));

    const auto rows = log_rows(dir / "inspection");
    EXPECT_EQ(rows.size(), c.rows(pictures)) << "inspection rows were lost";
    size_t pictures_kept = 0, pictures_wanted = 0;
    for (const auto& row : rows) {
      pictures_wanted += c.save_images == "all" || row.verdict == "fail";
      pictures_kept += !row.image.empty();
    }
    EXPECT_EQ(pictures_kept, pictures_wanted) << "pictures of parts were lost";
    EXPECT_EQ(evaluation::read_evaluation_results(dir / "evaluation").rows.size(), c.rows(pictures))
        << "evaluation rows were lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, SharedVerdict, ::testing::ValuesIn(line_cases()),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorq::nodes
