/*
 * Turns pass/fail verdicts, scores and classes from one or two event inputs into one row per part,
 * and rewrites a results folder as the rows change. The factory settles the truth source; the node
 * then reads its inputs in arrival order. Frames and events meet through a shared key. A picture
 * that comes first waits until an event makes its row or the judging inputs have promised to send
 * nothing more for it. When the inputs end, a final write is followed by one event with the
 * totals.
 */
#include "nodes/logic/evaluate_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>
#include <variant>

#include "core/error.h"
#include "core/text.h"
#include "core/util.h"
#include "evaluation/results_folder.h"
#include "imaging/preview.h"
#include "imaging/resample.h"
#include "runtime/arrival_order.h"
#include "runtime/build_context.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using evaluation::Judged;
using evaluation::Results;
using evaluation::Row;
using runtime::NodeContext;
using Clock = std::chrono::steady_clock;

// Bounds the memory held by waiting pictures in a live run: the 129th pushes out the oldest. A
// lossless run ignores this limit.
constexpr size_t kPendingLimit = 128;
constexpr std::string_view kNothingJudged =
    "no verdicts or scores arrived; connect the events of Anomaly Detection or Pass / Fail";

// Filled by the factory and not changed by the node. A table takes precedence over the pattern;
// with neither, a row's truth comes from the label in its event.
struct Settings {
  std::string truth_from;
  fs::path folder;
  std::optional<evaluation::TruthTable> table;  // else the pattern
  std::string pattern;
  float border = 0.5f;
  bool pictures = true;
};

const std::string* text_at(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<float> number_at(const Json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return float(it->get<double>());
}

// Frames and events without a name of their own must build the same key to meet: source cam with
// number 7 gives cam#7, and no source gives #7.
std::string joined_key(const SharedText& source, uint64_t frame) {
  return fmt::format("{}#{}", source ? *source : std::string(), frame);
}

// The judgement an event carries, or none when it has no verdict, score or class.
std::optional<Judged> judged_of(const NodeEvent& e) {
  // The event's kind wins over a verdict field in its data, and a verdict other than pass or fail
  // is ignored.
  Judged j;
  if (e.kind == "pass" || e.kind == "fail") {
    j.verdict = e.kind;
  } else if (const std::string* v = text_at(e.data, "verdict"); v && (*v == "pass" || *v == "fail")) {
    j.verdict = *v;
  }
  j.score = number_at(e.data, "score");
  if (const std::string* c = text_at(e.data, "class")) j.class_name = *c;
  j.confidence = number_at(e.data, "confidence");
  if (!j.verdict && !j.score && !j.class_name) return std::nullopt;
  return j;
}

// A picture of at most 480 pixels on its longer side, JPEG quality 82.
std::vector<uint8_t> small_picture(const Frame& frame) {
  imaging::RgbImage img = imaging::render_preview(frame, {}, false, 0);
  // The longer side sets the scale: 1920 x 1080 gives 0.25 and a copy of 480 x 270. A picture
  // already within 480 keeps its size.
  const float s = 480.0f / float(std::max(img.width, img.height));
  if (s < 1.0f) {
    auto scaled = [s](uint32_t v) {
      const double r = std::round(double(float(v) * s));
      // At least one pixel must remain on a thin picture: 4800 x 3 scales by 0.1, and the height
      // of 0.3 would round to 0.
      return std::max<uint32_t>(1, uint32_t(std::clamp(r, 0.0, double(std::numeric_limits<uint32_t>::max()))));
    };
    img = imaging::resize_triangle(img, scaled(img.width), scaled(img.height));
  }
  return imaging::encode_jpeg(img, 82);
}

// A picture kept until its verdict comes.
struct Pending {
  std::string key;
  SharedText source;
  uint64_t seq = 0;
  std::vector<uint8_t> jpeg;
};

// Only events make rows; frames merely supply pictures for them. The handlers change r_ and set
// changed_, and publish does the writing, so a burst of events costs one write.
class EvaluateResultsNode final : public runtime::Node {
 public:
  explicit EvaluateResultsNode(Settings s) : s_(std::move(s)) {}

  void run(NodeContext& ctx) override {
    evaluation::prepare_results_folder(s_.folder);
    const runtime::QueuePtr events = ctx.input("events");
    const runtime::QueuePtr compare = ctx.optional_input("compare");
    // A connected frames input is read even without pictures: left unread, it would hold up the
    // source that feeds it (and through it the judging blocks).
    const runtime::QueuePtr frames = ctx.optional_input("frames");
    keep_pictures_ = s_.pictures && frames;
    if (s_.pictures && !frames) ctx.log_info("connect the frames input to keep the pictures");
    // Everything an earlier run gathered is emptied, since its row indices and promises would
    // point at the wrong rows and frames.
    r_ = Results{};
    row_of_part_.clear();
    pending_.clear();
    for (auto& promised : promised_) promised.clear();
    r_.created = utc_timestamp(std::chrono::system_clock::now());
    r_.running = true;
    r_.border = s_.border;
    r_.truth_from = s_.truth_from;
    changed_ = true;
    evaluation::write_evaluation_results(s_.folder, r_);
    changed_ = false;
    last_write_ = Clock::now();

    // The judging inputs promise the frame numbers they will send nothing more for, so that a
    // picture whose verdict will never come is let go (a Pass / Fail that sends fails only).
    if (ctx.lossless()) {
      events->take_progress();
      if (compare) compare->take_progress();
    }
    judging_inputs_ = compare ? 2 : 1;
    // The numbers handed to the callback follow the list of names: 0 frames, 1 events, 2 compare.
    // Hence input - 1 picks the slot in promised_, and input 1 is the first model.
    runtime::read_in_arrival_order(
        ctx, {"frames", "events", "compare"},
        [&](size_t input, Packet&& packet) {
          if (input == 0) {
            on_frame(ctx, packet);
          } else if (const auto* promise = std::get_if<Progress>(&packet)) {
            on_promise(*promise, input - 1);
          } else if (const auto* e = std::get_if<SharedEvent>(&packet); e && *e) {
            on_event(**e, input == 1);
          }
        },
        runtime::Tick{std::chrono::milliseconds(250), [&] { publish(ctx, false); }});
    r_.running = false;
    // The end of the run is itself a change: without this mark publish could skip the write and
    // the folder would still say running.
    changed_ = true;
    publish(ctx, true);
    // Checked after the last write, so the folder is closed even for an empty run, and before
    // send_totals, which needs a last row.
    if (r_.rows.empty()) throw Error(std::string(kNothingJudged));
    send_totals(ctx);
  }

 private:
  // A frame whose row exists gives its picture straight to that row; otherwise a small copy waits
  // for the event. Frames that need no copy are not encoded.
  void on_frame(NodeContext& ctx, const Packet& packet) {
    const auto* frame = std::get_if<Frame>(&packet);
    if (!frame || !keep_pictures_) return;
    const auto in_hand = Clock::now();
    const std::string key = frame->picture_name ? *frame->picture_name : joined_key(frame->source, frame->seq);
    if (const auto row = row_of_part_.find(key); row != row_of_part_.end()) {
      if (!r_.rows[row->second].picture) {
        if (auto jpeg = picture(ctx, *frame); jpeg && evaluation::save_results_picture(s_.folder, r_, row->second, *jpeg))
          changed_ = true;
      }
    } else if (!promised_by_all(frame->source, frame->seq) &&
               std::none_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; })) {
      if (auto jpeg = picture(ctx, *frame)) {
        pending_.push_back({key, frame->source, frame->seq, std::move(*jpeg)});
        // Only a live run lets the oldest go: a finite one keeps every picture for its row.
        if (!ctx.lossless() && pending_.size() > kPendingLimit) {
          pending_.pop_front();
          ctx.status->count_drop(true);
        }
      }
    }
    ctx.count_packet(in_hand);
  }

  // Judging input `input` (0 events, 1 compare) sends nothing more of the source up to the
  // number: pictures no input can make a row for any more are let go.
  void on_promise(const Progress& promise, size_t input) {
    uint64_t& up_to = promised_[input][promise.source ? *promise.source : std::string()];
    up_to = std::max(up_to, promise.seq);
    // With events at 10 and compare at 7, picture 8 stays; once compare promises 8 or more it
    // goes. The first two tests limit the sweep to pictures this promise can concern.
    std::erase_if(pending_, [&](const Pending& p) {
      return p.seq <= promise.seq && runtime::same_source(p.source, promise.source) && promised_by_all(p.source, p.seq);
    });
  }

  bool promised_by_all(const SharedText& source, uint64_t seq) const {
    const std::string_view key = source ? std::string_view(*source) : std::string_view();
    for (size_t i = 0; i < judging_inputs_; ++i) {
      const auto it = promised_[i].find(key);
      // An input that has promised nothing for this source may still send a verdict, so it counts
      // as no.
      if (it == promised_[i].end() || it->second < seq) return false;
    }
    return true;
  }

  std::optional<std::vector<uint8_t>> picture(NodeContext& ctx, const Frame& frame) {
    try {
      return small_picture(frame);
    } catch (const std::exception& e) {
      ctx.log_warn(e.what());
      return std::nullopt;
    }
  }

  // The part name in the event is preferred to source and frame number. Two models share a row
  // when their events give the same key.
  void on_event(const NodeEvent& e, bool first_model) {
    std::optional<Judged> judged = judged_of(e);
    if (!judged) return;
    const std::string* part = text_at(e.data, "part");
    const std::string key = part ? *part : joined_key(e.source, e.frame);
    auto found = row_of_part_.find(key);
    if (found == row_of_part_.end()) found = add_row(key, e);
    Row& row = r_.rows[found->second];
    if (first_model) {
      // A later event for the same part replaces the whole judgement, not single fields: a score
      // followed by a bare fail leaves the verdict without the score.
      row.a = std::move(judged);
      if (r_.a_name.empty()) r_.a_name = e.node;
    } else {
      row.b = std::move(judged);
      if (!r_.b_name) r_.b_name = e.node;
    }
    changed_ = true;
  }

  // Truth and product are settled here, by the first event of the part; later events change only
  // the judgements. The order is truth table, name pattern, then the event's own label, and a part
  // the table does not list keeps no truth.
  std::unordered_map<std::string, size_t>::iterator add_row(const std::string& key, const NodeEvent& e) {
    Row row;
    row.part = key;
    row.source = e.source ? *e.source : std::string();
    row.frame = e.frame;
    if (s_.table) {
      if (const auto t = s_.table->find(evaluation::picture_key(key)); t != s_.table->end()) row.truth = t->second;
    } else if (!s_.pattern.empty()) {
      const size_t slash = key.rfind('/');
      // Three spellings are tried, so a pattern may name the key as it stands, the source as a
      // folder, or the bare file: for key a/x.png from cam these are a/x.png, cam/a/x.png and
      // x.png.
      const bool bad = evaluation::glob_match(s_.pattern, key) ||
                       evaluation::glob_match(s_.pattern, row.source + "/" + key) ||
                       evaluation::glob_match(s_.pattern, slash == std::string::npos ? key : key.substr(slash + 1));
      row.truth = bad ? "bad" : "good";
    } else if (const std::string* t = text_at(e.data, "truth")) {
      row.truth = evaluation::parse_truth_word(*t);
      if (row.truth && r_.truth_from.empty()) r_.truth_from = "the dataset's labels";
    }
    std::optional<std::string> recognised;
    if (e.data.is_object() && e.data.contains("unknown_product") && e.data["unknown_product"] == true) {
      recognised = "unknown";
    } else if (const std::string* p = text_at(e.data, "product")) {
      recognised = *p;
    }
    // With a dataset product, that is the row's product and the model's answer goes to recognised.
    // Without one, the recognised name serves as product, but unknown is no name and is left out.
    if (const std::string* truth_product = text_at(e.data, "dataset_product")) {
      row.product = *truth_product;
      row.recognised = recognised;
    } else if (recognised && *recognised != "unknown") {
      row.product = recognised;
    }
    // Taken before the push, so it is the new row's place. The row must be in r_ before a waiting
    // picture is saved to it by this index.
    const size_t index = r_.rows.size();
    r_.rows.push_back(std::move(row));
    const auto it = row_of_part_.emplace(key, index).first;
    const auto waiting = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; });
    if (waiting != pending_.end()) {
      if (evaluation::save_results_picture(s_.folder, r_, index, waiting->jpeg)) changed_ = true;
      pending_.erase(waiting);
    }
    return it;
  }

  void publish(NodeContext& ctx, bool final) {
    // The tick comes every 250 ms, but a write needs a change and a full second since the last
    // one; the final call skips only the wait.
    if (!changed_ || (!final && Clock::now() - last_write_ < std::chrono::seconds(1))) return;
    evaluation::write_evaluation_results(s_.folder, r_);
    changed_ = false;
    last_write_ = Clock::now();
    ctx.log_info(status_text());
  }

  std::string status_text() const {
    const auto [classified, classified_right] = evaluation::classification_counts(r_.rows);
    if (classified > 0)
      return fmt::format("{} \u00b7 {} of {} classified right ({:.1f}%)", count_text(r_.rows.size(), "part", "parts"),
                         classified_right, classified, 100.0 * double(classified_right) / double(classified));
    // The percentage is over parts with known truth, not all parts: 10 parts, 8 known and 6 right
    // read 75.0%. With none known the other text avoids dividing by zero.
    const auto a = evaluation::verdict_counts_at_border(r_.rows, r_.border, evaluation::Side::A);
    std::string text =
        a.known > 0 ? fmt::format("{} \u00b7 {} right ({:.1f}%) \u00b7 {} missed \u00b7 {}",
                                  count_text(a.parts, "part", "parts"), a.right, 100.0 * double(a.right) / double(a.known),
                                  a.missed, count_text(a.false_rejects, "false reject", "false rejects"))
                    : fmt::format("{} \u00b7 {} fail \u00b7 no truth", count_text(a.parts, "part", "parts"), a.failed);
    if (r_.b_name) {
      const auto b = evaluation::verdict_counts_at_border(r_.rows, r_.border, evaluation::Side::B);
      if (b.known > 0) text += fmt::format(" \u00b7 B: {} right", b.right);
      size_t disagree = 0;
      for (const Row& row : r_.rows) {
        const auto ja = evaluation::judged_fail(row.a, r_.border);
        const auto jb = evaluation::judged_fail(row.b, r_.border);
        if (ja != evaluation::Judgement::NotJudged && jb != evaluation::Judgement::NotJudged && ja != jb) ++disagree;
      }
      text += fmt::format(" \u00b7 {} disagree", disagree);
    }
    return text;
  }

  void send_totals(NodeContext& ctx) {
    const auto a = evaluation::verdict_counts_at_border(r_.rows, r_.border, evaluation::Side::A);
    const auto [classified, classified_right] = evaluation::classification_counts(r_.rows);
    Json data = Json::object();
    data["parts"] = a.parts;
    data["failed"] = a.failed;
    data["known"] = a.known;
    data["right"] = a.right;
    data["missed"] = a.missed;
    data["false_rejects"] = a.false_rejects;
    data["border"] = json_f32_wide(r_.border);
    // These three fields are absent, not zero, when nothing was classified, so a receiver must
    // look for them first.
    if (classified != 0) {
      data["classified"] = classified;
      data["classified_right"] = classified_right;
      data["accuracy"] = double(classified_right) / double(classified);
    }
    const Row& last = r_.rows.back();
    auto event = std::make_shared<const NodeEvent>(
        NodeEvent::make(ctx.node_id, "evaluation", share_text(last.source), last.frame, std::move(data)));
    ctx.send("events", Packet(SharedEvent(std::move(event))));
  }

  Settings s_;
  Results r_;
  // Indices, not pointers, because the rows may move in memory as they grow. They stay right since
  // rows are only appended during a run.
  std::unordered_map<std::string, size_t> row_of_part_;
  std::deque<Pending> pending_;
  // Per judging input, per source: the frame number up to which it promised nothing more.
  std::map<std::string, uint64_t, std::less<>> promised_[2];
  size_t judging_inputs_ = 1;
  Clock::time_point last_write_;
  bool changed_ = false;
  bool keep_pictures_ = false;
};

}  // namespace

std::unique_ptr<runtime::Node> logic_evaluate_factory(runtime::BuildContext& b) {
  const auto& view = b.view();
  Settings s;
  // A value of blanks alone counts as no truth file. With a file given, the name pattern is not
  // read at all.
  if (!trim_unicode(view.text("truth")).empty()) {
    const fs::path path = b.path_param("truth");
    s.table = evaluation::read_truth_csv(path);
    b.log(runtime::LogLevel::Info, count_text(s.table->size(), "part", "parts") + " in the truth file");
    s.truth_from = path.filename().string();
  } else {
    s.pattern = std::string(trim_unicode(view.text("bad_names")));
    if (!s.pattern.empty()) s.truth_from = "names like " + s.pattern;
  }
  s.border = float(view.number("border"));
  s.folder = b.path_param("folder");
  s.pictures = view.boolean("pictures");
  return std::make_unique<EvaluateResultsNode>(std::move(s));
}

NodeSpec logic_evaluate_spec() {
  return NodeSpec::make("logic.evaluate", NodeCategory::Logic, "Evaluate Results",
                        "Check verdicts against the truth: right, missed, false rejects; compare two models; every "
                        "picture by score")
      .input(PortSpec::required("events", PortKind::Event))
      .input(PortSpec::optional("compare", PortKind::Event))
      .input(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("truth", "Truth file (optional)", "", false)
                 .extensions({"csv", "txt"})
                 .help("A CSV: picture name, then good/bad (ok/ng, pass/fail, 0/1). Names are matched without "
                       "folders and extensions"))
      .param(ParamSpec::text("bad_names", "Or: bad parts are named", "")
                 .help("Without a truth file: names (or folder/name) like this are bad, the rest good. * = "
                       "anything, e.g. *damaged*"))
      .param(ParamSpec::number("border", "Border", 0.5, 0.0, 1.0, 0.01)
                 .help("A score at or above this fails (0.5 is Anomaly Detection's learned border). Verdicts without "
                       "a score are used as they are. Try others in \u25a4 Results"))
      .param(ParamSpec::path("folder", "Save results in", "evaluation", true)
                 .help("results.json, results.csv and pictures/; replaced on every run"))
      .param(ParamSpec::boolean("pictures", "Keep pictures", true)
                 .help("A small copy of every judged picture, for the Results view (needs the frames input)"));
}

runtime::NodeKind logic_evaluate_kind() { return runtime::NodeKind::make(logic_evaluate_spec(), &logic_evaluate_factory); }

}  // namespace zorq::nodes
