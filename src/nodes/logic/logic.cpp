/*
 * Judges detection sets as pass or fail, and holds the helpers shared by the detection blocks:
 * class lists, box anchors, the input loop and the building of derived sets. The verdict node
 * counts the detections that meet its class and score limits, compares their number with a
 * minimum, and sends an event as its emit setting allows. Its totals cover all judged sets, sent
 * or not, and go to a status line that is held back while sets arrive quickly.
 */
#include "nodes/logic/logic.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// ---- Pass / Fail ----

class PassFailNode final : public runtime::Node {
 public:
  explicit PassFailNode(const runtime::BuildContext& b)
      : filter_(parse_class_list(b.view().text("classes"))),
        min_score_(static_cast<float>(b.view().number("min_score"))),
        min_count_(b.view().integer("min_count")),
        emit_(b.view().text("emit")) {}

  void run(NodeContext& ctx) override {
    // Each set is judged before the next is taken: a verdict not sent is passed over.
    runtime::InOrderInput input(ctx, ctx.input("detections"));
    for (;;) {
      // The timeout lets the node wake without input. Status lines are written at most once a
      // second while sets keep coming; a held-back one is marked pending and written at the first
      // quiet 300 ms, so the last totals still show. The end of the input writes a final one.
      std::optional<Packet> packet = input.next(std::chrono::milliseconds(300));
      if (!packet && input.ended()) {
        write_status(ctx);
        return;
      }
      if (!packet) {
        if (pending_) write_status(ctx);
        continue;
      }
      const auto in_hand = std::chrono::steady_clock::now();
      const auto* set = std::get_if<SharedDetections>(&*packet);
      if (!set) continue;
      judge(ctx, **set);
      const auto now = ctx.clock().now();
      if (!last_status_ || now - *last_status_ >= std::chrono::seconds(1)) {
        write_status(ctx);
      } else {
        pending_ = true;
      }
      ctx.count_packet(in_hand);
    }
  }

 private:
  void judge(NodeContext& ctx, const DetectionSet& set) {
    Verdict v = judge_detections(set, filter_, min_score_, min_count_);
    ++(v.fail ? fails_ : passes_);
    bool send = true;
    if (emit_ == "fail_only") {
      send = v.fail;
    } else if (emit_ == "on_change") {
      // Compares with the verdict of the previous set, so last_fail_ may be updated only
      // afterwards. The first verdict is always sent; pass, pass, fail, fail, pass sends the
      // first, third and fifth.
      send = !last_fail_ || *last_fail_ != v.fail;
    }
    last_fail_ = v.fail;
    if (!send) return;
    const char* kind = v.fail ? "fail" : "pass";
    auto event = std::make_shared<const NodeEvent>(NodeEvent::make(ctx.node_id, kind, set.source, set.seq,
                                                                   verdict_data(v, set)));
    ctx.send("events", Packet(SharedEvent(std::move(event))));
  }

  void write_status(NodeContext& ctx) {
    const uint64_t judged = passes_ + fails_;
    const double share = judged == 0 ? 0.0 : double(fails_) * 100.0 / double(judged);
    ctx.log_info(fmt::format("{} pass \u00b7 {} fail ({:.1f}% rejected)", passes_, fails_, share));
    last_status_ = ctx.clock().now();
    pending_ = false;
  }

  ClassFilter filter_;
  float min_score_;
  int64_t min_count_;
  std::string emit_;
  uint64_t passes_ = 0;
  uint64_t fails_ = 0;
  std::optional<bool> last_fail_;
  std::optional<runtime::SteadyTime> last_status_;
  bool pending_ = false;
};

}  // namespace

// Blank pieces are skipped, so "Person, ,7" gives "person" and "7", and a text with nothing but
// commas and spaces gives the empty filter that matches everything. Names are lowered here and
// labels when matched, which makes the comparison ignore case.
ClassFilter parse_class_list(std::string_view text) {
  ClassFilter filter;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) filter.names.insert(lower_unicode(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

// An entry is tried against the label and then against the class id in decimal, so "7" matches
// class 7 whatever its label, and detections without a label can still be picked by id.
bool class_filter_matches(const ClassFilter& filter, const Detection& detection) {
  if (filter.names.empty()) return true;
  if (detection.label && filter.names.count(lower_unicode(*detection.label))) return true;
  return filter.names.count(std::to_string(detection.class_id)) != 0;
}

// Any text other than "center" means the bottom centre.
Anchor parse_anchor(std::string_view text) { return text == "center" ? Anchor::Center : Anchor::BottomCenter; }

// Picture y grows downwards, so y2 is the bottom edge. A box from (100, 50) to (200, 250) gives
// (150, 250), or (150, 150) for the centre.
std::pair<float, float> anchor_point(Anchor anchor, const Detection& d) {
  const float x = (d.x1 + d.x2) * 0.5f;
  return {x, anchor == Anchor::Center ? (d.y1 + d.y2) * 0.5f : d.y2};
}

ParamSpec classes_param() {
  return ParamSpec::text("classes", "Classes", "")
      .placeholder("person, forklift")
      .help("Comma-separated labels or class ids; empty = all");
}

ParamSpec anchor_param() {
  return ParamSpec::select("anchor", "Anchor", "bottom_center", {"bottom_center", "center"})
      .help("Point of the box that is tested; bottom centre = where a person stands");
}

NodeSpec logic_spec_base(std::string kind, std::string title, std::string description,
                         const std::vector<OutputPort>& outputs) {
  NodeSpec spec = NodeSpec::make(std::move(kind), NodeCategory::Logic, std::move(title), std::move(description))
                      .input(PortSpec::required("detections", PortKind::Detections));
  for (const OutputPort& o : outputs) spec.output(PortSpec::optional(o.name, o.kind));
  return spec;
}

// Calls step for one set at a time and takes the next packet only after it returns, so a block
// sends everything for a set before seeing the next. Packets of other kinds are skipped and not
// counted. Returns when the input gives no more packets.
void for_each_detection_set(NodeContext& ctx, const std::function<void(const DetectionSet&)>& step) {
  runtime::InOrderInput input(ctx, ctx.input("detections"));
  while (std::optional<Packet> packet = input.next()) {
    const auto in_hand = std::chrono::steady_clock::now();
    const auto* set = std::get_if<SharedDetections>(&*packet);
    if (!set) continue;
    step(**set);
    ctx.count_packet(in_hand);
  }
}

// Carries over everything but the detections, field by field. A field added to DetectionSet must
// be copied here as well, or derived sets will lose it.
DetectionSet with_detections(const DetectionSet& set, std::vector<Detection> detections) {
  DetectionSet out;
  out.detections = std::move(detections);
  out.source = set.source;
  out.seq = set.seq;
  out.picture_name = set.picture_name;
  out.dataset_product = set.dataset_product;
  out.truth_label = set.truth_label;
  out.width = set.width;
  out.height = set.height;
  return out;
}

// Takes the detections by value: callers that are done with their list move it in, others pay for
// a copy. The original set stays unchanged.
bool send_derived_detections(NodeContext& ctx, std::string_view port, const DetectionSet& set,
                             std::vector<Detection> detections) {
  auto derived = std::make_shared<const DetectionSet>(with_detections(set, std::move(detections)));
  return ctx.send(port, Packet(SharedDetections(std::move(derived))));
}

std::vector<Detection> scaled_detections(std::span<const Detection> detections, float fx, float fy) {
  std::vector<Detection> out(detections.begin(), detections.end());
  for (Detection& d : out) {
    d.x1 *= fx;
    d.x2 *= fx;
    d.y1 *= fy;
    d.y2 *= fy;
  }
  return out;
}

// Keeps the order of both parts, first before second, which lets a ring buffer be passed as its
// two halves without joining them beforehand.
std::vector<std::array<double, 2>> polygon_to_pixels(std::span<const runtime::PointF> first,
                                                     std::span<const runtime::PointF> second, uint32_t width,
                                                     uint32_t height) {
  std::vector<std::array<double, 2>> out;
  out.reserve(first.size() + second.size());
  for (auto half : {first, second}) {
    for (const runtime::PointF& p : half) out.push_back({double(p.x) * double(width), double(p.y) * double(height)});
  }
  return out;
}

// Scores 0.9, 0.6 and 0.3 with min_score 0.5 give 2 defects: a fail for min_count 2, a pass for 3.
// A NaN score is never a defect. Labels are listed once per labelled defect, repeats included, so
// the list can be shorter than the defect count.
Verdict judge_detections(const DetectionSet& set, const ClassFilter& filter, float min_score, int64_t min_count) {
  Verdict v;
  for (const Detection& d : set.detections) {
    if (!(d.score >= min_score) || !class_filter_matches(filter, d)) continue;
    ++v.defects;
    if (d.score > v.worst_score) v.worst_score = d.score;
    if (d.label) v.labels.push_back(*d.label);
  }
  // The count is at least 1 by its range; compared as unsigned like the number of defects.
  v.fail = v.defects >= static_cast<uint64_t>(min_count);
  return v;
}

Json verdict_data(const Verdict& v, const DetectionSet& set) {
  Json data = Json::object();
  data["verdict"] = v.fail ? "fail" : "pass";
  data["defects"] = v.defects;
  data["worst_score"] = json_f32_wide(v.worst_score);
  data["labels"] = v.labels;
  data["part"] = set.picture_name ? Json(*set.picture_name) : Json(nullptr);
  runtime::add_truth_fields(data, set.dataset_product, set.truth_label);
  return data;
}

// None of these is hot, since PassFailNode reads them only in its constructor. The emit choices
// must match the strings compared in judge(), where any other value acts like every_frame. The
// lower bound of 1 on min_count keeps a set without defects from failing.
NodeSpec logic_pass_fail_spec() {
  return logic_spec_base("logic.pass_fail", "Pass / Fail", "Inspection verdict per frame: fail when a defect is found",
                         {{"events", PortKind::Event}})
      .param(classes_param().help(
          "Which detections count as defects (comma-separated); empty = all, e.g. every area Anomaly Detection "
          "reports"))
      .param(ParamSpec::number("min_score", "Fail from score", 0.5, 0, 1, 0.05)
                 .help("Ignore defects scoring lower. For Anomaly Detection 0.5 is the threshold it learned"))
      .param(ParamSpec::integer("min_count", "Fail from count", 1, 1, 1000).help("Defects needed for a fail"))
      .param(ParamSpec::select("emit", "Send an event", "every_frame", {"every_frame", "fail_only", "on_change"})
                 .help("every_frame: one verdict per part (triggered cameras); on_change: when the verdict flips "
                       "(continuous video)"));
}

runtime::NodeKind logic_pass_fail_kind() {
  return runtime::NodeKind::make(logic_pass_fail_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<PassFailNode>(b);
  });
}

}  // namespace zorq::nodes
