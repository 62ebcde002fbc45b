// A branch that sends something for only a few pictures of a finite run (a Rate Limit, verdicts
// sent only on fails or on changes, a block that cannot work a picture, a pairing that skips)
// feeds the input a pairing waits on, while the folder feeds its other input in full. The
// pairing must learn that the rest will never come and let its own pictures of those numbers
// go: then no queue of the run holds more than a few pictures, however many are played, and
// every row the sparse branch makes still arrives. Rows: the blocks that pass over pictures;
// columns: the pairings, by the input they wait on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "anomaly/anomaly_fixtures.h"
#include "anomaly/model_folder.h"
#include "core/json.h"
#include "evaluation/results_folder.h"
#include "imaging/preview.h"
#include "infer/infer_fixtures.h"
#include "inspect_line_harness.h"
#include "io/inspection.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

constexpr uint32_t kW = 48, kH = 32;
// Pictures played per run: the run's memory must not follow them.
constexpr int kPictureCounts[] = {60, 240};
// Every this many pictures the square is big enough to be a blob (and a failed part).
constexpr int kFailEvery = 20;
constexpr int kRateLimit = 1000;

// A dark picture with a bright square that moves along; a big one on every kFailEvery-th.
imaging::RgbImage picture(int k) {
  imaging::RgbImage img{std::vector<uint8_t>(size_t(kW) * kH * 3, 40), kW, kH};
  const uint32_t side = k % kFailEvery == 0 ? 12 : 6, x0 = 2 + uint32_t(k % 30), y0 = 4;
  for (uint32_t y = y0; y < y0 + side; ++y)
    for (uint32_t x = x0; x < x0 + side; ++x) std::fill_n(&img.pixels[3 * (size_t(y) * kW + x)], 3, uint8_t(220));
  return img;
}

// What a branch gives: frames, detection sets (tracked), or events.
enum class Makes { Frames, Detections, Events };
using Out = std::pair<std::string, std::string>;  // block, output port
const Out kFolder{"src", "frames"};

// Adds blocks to a graph one after the other.
class Chain {
 public:
  Chain(World& w, fs::path valid_areas) : w_(w), valid_areas_(std::move(valid_areas)) {}
  World& world() { return w_; }
  // Masks of the pictures' areas to measure, empty but on every kFailEvery-th picture, and of
  // the expert's boundaries of those pictures only.
  const fs::path& valid_areas() const { return valid_areas_; }

  Out then(const Out& from, const std::string& kind, const std::string& in, const std::string& out,
           Json params = Json::object()) {
    const std::string id = fmt::format("n{}", ++count_);
    w_.node(id, kind, std::move(params)).edge(from.first, from.second, id, in);
    return {id, out};
  }
  Out mask(const Out& from) { return then(from, "transform.threshold", "frames", "frames", Json{{"level", 128}}); }
  // Only the big squares are blobs; tracked, so that Line Crossing takes them.
  Out sets(const Out& mask) {
    const Out blobs = then(mask, "measure.blobs", "mask", "detections", Json{{"min_area", 100}});
    return then(blobs, "logic.tracker", "detections", "detections");
  }
  Out verdicts(const Out& sets, const std::string& emit) {
    return then(sets, "logic.pass_fail", "detections", "events", Json{{"emit", emit}});
  }
  Out limited(const Out& from) { return then(from, "logic.throttle", "in", "out", Json{{"every_n", kRateLimit}}); }
  // Frames, sets and verdicts made from the pictures of `frames`.
  Out made(const Out& frames, Makes makes) {
    switch (makes) {
      case Makes::Frames:
        return frames;
      case Makes::Detections:
        return sets(mask(frames));
      case Makes::Events:
        return verdicts(sets(mask(frames)), "every_frame");
    }
    return frames;
  }

 private:
  World& w_;
  fs::path valid_areas_;
  int count_ = 0;
};

// A block that sends nothing for most pictures, at the end of a branch of the kind asked (none:
// it makes no such packets).
struct Sparse {
  std::string name;
  std::function<std::optional<Out>(Chain&, Makes)> branch;
};

// Only events: a verdict block sending some of its verdicts.
Sparse verdicts_only(std::string name, std::string emit) {
  return {std::move(name), [emit](Chain& c, Makes m) -> std::optional<Out> {
            if (m != Makes::Events) return std::nullopt;
            return c.verdicts(c.sets(c.mask(kFolder)), emit);
          }};
}

std::vector<Sparse> sparse_blocks() {
  return {
      {"Rate Limit",
       [](Chain& c, Makes m) -> std::optional<Out> {
         if (m == Makes::Frames) return c.mask(c.limited(kFolder));
         return c.limited(c.made(kFolder, m));
       }},
      verdicts_only("Pass / Fail sending fails only", "fail_only"),
      verdicts_only("Pass / Fail sending changes", "on_change"),
      {"Condition",
       [](Chain& c, Makes m) -> std::optional<Out> {
         if (m != Makes::Events) return std::nullopt;
         // Holds from the first big square on; the cooldown outlasts the run.
         return c.then(c.sets(c.mask(kFolder)), "logic.condition", "detections", "events",
                       Json{{"count", 1}, {"cooldown_seconds", 3600}});
       }},
      // Warns and sends nothing for a picture whose area to measure is empty.
      {"Fourier Cell Density given empty areas",
       [](Chain& c, Makes m) -> std::optional<Out> {
         const Json params{{"valid_folder", c.valid_areas().string()}, {"min_spacing", 4}, {"max_spacing", 12}};
         return c.made(c.then(kFolder, "measure.fourier_density", "frames", "profile", params), m);
       }},
      // Warns and sends nothing for a picture without an expert mask.
      {"Evaluate Segmentation lacking expert masks",
       [](Chain& c, Makes m) -> std::optional<Out> {
         const Json params{{"truth", c.valid_areas().string()}};
         return c.made(c.then(kFolder, "logic.evaluate_segmentation", "mask", "result", params), m);
       }},
      {"Combine Pictures skipping the pictures B lacks",
       [](Chain& c, Makes m) -> std::optional<Out> {
         const Out combined = c.then(kFolder, "transform.combine", "a", "frames");
         const Out b = c.limited(kFolder);
         c.world().edge(b.first, b.second, combined.first, "b");
         return c.made(c.mask(combined), m);
       }},
  };
}

// A finished run of one cell: the pictures played, and what came out of the sparse branch.
struct Ran {
  World& w;
  fs::path project;
  uint64_t pictures = 0;
  uint64_t sparse = 0;    // packets the branch sent
  uint64_t verdicts = 0;  // of them, pass and fail events
};

uint64_t skipped(const RunEvents& events, const std::string& node) {
  uint64_t n = 0;
  for (const auto& e : events.all())
    if (const auto* s = e.as<runtime::RuntimeEvent::Stats>())
      for (const auto& st : s->nodes)
        if (st.node == node) n = st.skipped;
  return n;
}

// A pairing block "block" with the folder on its other input and the sparse branch on the one
// it waits on, and what the run must have delivered.
struct Pairing {
  std::string name;
  Makes waits_on;
  std::function<void(Chain&, const Out& sparse)> wire;
  std::function<void(const Ran&)> check;
  // The error the block ends a run with when no verdict came (its own rule), if any.
  std::string error_without_verdicts = {};
};

void connect(World& w, const Out& from, const std::string& port) { w.edge(from.first, from.second, "block", port); }

// A same-frame pairing: the sparse packets are paired, the other pictures skipped, counted and said.
void each_partner_paired(const Ran& r) {
  EXPECT_EQ(r.w.events().handled("block"), r.sparse);
  EXPECT_EQ(r.w.collected().all<Frame>("out").size(), r.sparse) << "pairs were lost";
  EXPECT_EQ(skipped(r.w.events(), "block"), r.pictures - r.sparse);
  bool said = false;
  for (const std::string& t : r.w.events().texts("block", runtime::LogLevel::Warn))
    said = said || (t.rfind(fmt::format("{} picture", r.pictures - r.sparse), 0) == 0 &&
                    t.find("skipped") != std::string::npos);
  EXPECT_TRUE(said) << "the skipped pictures were not said";
}

Pairing frame_pair(std::string name, std::string kind, std::string a, std::string b, bool a_is_mask = false) {
  return {std::move(name), Makes::Frames,
          [=](Chain& c, const Out& sparse) {
            World& w = c.world();
            w.node("block", kind, Json::object()).collect_node("out").edge("block", "frames", "out", "in");
            connect(w, a_is_mask ? c.mask(kFolder) : kFolder, a);
            connect(w, sparse, b);
          },
          each_partner_paired};
}

// A picture block reading the sets of a second input: it shows every picture.
Pairing detections_of(std::string name, std::string kind) {
  return {std::move(name), Makes::Detections,
          [=](Chain& c, const Out& sparse) {
            c.world().node("block", kind, Json::object());
            connect(c.world(), kFolder, "frames");
            connect(c.world(), sparse, "detections");
          },
          [](const Ran& r) { EXPECT_EQ(r.w.events().handled("block"), r.pictures) << "pictures were lost"; }};
}

std::vector<Pairing> pairings() {
  return {
      frame_pair("ROI Statistics mask", "measure.roi_stats", "frames", "mask"),
      frame_pair("Combine Pictures b", "transform.combine", "a", "b"),
      frame_pair("Contours picture", "measure.contours", "mask", "picture", true),
      detections_of("Preview detections", "out.preview"),
      detections_of("Contact Sheet detections", "out.contact_sheet"),
      {"Inspection Log frames", Makes::Events,
       [](Chain& c, const Out& sparse) {
         c.world().node("block", "out.inspection", Json{{"save_images", "all"}});
         connect(c.world(), sparse, "events");
         connect(c.world(), kFolder, "frames");
       },
       [](const Ran& r) {
         const auto rows = io::read_day_rows(r.project / "inspection", io::local_date(std::chrono::system_clock::now()));
         ASSERT_EQ(rows.size(), r.verdicts) << "rows were lost";
         for (const auto& row : rows) EXPECT_FALSE(row.image.empty()) << "no picture kept for part " << row.part;
       }},
      // Its paths picture comes for every frame: drawn with the set's paths, or alone.
      {"Line Crossing frames", Makes::Detections,
       [](Chain& c, const Out& sparse) {
         c.world().node("block", "logic.line").collect_node("out").edge("block", "paths", "out", "in");
         connect(c.world(), sparse, "detections");
         connect(c.world(), kFolder, "frames");
       },
       [](const Ran& r) {
         EXPECT_EQ(r.w.events().handled("block"), r.sparse);
         EXPECT_EQ(r.w.collected().all<Frame>("out").size(), r.pictures) << "paths pictures were lost";
       }},
      // Reads its pictures as they come, so none waits in a queue; what it keeps of a picture
      // whose verdict never comes is the block's own memory, which this table does not see.
      {"Evaluate Results pictures", Makes::Events,
       [](Chain& c, const Out& sparse) {
         c.world().node("block", "logic.evaluate");
         connect(c.world(), sparse, "events");
         connect(c.world(), kFolder, "frames");
       },
       [](const Ran& r) {
         if (r.verdicts == 0) return;
         const evaluation::Results results = evaluation::read_evaluation_results(r.project / "evaluation");
         ASSERT_EQ(results.rows.size(), r.verdicts) << "rows were lost";
         for (const auto& row : results.rows) EXPECT_TRUE(row.picture) << "no picture kept for part " << row.part;
       },
       "no verdicts"},
  };
}

class BoundedPairings : public ::testing::Test {
 protected:
  // The pictures, and beside them their areas to measure.
  fs::path pictures(int n) {
    const fs::path folder = dir / fmt::format("pictures{}", n);
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      fs::create_directories(valid_areas(n));
      for (int k = 1; k <= n; ++k) {
        media::save_picture(folder / fmt::format("{:03}.png", k), picture(k));
        const bool measured = k % kFailEvery == 0;
        const imaging::RgbImage area{std::vector<uint8_t>(size_t(kW) * kH * 3, measured ? 255 : 0), kW, kH};
        media::save_picture(valid_areas(n) / fmt::format("gt_region{:03}.png", k), area);
        // The expert's boundaries of the same pictures, for Evaluate Segmentation.
        if (measured) media::save_picture(valid_areas(n) / fmt::format("segmentation_{:03}.png", k), area);
      }
    }
    return folder;
  }
  fs::path valid_areas(int n) const { return dir / fmt::format("areas{}", n); }

  // Runs the graph to its end in a project folder of its own: the times its queues grew, or none
  // when the run did not end by itself.
  std::optional<uint64_t> play(World& w, const fs::path& project) {
    fs::create_directories(project);
    runtime::RunOptions opts = runtime::RunOptions::make();
    opts.project = project;
    w.start(opts);
    const bool ended = w.events().wait_stopped();
    const uint64_t growths = w.run().shared()->stall->growths();
    w.stop();
    if (!ended) return std::nullopt;
    return growths;
  }

  zorq::test::TempDir dir;
};

TEST_F(BoundedPairings, ASparseBranchPilesNothingUpAndLosesNoRow) {
  int run = 0;
  for (const Sparse& row : sparse_blocks()) {
    for (const Pairing& column : pairings()) {
      for (const int n : kPictureCounts) {
        SCOPED_TRACE(fmt::format("{} into {}, {} pictures", row.name, column.name, n));
        World w;
        Chain chain(w, valid_areas(n));
        w.node("src", "source.folder", Json{{"folder", pictures(n).string()}});
        const std::optional<Out> sparse = row.branch(chain, column.waits_on);
        if (!sparse) break;  // the block makes no packets of that kind
        w.collect_node("tap").edge(sparse->first, sparse->second, "tap", "in");
        column.wire(chain, *sparse);

        const fs::path project = dir / fmt::format("project{}", ++run);
        const std::optional<uint64_t> growths = play(w, project);
        ASSERT_TRUE(growths) << "the run stalled";

        Ran ran{w, project, uint64_t(n)};
        for (const Packet& p : w.collected().of("tap")) {
          ++ran.sparse;
          const auto* e = std::get_if<SharedEvent>(&p);
          ran.verdicts += e && ((*e)->kind == "pass" || (*e)->kind == "fail");
        }
        EXPECT_LT(ran.sparse, ran.pictures / 4) << "the branch is not sparse: the case shows nothing";
        EXPECT_EQ(w.events().handled("src"), ran.pictures);
        EXPECT_EQ(*growths, 0u) << "pictures piled up while the pairing waited";
        const auto stopped = w.events().stopped();
        if (ran.verdicts == 0 && !column.error_without_verdicts.empty()) {
          ASSERT_TRUE(stopped->error);
          EXPECT_NE(stopped->error->find(column.error_without_verdicts), std::string::npos) << *stopped->error;
        } else {
          EXPECT_FALSE(stopped->error) << *stopped->error;
        }
        column.check(ran);
      }
    }
  }
}

// A model block between a Rate Limit and the pairing: it must pass the Rate Limit's promises on,
// each after what it sent for the pictures before it (Detect sends a batch at once).
struct Between {
  std::string name;
  std::string kind;
  std::function<Json(const fs::path& dir)> params;  // with a model made in `dir`
};

std::vector<Between> model_blocks() {
  return {
      {"Detect", "ai.detect",
       [](const fs::path& dir) {
         const fs::path model = infer::test::model_folder(
             dir, "detect", "detector.onnx",
             infer::test::meta_json("rf-detr", 16, R"(["red", "green", "blue"])", R"(, "batch": "dynamic")"));
         return Json{{"model", model.string()}, {"device", "cpu"}};
       }},
      {"Classify", "ai.classify",
       [](const fs::path& dir) {
         const fs::path model = infer::test::model_folder(
             dir, "classify", "classifier_logits.onnx",
             R"({"family": "classifier", "kind": "network", "variant": "t", "resolution": 8, "mean": [0, 0, 0], )"
             R"("std": [1, 1, 1], "class_names": ["r", "g", "b"]})");
         return Json{{"model", model.string()}, {"device", "cpu"}};
       }},
      {"Anomaly Detection", "ai.anomaly",
       [](const fs::path& dir) {
         const fs::path backbone = anomaly::test::backbone_folder(dir);
         infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
         std::vector<Frame> good;
         for (uint64_t i = 0; i < 4; ++i) good.push_back(anomaly::test::part_picture(40, 40, 40, 100 + i));
         anomaly::save_anomaly_model(
             anomaly::test::train_simple(b, good, anomaly::test::part_picture(40, 40, 40, 200), backbone.string()),
             dir / "anomaly");
         return Json{{"model", (dir / "anomaly").string()}, {"device", "cpu"}};
       }},
      {"Segment", "ai.segment",
       [](const fs::path& dir) {
         const fs::path model = infer::test::model_folder(dir, "segment", "segmenter1.onnx",
                                                          infer::test::meta_json("segmentation", 0, R"(["edge"])"));
         return Json{{"model", model.string()}, {"device", "cpu"}};
       }},
  };
}

TEST_F(BoundedPairings, AModelBlockPassesPromisesOnInOrder) {
  int run = 0;
  for (const Between& between : model_blocks()) {
    const Json params = between.params(dir / between.kind);
    // A long gap piles pictures up at a pairing left waiting; a short one shows a promise that
    // overtakes a picture (its partner is skipped).
    for (const int every : {3, kRateLimit}) {
      for (const int n : kPictureCounts) {
        SCOPED_TRACE(fmt::format("{}, Rate Limit every_n {}, {} pictures", between.name, every, n));
        World w;
        w.node("src", "source.folder", Json{{"folder", pictures(n).string()}})
            .node("limit", "logic.throttle", Json{{"every_n", every}})
            .node("model", between.kind, params)
            .node("block", "measure.roi_stats")
            .collect_node("out")
            .edge("src", "frames", "limit", "in")
            .edge("limit", "out", "model", "frames")
            .edge("model", "frames", "block", "mask")
            .edge("src", "frames", "block", "frames")
            .edge("block", "frames", "out", "in");
        const fs::path project = dir / fmt::format("models{}", ++run);
        const std::optional<uint64_t> growths = play(w, project);
        ASSERT_TRUE(growths) << "the run stalled";
        const auto stopped = w.events().stopped();
        ASSERT_FALSE(stopped->error) << *stopped->error;
        EXPECT_EQ(*growths, 0u) << "pictures piled up while the pairing waited";
        each_partner_paired(Ran{w, project, uint64_t(n), uint64_t((n + every - 1) / every)});
      }
    }
  }
}

}  // namespace
}  // namespace zorq::nodes
