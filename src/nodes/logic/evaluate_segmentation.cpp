/*
 * Scores predicted boundary masks against expert masks, one picture at a time. The factory indexes
 * the expert files by number; the node finds the mask for a frame by the number in its picture
 * name, turns the frame into a 0/1 plane, thins it if asked and counts matches within a tolerance.
 * The counts become a row and join a running total. Each scored picture sends an event and, when
 * that output is connected, a coloured comparison. The rows are written as CSV once the input has
 * ended.
 */
#include "nodes/logic/evaluate_segmentation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "core/util.h"
#include "imaging/thinning.h"
#include "media/pairing.h"
#include "runtime/node.h"
#include "runtime/stoppable.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using runtime::NodeContext;
using Files = std::unordered_map<uint64_t, fs::path>;

// Masks and regions are keyed by the number that pairs them with a picture. Without a csv path no
// scores are saved.
struct EvalSettings {
  Files masks;
  Files regions;
  std::optional<fs::path> csv;
  float threshold = 0.5f;
  uint32_t tolerance = 2;
  bool thin = true;
};

// The level is rounded to a byte, halves away from zero: 0.5 gives 127.5 and so 128, which means
// 128 counts as boundary and 127 does not.
uint8_t threshold_byte(float threshold) {
  const float v = std::round(threshold * 255.0f);
  return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

// 1 where the first byte of the pixel (red, or the gray value) reaches the level.
Plane predicted_plane(const Frame& frame, uint8_t level) {
  const size_t bpp = bytes_per_pixel(frame.format);
  Plane out(size_t(frame.width) * frame.height);
  for (uint32_t y = 0; y < frame.height; ++y) {
    const auto row = frame.row(y);
    uint8_t* dst = out.data() + size_t(y) * frame.width;
    for (uint32_t x = 0; x < frame.width; ++x) dst[x] = row[x * bpp] >= level ? 1 : 0;
  }
  return out;
}

class EvaluateSegmentationNode final : public runtime::Node {
 public:
  explicit EvaluateSegmentationNode(EvalSettings s) : s_(std::move(s)) {}

  void run(NodeContext& ctx) override {
    const bool draw = ctx.outputs.count("result") > 0;
    // A picture without an expert mask sends nothing: it is passed over.
    runtime::InOrderInput input(ctx, ctx.input("mask"));
    while (std::optional<Packet> packet = input.next()) {
      const auto in_hand = std::chrono::steady_clock::now();
      if (const auto* frame = std::get_if<Frame>(&*packet)) score(ctx, *frame, draw);
      ctx.count_packet(in_hand);
    }
    // With no picture scored, nothing is written and the file of an earlier run stays.
    if (s_.csv && !rows_.empty()) write_csv(*s_.csv);
  }

 private:
  // Nothing is recorded until the counts exist, so a picture without a mask, or one given up
  // during thinning, leaves rows and totals untouched.
  void score(NodeContext& ctx, const Frame& frame, bool draw) {
    const std::string name = frame.picture_name ? *frame.picture_name : std::string();
    const std::optional<uint64_t> number = media::picture_number(frame.picture_name.get());
    const auto mask = number ? s_.masks.find(*number) : s_.masks.end();
    if (mask == s_.masks.end()) {
      ctx.log_warn(fmt::format("no expert mask for picture '{}' (needs a number in its name)", name));
      return;
    }
    const size_t w = frame.width;
    const size_t h = frame.height;
    const Plane expert = media::load_matching_mask(mask->second, w, h);
    Plane valid;
    // Finding a mask proves that the number has a value, so it is used here unchecked. A picture
    // with no region file counts in full.
    if (auto region = s_.regions.find(*number); region != s_.regions.end()) {
      valid = media::load_matching_mask(region->second, w, h);
    } else {
      valid.assign(w * h, 1);
    }
    Plane predicted = predicted_plane(frame, threshold_byte(s_.threshold));
    // Thinning a large filled mask takes seconds: at a stop the picture goes unscored.
    const auto thin = [&](const StopCheck& stop) { imaging::thin_mask(predicted, w, h, stop); };
    // Thinning rewrites predicted in place, so the counts and the drawing below both see the
    // thinned lines.
    if (s_.thin && !runtime::stoppable(ctx, thin)) return;
    // Two matches are counted: predicted pixels near the expert's line, for precision, and expert
    // pixels near the predicted one, for recall. With a tolerance the two numbers can differ.
    const BoundaryCounts c = boundary_match_counts(predicted, expert, valid, w, h, s_.tolerance);

    rows_.push_back({name, c.matched_predicted, c.predicted, c.matched_true, c.truth});
    total_.matched_predicted += c.matched_predicted;
    total_.predicted += c.predicted;
    total_.matched_true += c.matched_true;
    total_.truth += c.truth;

    const Scores one = scores_of(c.matched_predicted, c.predicted, c.matched_true, c.truth);
    // The total is scored from summed pixels, not averaged over pictures: 10 of 10 predicted
    // pixels matched in one and 0 of 90 in the next give a precision of 0.1, not 0.5.
    const Scores all = scores_of(total_.matched_predicted, total_.predicted, total_.matched_true, total_.truth);
    Json data = Json::object();
    data["image"] = name;
    data["precision"] = round4(one.precision);
    data["recall"] = round4(one.recall);
    data["f1"] = round4(one.f1);
    data["total_f1"] = round4(all.f1);
    ctx.send_event(frame, "segmentation_score", std::move(data));
    if (draw)
      ctx.send("result", Packet(draw_boundary_comparison(frame, predicted, expert, valid, c.matched_predicted_plane,
                                                         c.matched_true_plane)));
    ctx.log_info(fmt::format("F1 {:.3f} \u00b7 precision {:.3f} \u00b7 recall {:.3f} \u00b7 {}", all.f1, all.precision,
                             all.recall, count_text(rows_.size(), "image", "images")));
  }

  void write_csv(const fs::path& path) const {
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) throw Error("cannot create " + display_path(path.parent_path()), Error(ec.message()));
    }
    // Whole or not at all: a failed write leaves the scores of an earlier run as they were.
    context_cannot_write(path, [&] { replace_file(path, partial_path(path), scores_csv(rows_)); });
  }

  EvalSettings s_;
  std::vector<ScoreRow> rows_;
  ScoreRow total_;
};

std::unique_ptr<runtime::Node> logic_evaluate_segmentation_factory(runtime::BuildContext& b) {
  const auto& view = b.view();
  if (trim_unicode(view.text("truth")).empty()) throw Error("choose the folder with the expert masks");
  const fs::path folder = b.path_param("truth");
  EvalSettings s;
  const std::string masks = view.text("masks");
  s.masks = media::files_by_number(folder, masks);
  if (s.masks.empty()) throw Error(fmt::format("no files matching '{}' in {}", masks, display_path(folder)));
  const std::string regions = view.text("regions");
  if (!trim_unicode(regions).empty()) s.regions = media::files_by_number(folder, regions);
  if (!trim_unicode(view.text("results")).empty()) s.csv = b.path_param("results");
  b.log(runtime::LogLevel::Info,
        count_text(s.masks.size(), "expert mask", "expert masks") + " \u00b7 waiting for pictures");
  s.threshold = float(view.number("threshold"));
  // Clamped before the cast, as -1 would turn into 4294967295 as an unsigned number.
  s.tolerance = uint32_t(std::clamp<int64_t>(view.integer("tolerance"), 0, 1000));
  s.thin = view.boolean("thin");
  return std::make_unique<EvaluateSegmentationNode>(std::move(s));
}

}  // namespace

Scores scores_of(uint64_t matched_predicted, uint64_t predicted, uint64_t matched_true, uint64_t truth) {
  Scores s;
  s.precision = double(matched_predicted) / double(std::max<uint64_t>(predicted, 1));
  s.recall = double(matched_true) / double(std::max<uint64_t>(truth, 1));
  s.f1 = s.precision + s.recall > 0 ? 2 * s.precision * s.recall / (s.precision + s.recall) : 0.0;
  return s;
}

// Keeps four decimals, so 0.61538 becomes 0.6154.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// Colours follow the order of the tests: outside the valid area almost black, then predicted
// pixels green when matched and yellow when not, then missed expert pixels red, and a darkened
// picture elsewhere. The planes are indexed as y * w + x, so they must share the picture's width.
Frame draw_boundary_comparison(const Frame& picture, std::span<const uint8_t> predicted,
                               std::span<const uint8_t> expert, std::span<const uint8_t> valid,
                               std::span<const uint8_t> matched_predicted, std::span<const uint8_t> matched_true) {
  const size_t bpp = bytes_per_pixel(picture.format);
  const size_t w = picture.width;
  std::vector<uint8_t> out(w * picture.height * 3);
  // A plane shorter than the picture reads as 0 past its end instead of being read out of bounds.
  auto at = [](std::span<const uint8_t> plane, size_t i) { return i < plane.size() && plane[i] != 0; };
  for (uint32_t y = 0; y < picture.height; ++y) {
    const auto row = picture.row(y);
    for (size_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      const uint8_t g = row[x * bpp];
      uint8_t* px = out.data() + i * 3;
      auto put = [px](uint8_t r, uint8_t gr, uint8_t b) {
        px[0] = r;
        px[1] = gr;
        px[2] = b;
      };
      if (!at(valid, i)) {
        put(g / 10, g / 10, g / 10);
      } else if (at(predicted, i)) {
        if (at(matched_predicted, i)) {
          put(40, 220, 90);
        } else {
          put(255, 205, 0);
        }
      } else if (at(expert, i) && !at(matched_true, i)) {
        put(240, 50, 50);
      } else {
        // Expert pixels that were matched land here too, unless predicted as well. A gray of 200
        // becomes 50 here and 20 outside the valid area.
        put(g / 4, g / 4, g / 4);
      }
    }
  }
  return Frame::derive_packed(picture, picture.width, picture.height, PixelFormat::Rgb8, std::move(out));
}

// The TOTAL row is scored from the summed counts, as the node's running total is, so it is not the
// mean of the rows above it.
std::string scores_csv(const std::vector<ScoreRow>& rows) {
  std::string out = "image,precision,recall,f1,predicted_px,true_px\n";
  ScoreRow total{"TOTAL"};
  auto line = [&out](const ScoreRow& r, std::string_view name) {
    const Scores s = scores_of(r.matched_predicted, r.predicted, r.matched_true, r.truth);
    out += fmt::format("{},{:.4f},{:.4f},{:.4f},{},{}\n", name, s.precision, s.recall, s.f1, r.predicted, r.truth);
  };
  for (const ScoreRow& r : rows) {
    // Picture names are outside text: a comma, quote or line break must not make new columns.
    line(r, csv_field(r.image));
    total.matched_predicted += r.matched_predicted;
    total.predicted += r.predicted;
    total.matched_true += r.matched_true;
    total.truth += r.truth;
  }
  line(total, "TOTAL");
  return out;
}

NodeSpec logic_evaluate_segmentation_spec() {
  ParamSpec results = ParamSpec::path("results", "Save scores (optional)", "", false).extensions({"csv"});
  // The save mark sits inside the path kind, so it is set on a named value first, which is moved
  // into the spec at the end.
  results.kind.as<ParamKind::Path>()->save = true;
  return NodeSpec::make("logic.evaluate_segmentation", NodeCategory::Logic, "Evaluate Segmentation",
                        "Score predicted boundaries against expert masks: precision, recall and F1")
      .input(PortSpec::required("mask", PortKind::Frame))
      .output(PortSpec::optional("result", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("truth", "Expert masks folder", "", true)
                 .help("Pairs by the number in the file name: image45 \u2194 segmentation_45.png"))
      .param(ParamSpec::text("masks", "Mask files", "segmentation_*.png")
                 .help("White boundary lines on black (* = anything)"))
      .param(ParamSpec::text("regions", "Valid areas (optional)", "gt_region*.png")
                 .help("White where the expert mask is trustworthy; empty = the whole image"))
      .param(ParamSpec::number("threshold", "Threshold", 0.5, 0.05, 0.95, 0.05)
                 .help("Mask pixels at least this likely count as boundary"))
      .param(ParamSpec::integer("tolerance", "Tolerance (px)", 2, 0, 10)
                 .help("How far a boundary pixel may be from the other line and still count"))
      .param(ParamSpec::boolean("thin", "Thin to 1-px lines", true)
                 .help("Score lines, not their thickness (recommended)"))
      .param(std::move(results.help("A CSV with one row per image and a total row; replaced on every run")));
}

runtime::NodeKind logic_evaluate_segmentation_kind() {
  return runtime::NodeKind::make(logic_evaluate_segmentation_spec(), &logic_evaluate_segmentation_factory);
}

}  // namespace zorq::nodes
