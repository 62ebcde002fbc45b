/*
 * Compares a detector's boxes with labelled ones over a whole run and writes a report to the
 * results folder. The factory loads the labels before the node is made; the node then gathers one
 * entry per detection set and, if asked, a small JPEG of each frame, pairing the two by picture
 * name in whichever order they arrive. Every two seconds the report is recomputed from all entries
 * so far and marked as running. When the inputs end, a last pass writes the finished report and
 * sends a single event with the main scores.
 */
#include "nodes/logic/evaluate_detections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "evaluation/report.h"
#include "imaging/preview.h"
#include "imaging/resample.h"
#include "runtime/arrival_order.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
namespace ev = evaluation;
using Clock = std::chrono::steady_clock;

constexpr uint32_t COPY_SIDE = 640;
constexpr uint8_t COPY_QUALITY = 80;
constexpr auto REFRESH_EVERY = std::chrono::seconds(2);

// Tells "no value" apart from a score of 0: an empty optional becomes JSON null.
Json finite_or_null(const std::optional<float>& v) {
  return v ? json_f32_wide(*v) : Json(nullptr);
}

// list_ holds the entries in arrival order, index_ finds an entry by picture name, and waiting_
// holds copies whose detections have not come yet. All three grow or change only inside the read
// loop of run().
class EvaluateDetectionsNode final : public runtime::Node {
 public:
  explicit EvaluateDetectionsNode(EvaluateDetectionsState s) : s_(std::move(s)) {}

  void run(runtime::NodeContext& ctx) override {
    // The last run's report stays until the first refresh replaces it: a run that ends before
    // any detection set arrived must neither lose it nor leave a report that says "running".
    clear_picture_copies(s_.folder);
    ctx.input("detections");  // required
    // Frames are taken whenever connected: unread, they would hold up the source.
    const bool copying = s_.pictures && ctx.optional_input("frames");
    runtime::read_in_arrival_order(
        ctx, {"detections", "frames"},
        [&](size_t input, Packet&& packet) {
          // The input number follows the order of the names above: 0 is detections, 1 is frames. A
          // frame that is not to be copied is dropped here after being read.
          if (input == 1) {
            if (const auto* f = std::get_if<Frame>(&packet); f && copying) copy_frame(*f);
          } else if (const auto* d = std::get_if<SharedDetections>(&packet); d && *d) {
            add_detections(ctx, **d);
          }
        },
        runtime::Tick{REFRESH_EVERY, [&] {
                        if (list_.empty()) return;
                        ctx.log_info(ev::report_summary_line(refresh_detection_report(s_, list_, true)));
                      }});
    finish(ctx);
  }

 private:
  void copy_frame(const Frame& frame) {
    const std::string name = evaluation_picture_name(frame.picture_name, frame.source, frame.seq);
    // copies_ numbers the files, padded to five digits: the first ends in 00000.jpg. The relative
    // path is what the entry stores, while writing uses the path under the results folder.
    // is_copy_file_name must keep accepting this form, or the next run would leave old copies
    // behind.
    const std::string rel = fmt::format("{}/{:05}.jpg", ev::PICTURES_FOLDER, copies_);
    try {
      const auto bytes = picture_copy_jpeg(frame);
      const fs::path path = s_.folder / rel;
      replace_file(path, partial_path(path),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
      return;  // that picture keeps no copy; the evaluation goes on
    }
    // Raised only after a successful write, so a failed picture leaves no gap and its number is
    // used again.
    ++copies_;
    // If the detections came first, their entry gets the path now; otherwise the path waits for
    // add_detections to collect it.
    if (const auto it = index_.find(name); it != index_.end()) list_[it->second].picture = rel;
    else waiting_[name] = rel;
  }

  // Makes the entry for one set, taking over the labelled boxes if the name has any. A picture
  // without labels is kept too, so that the report can tell how many there were.
  void add_detections(runtime::NodeContext& ctx, const DetectionSet& set) {
    const auto in_hand = Clock::now();
    const std::string name = evaluation_picture_name(set.picture_name, set.source, set.seq);
    ev::EvalPicture p;
    p.name = name;
    p.predictions = detections_to_predicted(set, s_.truth);
    if (const auto* boxes = ev::truth_boxes(s_.truth, name)) p.boxes = *boxes;
    p.width = set.width;
    p.height = set.height;
    if (const auto it = waiting_.find(name); it != waiting_.end()) {
      p.picture = std::move(it->second);
      waiting_.erase(it);
    }
    // The size before the push is the position of the new entry. Positions stay valid as list_
    // grows, where pointers into it would not. If a name comes again, both entries stay and the
    // index points to the newer one.
    index_[name] = list_.size();
    list_.push_back(std::move(p));
    ctx.count_packet(in_hand);
  }

  void finish(runtime::NodeContext& ctx) {
    if (list_.empty()) throw Error("no detections arrived; connect Detect's detections");
    // The report is written before the check for matching pictures, so a run in which nothing
    // paired still leaves a finished report along with the error.
    const ev::Report report = refresh_detection_report(s_, list_, false);
    if (report.pictures == 0)
      throw Error(fmt::format("{} labels: pictures pair with labels by file name ({})",
                              list_.size() == 1 ? std::string("the picture has no")
                                                : fmt::format("none of the {} pictures has", list_.size()),
                              s_.truth.truth_from));
    std::string status = ev::report_summary_line(report);
    // A lowest score above 0.2 suggests that weaker boxes were cut before they got here, so the
    // curves lack their low-confidence end. The hint changes only the log line, not the scores.
    if (report.lowest_score && *report.lowest_score > 0.2f)
      status += " \u00b7 curves end early: set Detect's threshold to 0.05 for complete ones";
    ctx.log_info(status);
    Json data = Json::object();
    data["pictures"] = report.pictures;
    data["map50"] = finite_or_null(report.map50);
    data["map"] = finite_or_null(report.map);
    data["precision"] = json_f32_wide(report.overall.precision);
    data["recall"] = json_f32_wide(report.overall.recall);
    data["f1"] = json_f32_wide(report.overall.f1);
    data["best_confidence"] = report.best ? json_f32_wide(report.best->confidence) : Json(nullptr);
    // The event sums up the whole run, so it carries a fixed source text and sequence number 0
    // instead of those of a picture.
    auto event = std::make_shared<const NodeEvent>(
        NodeEvent::make(ctx.node_id, "detection_evaluation", share_text("evaluation"), 0, std::move(data)));
    ctx.send("events", Packet(SharedEvent(std::move(event))));
  }

  EvaluateDetectionsState s_;
  std::vector<ev::EvalPicture> list_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, std::string> waiting_;
  uint64_t copies_ = 0;
};

// Labels are read while the node is being built, so a load that throws stops the build before any
// picture is taken. The spec's default for labels is empty, and text of blanks alone is refused
// like an empty one.
std::unique_ptr<runtime::Node> logic_evaluate_detections_factory(runtime::BuildContext& b) {
  const auto& view = b.view();
  if (trim_unicode(view.text("labels")).empty())
    throw Error("choose the labels to compare with: a YOLO dataset folder, a COCO .json file or an ZORQ dataset");
  EvaluateDetectionsState s;
  s.truth = ev::load_detection_truth(b.path_param("labels"));
  const auto counts = ev::truth_class_counts(s.truth);
  uint64_t boxes = 0;
  std::string per_class;
  // Adds up the boxes and lists them by class: 3 of "car" and 5 of "person" give 8 boxes and "car
  // 3, person 5".
  for (const auto& [name, n] : counts) {
    boxes += n;
    per_class += fmt::format("{}{} {}", per_class.empty() ? "" : ", ", name, n);
  }
  b.log(runtime::LogLevel::Info,
        fmt::format("{} \u00b7 {} \u00b7 {}", count_text(s.truth.pictures.size(), "labelled picture", "labelled pictures"),
                    count_text(boxes, "box", "boxes"), per_class));
  s.iou = static_cast<float>(view.number("iou"));
  s.confidence = static_cast<float>(view.number("confidence"));
  s.folder = b.path_param("folder");
  s.pictures = view.boolean("pictures");
  return std::make_unique<EvaluateDetectionsNode>(std::move(s));
}

}  // namespace

// Limits the longer side to COPY_SIDE and keeps the proportions; smaller frames are never
// enlarged. A 1920x1080 frame has factor 1/3 and becomes 640x360.
std::vector<uint8_t> picture_copy_jpeg(const Frame& frame) {
  const uint32_t longer = std::max(frame.width, frame.height);
  if (longer <= COPY_SIDE) return imaging::encode_jpeg(imaging::render_preview(frame, {}, false, 0), COPY_QUALITY);
  const float factor = static_cast<float>(COPY_SIDE) / static_cast<float>(longer);
  auto side = [&](uint32_t v) {
    // The floor of 1 matters for very thin frames: 6400x4 has factor 0.1, and 0.4 would round to a
    // height of 0.
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(static_cast<float>(v) * factor)));
  };
  // Scaled straight from the frame's rows: the full-size RGB picture is never made, and the
  // small one keeps its buffer from frame to frame.
  thread_local imaging::RgbImage small;
  imaging::render_resized(frame, side(frame.width), side(frame.height), small);
  return imaging::encode_jpeg(small, COPY_QUALITY);
}

// The key that joins frames, detections and labels, so frames and sets must both get their names
// here. Without a picture name it is source and sequence number, such as "cam#7", or "#7" when
// there is no source.
std::string evaluation_picture_name(const SharedText& picture_name, const SharedText& source, uint64_t seq) {
  if (picture_name) return std::string(*picture_name);
  return fmt::format("{}#{}", source ? std::string(*source) : std::string(), seq);
}

std::vector<ev::Predicted> detections_to_predicted(const DetectionSet& set, const ev::DetectionTruth& truth) {
  // Pixel corners become fractions of the picture: x1 = 320 in a width of 640 gives 0.5. A size of
  // 0 is taken as 1 to avoid dividing by zero.
  const float w = static_cast<float>(std::max<uint32_t>(set.width, 1));
  const float h = static_cast<float>(std::max<uint32_t>(set.height, 1));
  std::vector<ev::Predicted> out;
  out.reserve(set.detections.size());
  for (const auto& d : set.detections) {
    // A label counts as a name only if it has a character other than a digit. A missing, empty or
    // all-digit label falls back to the class id, so class 7 labelled "7" becomes "class 7".
    const bool named = d.label && std::any_of(d.label->begin(), d.label->end(), [](char c) { return c < '0' || c > '9'; });
    std::string cls = named ? std::string(*d.label) : fmt::format("class {}", d.class_id);
    out.push_back({ev::truth_class_name(truth, std::move(cls)), d.score, {d.x1 / w, d.y1 / h, d.x2 / w, d.y2 / h}});
  }
  return out;
}

// Scores everything from scratch on each call and overwrites nothing in the list it is given, so
// it serves both the periodic and the final report.
ev::Report refresh_detection_report(const EvaluateDetectionsState& state, const std::vector<ev::EvalPicture>& pictures,
                                    bool running) {
  std::vector<ev::EvalPicture> labelled;
  // Pictures without labels are left out of the scoring, since their boxes would otherwise all
  // count as false. With 10 pictures of which 8 have labels, unlabelled is 2.
  for (const auto& p : pictures)
    if (ev::truth_boxes(state.truth, p.name)) labelled.push_back(p);
  ev::Report report =
      ev::evaluate_detections(labelled, state.truth.classes, state.iou, state.confidence, state.truth.truth_from);
  report.unlabelled = pictures.size() - labelled.size();
  report.running = running;
  ev::write_detection_report(state.folder, report);
  return report;
}

// Accepts at least five digits followed by ".jpg": "00012.jpg" passes, while "0012.jpg" and
// "photo.jpg" do not. Longer numbers pass because the padding in copy_frame is a minimum width.
bool is_copy_file_name(const std::string& name) {
  constexpr std::string_view ext = ".jpg";
  if (name.size() < 5 + ext.size() || !name.ends_with(ext)) return false;
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(ext.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the copies of an earlier run and makes sure the folder exists. Only regular files named
// like a copy are deleted; other files, links and subfolders stay.
void clear_picture_copies(const fs::path& folder) {
  const fs::path dir = folder / ev::PICTURES_FOLDER;
  std::error_code ec;
  // symlink_status looks at the link itself, where status would report its target and the check
  // below could not see it. A missing folder fails both tests and goes straight to being created.
  const auto st = fs::symlink_status(dir, ec);
  if (fs::is_symlink(st))
    throw Error(display_path(dir) + " is a link; the pictures of an evaluation live in a folder of their own");
  if (fs::is_directory(st)) {
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Each file has its own error code, so one that cannot be examined or removed does not end
      // the loop, which stops only on an error in the listing.
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;  // is_regular_file follows links
      if (is_copy_file_name(it->path().filename().string())) fs::remove(it->path(), e2);
    }
  }
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", display_path(dir), ec.message()));
}

// The port and parameter names here are the ones that run() and the factory look up as text, so a
// rename has to be made in both places.
NodeSpec logic_evaluate_detections_spec() {
  return NodeSpec::make("logic.evaluate_detections", NodeCategory::Logic, "Evaluate Detections",
                        "Score a detector against labelled boxes: mAP, precision\u2013recall curves, F1 by confidence, "
                        "misses and false boxes")
      .input(PortSpec::required("detections", PortKind::Detections))
      .input(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("labels", "Labels", "", true)
                 .help("YOLO labels (a dataset folder with labels/, or train/valid/test splits), a COCO .json file, "
                       "or an ZORQ dataset. Pictures pair by file name"))
      .param(ParamSpec::number("iou", "Overlap needed (IoU)", 0.5, 0.1, 0.95, 0.05)
                 .help("How much a box must overlap the labelled one to count as found; 0.5 is the usual"))
      .param(ParamSpec::number("confidence", "Confidence", 0.25, 0.01, 0.99, 0.01)
                 .help("Boxes scoring at least this count for precision, recall and the mistakes list. For complete "
                       "curves, set Detect's own threshold low (0.05)"))
      .param(ParamSpec::path("folder", "Save results in", "evaluation-detections", true)
                 .help("detections.json, classes.csv and pictures/; replaced on every run"))
      .param(ParamSpec::boolean("pictures", "Keep pictures", true)
                 .help("A small copy of every picture, for the Results view (needs the frames input)"));
}

runtime::NodeKind logic_evaluate_detections_kind() {
  return runtime::NodeKind::make(logic_evaluate_detections_spec(), &logic_evaluate_detections_factory);
}

}  // namespace zorq::nodes
