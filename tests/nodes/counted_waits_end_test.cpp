// The blocks that wait with a time-out, read several inputs at once or take one input's
// packets as they pass, each in finite runs where the run's stall watch has a standstill to
// end: beside the block, an Inspection Log gets its verdicts through a Merge (promises cannot
// pass one), so it keeps the good pictures until the watch lets its frames queue grow, which
// the watch can only do once it sees every block of the run wait. The block itself is fed from
// the same folder through branches of different lengths. Every run ends by itself and
// delivers every row, picture and verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "anomaly/anomaly_fixtures.h"
#include "evaluation/report_read.h"
#include "evaluation/results_folder.h"
#include "finite_run.h"
#include "io/modbus_peer.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

// The long branch of each block's diamond, in thresholds.
constexpr int kLonger = 20;
// Parts 1, 1 + kFailEvery, ... carry a blot and fail; between them the log behind the Merge
// hears nothing for longer than its frames queue and the branch before it can hold.
constexpr int kFailEvery = 20;

size_t fails_among(int pictures) { return size_t((pictures + kFailEvery - 1) / kFailEvery); }

size_t files_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// One run: the folder "src", branches from it, and the standstill beside the block.
class Line {
 public:
  using Out = std::pair<std::string, std::string>;

  Line(World& w, const fs::path& pictures) : w_(w) {
    w_.node("src", "source.folder", Json{{"folder", pictures.string()}});
    const Out verdict = verdicts(0, "fail_only");
    w_.node("merge", "logic.merge")
        .node("held_log", "out.inspection", Json{{"folder", "held-log"}, {"save_images", "fail"}})
        .edge(verdict.first, verdict.second, "merge", "a")
        .edge("merge", "out", "held_log", "events")
        .edge("src", "frames", "held_log", "frames");
  }

  // The folder's pictures, `extra` thresholds on.
  Out frames(int extra) {
    Out at{"src", "frames"};
    for (int k = 0; k < extra; ++k) at = threshold(at, 128);
    return at;
  }
  // The blots, white, through `extra` more thresholds that keep the mask as it is.
  Out blots(int extra) {
    Out at = threshold({"src", "frames"}, 60, true);
    for (int k = 0; k < extra; ++k) at = threshold(at, 128);
    return at;
  }
  Out detections(int extra) {
    const Out mask = blots(extra);
    const std::string b = add("measure.blobs", Json{{"min_area", 100}});
    edge(mask, b, "mask");
    return {b, "detections"};
  }
  Out verdicts(int extra, const std::string& emit = "every_frame") {
    const Out d = detections(extra);
    const std::string v = add("logic.pass_fail", Json{{"emit", emit}});
    edge(d, v, "detections");
    return {v, "events"};
  }
  // A block of its own name.
  std::string add(const std::string& kind, Json params = Json::object()) {
    const std::string id = fmt::format("n{}", ++count_);
    w_.node(id, kind, std::move(params));
    return id;
  }
  void edge(const Out& from, const std::string& to, const std::string& port) {
    w_.edge(from.first, from.second, to, port);
  }
  void into(const Out& from, const std::string& port) { edge(from, "block", port); }

 private:
  Out threshold(const Out& from, double level, bool invert = false) {
    const std::string t = add("transform.threshold", Json{{"level", level}, {"invert", invert}});
    edge(from, t, "frames");
    return {t, "frames"};
  }

  World& w_;
  int count_ = 0;
};

// What a finished run is checked against.
struct Ran {
  World& w;
  fs::path project;
  int pictures;
  zorq::test::LibmodbusServer& plc;
};

struct BlockCase {
  std::string name;
  std::string kind;
  std::function<Json(const Ran&)> params;
  std::function<void(Line&)> wire;  // the block's inputs
  std::function<void(const Ran&)> delivered;
  bool trains = false;  // needs the training set-up
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

Json forest_training() {
  const Json settings{{"scales", "1"}, {"samples", 60}, {"trees", 2}, {"depth", 4}};
  return Json{{"recipe", "pixel-forest"}, {"settings", dump_json(settings)}, {"out", "models/forest"}};
}

// A Train Model that learns the blots, its images and targets through branches of different
// lengths.
Line::Out training(Line& l) {
  const std::string t = l.add("ai.train", forest_training());
  l.edge(l.frames(0), t, "images");
  l.edge(l.blots(kLonger), t, "targets");
  return {t, "model"};
}

std::vector<BlockCase> block_cases() {
  const auto fixed = [](Json p) { return [p](const Ran&) { return p; }; };
  const auto handled = [](uint64_t per_picture) {
    return [per_picture](const Ran& r) {
      EXPECT_EQ(r.w.events().handled("block"), per_picture * uint64_t(r.pictures)) << "packets were lost";
    };
  };
  const auto ends = [](const Ran&) {};
  // A row with its picture for every part, judged on compare and on events (only where the
  // part failed, when the events are of fails only).
  const auto evaluated = [](bool fails_only) {
    return [fails_only](const Ran& r) {
      const auto results = evaluation::read_evaluation_results(r.project / "evaluation");
      ASSERT_EQ(results.rows.size(), size_t(r.pictures)) << "rows were lost";
      size_t judged = 0;
      for (const auto& row : results.rows) {
        judged += row.a.has_value();
        EXPECT_TRUE(row.b) << row.part;
        EXPECT_TRUE(row.picture) << "no picture for " << row.part;
      }
      EXPECT_EQ(judged, fails_only ? fails_among(r.pictures) : size_t(r.pictures));
    };
  };
  return {
      {"evaluate_results", "logic.evaluate", fixed({{"bad_names", "*"}}),
       [](Line& l) {
         l.into(l.verdicts(kLonger), "events");
         l.into(l.verdicts(0), "compare");
         l.into(l.frames(0), "frames");
       },
       evaluated(false)},
      // The events promise the good parts early; their pictures stay for the rows the slower
      // compare input makes.
      {"evaluate_results_fails_only", "logic.evaluate", fixed({{"bad_names", "*"}}),
       [](Line& l) {
         l.into(l.verdicts(0, "fail_only"), "events");
         l.into(l.verdicts(kLonger), "compare");
         l.into(l.frames(0), "frames");
       },
       evaluated(true)},
      {"evaluate_detections", "logic.evaluate_detections",
       [](const Ran& r) { return Json{{"labels", (r.project / "labels").string()}}; },
       [](Line& l) {
         l.into(l.detections(kLonger), "detections");
         l.into(l.frames(0), "frames");
       },
       [](const Ran& r) {
         const auto report = evaluation::read_detection_report(r.project / "evaluation-detections");
         EXPECT_EQ(report.pictures, size_t(r.pictures));
         EXPECT_EQ(files_in(r.project / "evaluation-detections" / "pictures"), size_t(r.pictures));
       }},
      {"inspection_log", "out.inspection", fixed({{"save_images", "all"}}),
       [](Line& l) {
         l.into(l.verdicts(kLonger), "events");
         l.into(l.frames(0), "frames");
         l.into(l.detections(0), "detections");
       },
       [](const Ran& r) {
         const auto rows = log_rows(r.project / "inspection");
         ASSERT_EQ(rows.size(), size_t(r.pictures)) << "rows were lost";
         for (const auto& row : rows) EXPECT_FALSE(row.image.empty()) << "no picture for " << row.part;
       }},
      {"plc", "out.plc",
       [](const Ran& r) { return Json{{"host", "127.0.0.1"}, {"port", r.plc.port()}, {"pulse_ms", 0}}; },
       [](Line& l) { l.into(l.verdicts(kLonger), "events"); },
       [](const Ran& r) {
         size_t on = 0;
         for (const auto& write : r.plc.writes()) on += write.value == 0xFF00;
         EXPECT_EQ(on, size_t(r.pictures)) << "verdicts were not written";
       }},
      // A trigger lets the next frame after it through, so what passes depends on timing: the
      // run must end.
      {"part_trigger", "logic.trigger", fixed({{"http_port", 0}}),
       [](Line& l) {
         l.into(l.frames(kLonger), "frames");
         l.into(l.verdicts(0), "trigger");
       },
       ends},
      {"snapshots_on_event", "out.snapshot", fixed({{"mode", "on_event"}}),
       [](Line& l) {
         l.into(l.frames(0), "frames");
         l.into(l.detections(kLonger), "detections");
         l.into(l.verdicts(0), "trigger");
       },
       handled(1)},
      {"dataset_every_picture", "out.dataset", fixed({{"interval", 0}, {"skip_similar", 0}, {"max_images", 0}}),
       [](Line& l) {
         l.into(l.frames(0), "frames");
         l.into(l.detections(kLonger), "detections");
       },
       [](const Ran& r) {
         EXPECT_EQ(files_in(r.project / "datasets" / "my-dataset" / "images"), size_t(r.pictures));
       }},
      {"dataset_on_event", "out.dataset", fixed({{"mode", "on_event"}, {"interval", 0}}),
       [](Line& l) {
         l.into(l.frames(kLonger), "frames");
         l.into(l.detections(0), "detections");
         l.into(l.verdicts(0), "trigger");
       },
       handled(1)},
      {"train", "ai.train", fixed(forest_training()),
       [](Line& l) {
         l.into(l.frames(0), "images");
         l.into(l.blots(kLonger), "targets");
       },
       handled(2), true},
      // The model comes once the training has seen every picture; the pictures wait for it.
      {"trained_model", "ai.pixel_classify", fixed(Json::object()),
       [](Line& l) {
         l.into(l.frames(0), "frames");
         l.into(training(l), "model");
       },
       handled(1), true},
  };
}

class CountedWaits : public ::testing::TestWithParam<BlockCase> {
 protected:
  // `n` pictures and a label for each, in `dir`/`n`.
  fs::path pictures(int n) {
    const fs::path folder = dir / fmt::format("pictures{}", n);
    for (int k = 1; k <= n; ++k)
      anomaly::test::write_png(folder / fmt::format("{:03}.png", k),
                               anomaly::test::part_picture(128, 128, 128, uint64_t(k), k % kFailEvery == 1, 16, 24));
    return folder;
  }

  zorq::test::TempDir dir;
};

TEST_P(CountedWaits, EveryRunEndsAndDeliversEverything) {
  const BlockCase& c = GetParam();
  for (const int n : {24, 200}) {
    SCOPED_TRACE(fmt::format("{} pictures", n));
    const fs::path folder = pictures(n);
    const fs::path project = dir / fmt::format("project{}", n);
    fs::create_directories(project / "labels" / "labels");
    for (int k = 1; k <= n; ++k)
      zorq::test::write_file(project / "labels" / "labels" / fmt::format("{:03}.txt", k), "0 0.375 0.5 0.25 0.25\n");
    runtime::RunOptions options = runtime::RunOptions::make();
    options.project = project;
    if (c.trains) {
      const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
      options.training =
          runtime::TrainingSetup{{tools, "/no/such/uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};
    }
    zorq::test::LibmodbusServer plc;
    World w;
    const Ran ran{w, project, n, plc};
    Line line(w, folder);
    w.node("block", c.kind, c.params(ran));
    c.wire(line);
    ASSERT_TRUE(runs_to_its_end(w, options, "src", uint64_t(n)));
    // The standstill beside the block was ended without losing a reject picture.
    const auto held = log_rows(project / "held-log");
    EXPECT_EQ(held.size(), fails_among(n));
    for (const auto& row : held) EXPECT_FALSE(row.image.empty()) << "no picture for " << row.part;
    c.delivered(ran);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CountedWaits, ::testing::ValuesIn(block_cases()),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorq::nodes
