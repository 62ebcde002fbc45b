// Every kind with two or more inputs, fed from one finite folder through branches of
// different lengths into each of its inputs (the optional ones too), must let the run end by
// itself, whatever its settings say about which inputs it reads. A block that leaves one
// input unread while it waits on another holds the shared folder up for good otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "imaging/preview.h"
#include "inspect_line_harness.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

// More pictures than every queue on the way can hold, so an unread input fills up.
constexpr int kPictures = 24;
constexpr uint32_t kW = 48, kH = 32;

// A dark picture with a bright square that moves, big on every third picture.
imaging::RgbImage picture(int k) {
  imaging::RgbImage img{std::vector<uint8_t>(size_t(kW) * kH * 3), kW, kH};
  const uint32_t side = k % 3 == 0 ? 12 : 6, sx = uint32_t(2 + 3 * k % 30), sy = uint32_t(2 + 5 * k % 18);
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

// How one kind is run: the settings of each run (over `base`, when given), or why it cannot run
// here.
struct KindCase {
  KindCase(std::string kind_id, Json base_params = Json::object(), std::vector<Json> runs = {Json::object()},
           std::string why_not = {})
      : kind(std::move(kind_id)), base(std::move(base_params)), settings(std::move(runs)), cannot_run(std::move(why_not)) {}
  std::string kind;
  Json base;
  std::vector<Json> settings;
  std::string cannot_run;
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
  return {
      {"out.inspection", {},
       {{{"save_images", "fail"}}, {{"save_images", "none"}}, {{"save_images", "all"}},
        {{"save_images", "fail"}, {"draw", false}}}},
      {"transform.combine", {}, pairings},
      {"transform.mask_logic", {}, pairings},
      {"measure.contours", {}, pairings},
      {"measure.roi_stats", {}, pairings},
      {"logic.merge"},
      {"logic.line"},
      {"logic.trigger"},
      {"logic.evaluate"},
      {"logic.evaluate_detections", {}, {}, "needs a labelled dataset to compare with"},
      {"out.preview"},
      {"out.record"},
      {"out.contact_sheet"},
      {"out.snapshot", {}, {{{"mode", "every_seconds"}}, {{"mode", "on_event"}}}},
      {"out.dataset", {},
       {{{"mode", "every_seconds"}}, {{"mode", "on_event"}}, {{"mode", "uncertain"}}}},
      {"ai.train", forest_training()},
      {"ai.pixel_classify"},
      // Waits on its model input like the Pixel Classifier above, but only a Python training
      // recipe makes a model it can load.
      {"ai.segment", {}, {}, "needs a segmentation model from a Python training recipe"},
  };
}

// One graph: the folder, a branch into every input of the block under test, the branch into
// input i being i thresholds longer than the shortest way to make its kind of packet (or the
// last input's branch the shortest, reversed).
class Wiring {
 public:
  Wiring(World& w, const fs::path& pictures, const runtime::NodeKind& kind, Json params, bool reversed) : w_(w) {
    w_.node("src", "source.folder", Json{{"folder", pictures.string()}});
    w_.node("block", kind.spec.kind, std::move(params));
    const size_t n = kind.spec.inputs.size();
    for (size_t i = 0; i < n; ++i) {
      const PortSpec& port = kind.spec.inputs[i];
      // A valid area is the whole picture (a threshold below black): masks have both sides in it.
      const bool valid = port.name == "valid";
      const auto [from, from_port] = branch(port.kind, int(reversed ? n - 1 - i : i) + (valid ? 1 : 0), valid ? -1 : 128);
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
    options.project = dir / "project";
    fs::create_directories(options.project);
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

TEST_P(ManyInputs, EndsWithTheFolder) {
  const KindCase& c = GetParam();
  const runtime::NodeLibrary library = node_library();
  const runtime::NodeKind* kind = library.get(c.kind);
  ASSERT_NE(kind, nullptr) << c.kind;
  if (!c.cannot_run.empty()) GTEST_SKIP() << c.cannot_run;
  for (const Json& setting : c.settings) {
    for (const bool reversed : {false, true}) {
      Json params = Json::object();
      if (c.base.is_object()) params.update(c.base);
      params.update(setting);
      SCOPED_TRACE(fmt::format("{} {}", params.dump(), reversed ? "longest branch first" : "shortest branch first"));
      World w;
      Wiring(w, pictures(), *kind, params, reversed);
      w.start(options);
      const bool ended = w.events().wait_stopped();
      w.stop();
      ASSERT_TRUE(ended) << "the run stalled";
      const auto stopped = w.events().stopped();
      EXPECT_FALSE(stopped->error) << *stopped->error;
      EXPECT_EQ(w.events().handled("src"), uint64_t(kPictures));
    }
  }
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
