// Every kind with two or more inputs, fed from one finite folder through branches of
// different lengths into each of its inputs (the optional ones too), must let the run end by
// itself, whatever its settings say about which inputs it reads, and lose nothing on the way:
// a finite run delivers every pair, row and saved picture. A block that leaves one input
// unread while it waits on another holds the shared folder up for good otherwise; a long
// branch on one input must not make the other input's pictures give way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "imaging/preview.h"
#include "inspect_line_harness.h"
#include "io/inspection.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

// More pictures than the short way can hold while the long branch fills, so a block that lets
// pictures give way loses some.
constexpr int kPictures = 120;
// Thresholds added to one input's branch, the others staying their shortest.
constexpr int kBranchLengths[] = {0, 1, 14, 30, 60};
constexpr uint32_t kW = 48, kH = 32;

// A dark picture with a bright square that moves, big on every `big_every`th picture.
imaging::RgbImage picture(int k, int big_every = 3) {
  imaging::RgbImage img{std::vector<uint8_t>(size_t(kW) * kH * 3), kW, kH};
  const uint32_t side = k % big_every == 0 ? 12 : 6, sx = uint32_t(2 + 3 * k % 30), sy = uint32_t(2 + 5 * k % 18);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool in = x >= sx && x < sx + side && y >= sy && y < sy + side;
      const auto texture = uint8_t((x * 7 + y * 13) % 17);
      uint8_t* px = &img.pixels[3 * (size_t(y) * kW + x)];
      px[0] = uint8_t((in ? 220 : 40) + texture);
      px[1] = uint8_t((in ? 210 : 50) + texture);
      px[2] = uint8_t((in ? 200 : 60) + texture);
    }
  return img;
}

// What a finished run must have delivered: checked against the pictures played.
using Delivered = std::function<void(World& w, const fs::path& project, const Json& params)>;

// Every picture came through the block: it handled `per_picture` packets for each.
Delivered handled_each(uint64_t per_picture = 1) {
  return [per_picture](World& w, const fs::path&, const Json&) {
    EXPECT_EQ(w.events().handled("block"), per_picture * kPictures) << "packets were lost on the way";
  };
}

// A row for every part, and a picture for every one the save mode keeps.
void every_row_and_picture(World& w, const fs::path& project, const Json& params) {
  EXPECT_EQ(w.events().handled("block"), uint64_t(kPictures));
  const auto rows = io::read_day_rows(project / "inspection", io::local_date(std::chrono::system_clock::now()));
  ASSERT_EQ(rows.size(), size_t(kPictures)) << "rows were lost";
  const std::string mode = params.value("save_images", "fail");
  size_t wanted = 0, kept = 0;
  for (const auto& row : rows) {
    const bool want = mode == "all" || (mode == "fail" && row.verdict == "fail");
    wanted += want;
    if (row.image.empty()) continue;
    ++kept;
    EXPECT_TRUE(fs::is_regular_file(project / "inspection" / row.image)) << row.image;
  }
  EXPECT_EQ(kept, wanted) << "pictures of parts were lost";
  for (const std::string& t : w.events().texts("block", runtime::LogLevel::Warn))
    EXPECT_EQ(t.find("no picture found"), std::string::npos) << t;
}

// How one kind is run: the settings of each run (over `base`, when given), what it must have
// delivered, whether its runs are slow (fewer branch lengths), or why it cannot run here.
struct KindCase {
  KindCase(std::string kind_id, Json base_params = Json::object(), std::vector<Json> runs = {Json::object()},
           Delivered delivered_check = {}, std::string why_not = {}, bool slow_runs = false)
      : kind(std::move(kind_id)),
        base(std::move(base_params)),
        settings(std::move(runs)),
        delivered(std::move(delivered_check)),
        cannot_run(std::move(why_not)),
        slow(slow_runs) {}
  std::string kind;
  Json base;
  std::vector<Json> settings;
  Delivered delivered;
  std::string cannot_run;
  bool slow = false;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind; }

Json forest_training() {
  const Json settings{{"scales", "1"}, {"samples", 60}, {"trees", 2}, {"depth", 4}};
  return Json{{"recipe", "pixel-forest"}, {"settings", dump_json(settings)}, {"out", "models/forest"}};
}

// The settings that decide whether an input is read, kind by kind. Outputs write to their
// default places, inside the test's project folder.
std::vector<KindCase> kind_cases() {
  const std::vector<Json> pairings{{{"pairing", "same frame"}}, {{"pairing", "latest"}}};
  const Json one = Json::object();
  return {
      {"out.inspection", {},
       {{{"save_images", "fail"}}, {{"save_images", "none"}}, {{"save_images", "all"}},
        {{"save_images", "fail"}, {"draw", false}}},
       every_row_and_picture},
      {"transform.combine", {}, pairings, handled_each()},
      {"transform.mask_logic", {}, pairings, handled_each()},
      {"measure.contours", {}, pairings, handled_each()},
      {"measure.roi_stats", {}, pairings, handled_each()},
      {"logic.merge", {}, {one}, handled_each(2)},
      {"logic.line", {}, {one}, handled_each()},
      {"logic.trigger"},
      {"logic.evaluate"},
      {"logic.evaluate_detections", {}, {}, {}, "needs a labelled dataset to compare with"},
      {"out.preview", {}, {one}, handled_each()},
      {"out.record", {}, {one}, handled_each()},
      {"out.contact_sheet", {}, {one}, handled_each()},
      {"out.snapshot", {}, {{{"mode", "every_seconds"}}, {{"mode", "on_event"}}}},
      {"out.dataset", {},
       {{{"mode", "every_seconds"}}, {{"mode", "on_event"}}, {{"mode", "uncertain"}}}},
      {"ai.train", forest_training(), {one}, {}, {}, true},
      {"ai.pixel_classify", {}, {one}, {}, {}, true},
      // Waits on its model input like the Pixel Classifier above, but only a Python training
      // recipe makes a model it can load.
      {"ai.segment", {}, {}, {}, "needs a segmentation model from a Python training recipe"},
  };
}

// One graph: the folder, a branch into every input of the block under test, each the shortest
// way to make its kind of packet but input `longer`'s, which is `extra` thresholds longer.
class Wiring {
 public:
  Wiring(World& w, const fs::path& pictures, const runtime::NodeKind& kind, Json params, size_t longer, int extra)
      : w_(w) {
    w_.node("src", "source.folder", Json{{"folder", pictures.string()}});
    w_.node("block", kind.spec.kind, std::move(params));
    const size_t n = kind.spec.inputs.size();
    for (size_t i = 0; i < n; ++i) {
      const PortSpec& port = kind.spec.inputs[i];
      // A valid area is the whole picture (a threshold below black): masks have both sides in it.
      const bool valid = port.name == "valid";
      const auto [from, from_port] = branch(port.kind, (i == longer ? extra : 0) + (valid ? 1 : 0), valid ? -1 : 128);
      w_.edge(from, from_port, "block", port.name);
    }
  }

 private:
  using Out = std::pair<std::string, std::string>;

  std::string fresh(const std::string& kind, Json params = Json::object()) {
    const std::string id = fmt::format("n{}", ++count_);
    w_.node(id, kind, std::move(params));
    return id;
  }
  Out frames(int extra, double level = 128) {
    Out at{"src", "frames"};
    for (int k = 0; k < extra; ++k) {
      const std::string t = fresh("transform.threshold", Json{{"level", level}});
      w_.edge(at.first, at.second, t, "frames");
      at = {t, "frames"};
    }
    return at;
  }
  Out detections(int extra) {
    const Out mask = frames(extra + 1);
    const std::string b = fresh("measure.blobs", Json{{"min_area", 50}});
    w_.edge(mask.first, mask.second, b, "mask");
    // Tracked, so that blocks following objects take them too.
    const std::string t = fresh("logic.tracker");
    w_.edge(b, "detections", t, "detections");
    return {t, "detections"};
  }
  Out branch(PortKind kind, int extra, double level) {
    switch (kind) {
      case PortKind::Detections:
        return detections(extra);
      case PortKind::Event: {
        const Out d = detections(extra);
        const std::string v = fresh("logic.pass_fail");
        w_.edge(d.first, d.second, v, "detections");
        return {v, "events"};
      }
      case PortKind::Model: {
        const Out images = frames(extra), targets = frames(extra + 1);
        const std::string t = fresh("ai.train", forest_training());
        w_.edge(images.first, images.second, t, "images").edge(targets.first, targets.second, t, "targets");
        return {t, "model"};
      }
      default:
        return frames(extra, level);
    }
  }

  World& w_;
  int count_ = 0;
};

class ManyInputs : public ::testing::TestWithParam<KindCase> {
 protected:
  ManyInputs() {
    fs::create_directories(pictures());
    for (int k = 1; k <= kPictures; ++k) {
      media::save_picture(pictures() / fmt::format("{:02}.png", k), picture(k));
    }
    const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
    options.training =
        runtime::TrainingSetup{{tools, "/no/such/uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};
  }
  fs::path pictures() const { return dir / "pictures"; }

  zorq::test::TempDir dir;
  runtime::RunOptions options = runtime::RunOptions::make();
};

TEST(ManyInputsTable, ListsEveryKindWithTwoOrMoreInputs) {
  const auto cases = kind_cases();
  std::set<std::string> listed;
  for (const auto& c : cases) listed.insert(c.kind);
  for (const auto& [id, kind] : node_library()) {
    if (kind.spec.inputs.size() < 2) continue;
    std::string ports;
    for (const auto& p : kind.spec.inputs) ports += fmt::format(" {}:{}{}", p.name, port_kind_word(p.kind), p.is_required ? "!" : "");
    EXPECT_TRUE(listed.count(id)) << id << ports;
  }
}

TEST_P(ManyInputs, EndsWithTheFolderAndLosesNothing) {
  const KindCase& c = GetParam();
  const runtime::NodeLibrary library = node_library();
  const runtime::NodeKind* kind = library.get(c.kind);
  ASSERT_NE(kind, nullptr) << c.kind;
  if (!c.cannot_run.empty()) GTEST_SKIP() << c.cannot_run;
  std::vector<int> lengths(std::begin(kBranchLengths), std::end(kBranchLengths));
  if (c.slow) lengths = {0, 30};
  int run = 0;
  for (const Json& setting : c.settings) {
    for (const int extra : lengths) {
      // Every input in turn has the long branch (once when none is longer).
      for (size_t longer = 0; longer < (extra == 0 ? 1 : kind->spec.inputs.size()); ++longer) {
        Json params = Json::object();
        if (c.base.is_object()) params.update(c.base);
        params.update(setting);
        const fs::path project = dir / fmt::format("project{}", ++run);
        fs::create_directories(project);
        runtime::RunOptions opts = options;
        opts.project = project;
        SCOPED_TRACE(fmt::format("{}, {} thresholds more on {}", params.dump(), extra, kind->spec.inputs[longer].name));
        World w;
        Wiring(w, pictures(), *kind, params, longer, extra);
        w.start(opts);
        const bool ended = w.events().wait_stopped();
        w.stop();
        ASSERT_TRUE(ended) << "the run stalled";
        const auto stopped = w.events().stopped();
        EXPECT_FALSE(stopped->error) << *stopped->error;
        EXPECT_EQ(w.events().handled("src"), uint64_t(kPictures));
        if (c.delivered) c.delivered(w, project, params);
      }
    }
  }
}

// Inspection Log on one Pass / Fail, with the folder's frames wired to it as its help asks.
// A verdict branch that is silent for long stretches (only rejects are sent, one part in 20)
// leaves the block waiting on its events while the folder fills its frames input; a good
// batch gives it verdicts for which it never asks for a picture. Either way the verdicts (sent
// or passed over) let the pictures it will not save go: no queue grows, and no row or reject
// picture is lost.
TEST_F(ManyInputs, AnInspectionLineHoldsOnlyThePicturesItWillSave) {
  struct Case {
    std::string name;
    int big_every;  // the pictures with a big square fail
    int extra;      // thresholds before the blobs
    std::string emit, save;
  };
  const Case cases[] = {
      {"rejects only", 20, 0, "fail_only", "fail"},
      {"rejects only, a long branch", 20, 30, "fail_only", "fail"},
      {"a good batch saving rejects", 1000, 0, "every_frame", "fail"},
      {"a good batch saving nothing", 1000, 0, "every_frame", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / fmt::format("every-{}", c.big_every);
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      for (int k = 1; k <= kPictures; ++k)
        media::save_picture(folder / fmt::format("{:03}.png", k), picture(k, c.big_every));
    }
    const fs::path project = dir / fmt::format("line-{}-{}-{}-{}", c.big_every, c.extra, c.emit, c.save);
    fs::create_directories(project);
    runtime::RunOptions opts = options;
    opts.project = project;
    World w;
    w.node("src", "source.folder", Json{{"folder", folder.string()}});
    std::string at = "src";
    for (int k = 0; k <= c.extra; ++k) {
      const std::string t = fmt::format("t{}", k);
      w.node(t, "transform.threshold", Json{{"level", 128}}).edge(at, "frames", t, "frames");
      at = t;
    }
    // Only the big squares are found, and only they fail.
    w.node("blobs", "measure.blobs", Json{{"min_area", 100}}).edge(at, "frames", "blobs", "mask");
    w.node("verdict", "logic.pass_fail", Json{{"emit", c.emit}}).edge("blobs", "detections", "verdict", "detections");
    w.node("block", "out.inspection", Json{{"save_images", c.save}})
        .edge("verdict", "events", "block", "events")
        .edge("src", "frames", "block", "frames");
    w.start(opts);
    const bool ended = w.events().wait_stopped();
    const uint64_t growths = w.run().shared()->stall->growths();
    w.stop();
    ASSERT_TRUE(ended) << "the run stalled";
    EXPECT_FALSE(w.events().stopped()->error);
    EXPECT_EQ(growths, 0u) << "the pictures piled up at Inspection Log";
    const auto rows = io::read_day_rows(project / "inspection", io::local_date(std::chrono::system_clock::now()));
    const bool rejects_only = c.emit == "fail_only";
    EXPECT_EQ(rows.size(), size_t(rejects_only ? kPictures / c.big_every : kPictures));
    for (const auto& row : rows) {
      EXPECT_EQ(row.verdict, rejects_only ? "fail" : "pass");
      if (rejects_only) {
        EXPECT_FALSE(row.image.empty()) << "no picture kept for part " << row.part;
      }
    }
  }
}

// Two verdict blocks into one events input: the quick one sends only fails and passes the rest
// over, the slow one (behind a long branch) judges every picture. The quick one's promise says
// nothing of the slow one's verdicts, so Inspection Log keeps each picture until both have
// spoken, and every reject of the slow one has its picture.
TEST_F(ManyInputs, OneVerdictBlocksPromiseKeepsNoPictureFromAnother) {
  const fs::path folder = dir / "two-judges";
  fs::create_directories(folder);
  for (int k = 1; k <= kPictures; ++k) media::save_picture(folder / fmt::format("{:03}.png", k), picture(k, 20));
  const fs::path project = dir / "two-judges-project";
  fs::create_directories(project);
  runtime::RunOptions opts = options;
  opts.project = project;
  World w;
  w.node("src", "source.folder", Json{{"folder", folder.string()}})
      .node("quick_mask", "transform.threshold", Json{{"level", 128}})
      .edge("src", "frames", "quick_mask", "frames")
      .node("quick_blobs", "measure.blobs", Json{{"min_area", 100000}})  // finds nothing: never fails
      .edge("quick_mask", "frames", "quick_blobs", "mask")
      .node("quick", "logic.pass_fail", Json{{"emit", "fail_only"}})
      .edge("quick_blobs", "detections", "quick", "detections");
  std::string at = "src";
  for (int k = 0; k < 30; ++k) {
    const std::string t = fmt::format("t{}", k);
    w.node(t, "transform.threshold", Json{{"level", 128}}).edge(at, "frames", t, "frames");
    at = t;
  }
  w.node("slow_blobs", "measure.blobs", Json{{"min_area", 100}})
      .edge(at, "frames", "slow_blobs", "mask")
      .node("slow", "logic.pass_fail", Json{{"emit", "fail_only"}})
      .edge("slow_blobs", "detections", "slow", "detections")
      .node("block", "out.inspection", Json{{"save_images", "fail"}})
      .edge("quick", "events", "block", "events")
      .edge("slow", "events", "block", "events")
      .edge("src", "frames", "block", "frames");
  w.start(opts);
  ASSERT_TRUE(w.events().wait_stopped()) << "the run stalled";
  w.stop();
  EXPECT_FALSE(w.events().stopped()->error);
  const auto rows = io::read_day_rows(project / "inspection", io::local_date(std::chrono::system_clock::now()));
  EXPECT_EQ(rows.size(), size_t(kPictures / 20));
  for (const auto& row : rows) EXPECT_FALSE(row.image.empty()) << "no picture kept for part " << row.part;
}

// A sparse branch through a block that cannot vouch for what it passes over (Merge forwards no
// promises) truly needs the folder's pictures queued. Past the run's budget the run ends with an
// error that says where they piled up, and the CSV written so far is whole.
TEST_F(ManyInputs, ARunPastItsQueueBudgetEndsWithAnErrorAndWholeFiles) {
  const fs::path project = dir / "budget";
  fs::create_directories(project);
  runtime::RunOptions opts = options;
  opts.project = project;
  opts.queue_budget_bytes = 30000;  // fewer than seven of the 48 x 32 pictures
  World w;
  w.node("src", "source.folder", Json{{"folder", pictures().string()}})
      .node("roi", "measure.roi_stats")
      .edge("src", "frames", "roi", "frames")
      .node("rare", "logic.throttle", Json{{"every_n", 1000}})
      .edge("src", "frames", "rare", "in")
      .node("merge", "logic.merge")
      .edge("rare", "out", "merge", "a")
      .edge("merge", "out", "roi", "mask")
      .node("csv", "out.csv", Json{{"path", "log.csv"}})
      .edge("roi", "events", "csv", "in");
  w.start(opts);
  ASSERT_TRUE(w.events().wait_stopped()) << "the run stalled";
  w.stop();
  const auto stopped = w.events().stopped();
  ASSERT_TRUE(stopped->error);
  EXPECT_NE(stopped->error->find("of queued pictures: they waited between Image Folder and ROI Statistics, on "
                                 "`frames`, for a partner that did not come"),
            std::string::npos)
      << *stopped->error;
  const std::string csv = zorq::test::read_file(project / "log.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.back(), '\n') << "the CSV ends in a cut row";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ManyInputs, ::testing::ValuesIn(kind_cases()),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           std::string name = info.param.kind;
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace zorq::nodes
