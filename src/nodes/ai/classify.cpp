/*
 * Classifies whole pictures and reports a verdict for each. The factory checks the model folder,
 * reads which of two kinds it holds, a network or stored examples on top of a backbone, and
 * prepares a matching loader that runs once. The node then scores each frame, turns the scores
 * into a verdict, and sends a detection covering the frame, a "class" event and the frame itself.
 */
#include "nodes/ai/classify.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "classifiers/classifier.h"
#include "core/error.h"
#include "core/text.h"
#include "infer/engine_cache.h"
#include "models/lookup.h"
#include "nodes/library.h"
#include "runtime/build_context.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
namespace fs = std::filesystem;

namespace {

infer::DeviceChoice classify_device(const std::string& text) {
  if (text == "tensorrt") return infer::DeviceChoice::tensorrt(infer::Precision::Fp16);
  if (text == "cuda") return infer::DeviceChoice::cuda();
  if (text == "cpu") return infer::DeviceChoice::cpu();
  return infer::DeviceChoice::automatic();
}

class ClassifyNode final : public runtime::Node {
 public:
  explicit ClassifyNode(classifier::LoadedClassifier model) : model_(std::move(model)) {}

  void run(NodeContext& ctx) override {
    runtime::InOrderInput input(ctx, ctx.input("frames"));
    const std::vector<std::string>& names = classifier::class_names(model_);
    while (std::optional<Packet> packet = input.next()) {
      const auto in_hand = std::chrono::steady_clock::now();
      if (const Frame* frame = std::get_if<Frame>(&*packet)) {
        const std::vector<float> scores = classifier::classify_picture(model_, *frame);
        const Json part = frame->picture_name ? Json(*frame->picture_name) : Json(nullptr);
        // The limit is read for every picture and affects only the reported name, not which class
        // is best.
        ClassVerdict v = class_verdict(scores, names, ctx.number("min_confidence"), part);
        runtime::add_truth_fields(v.data, frame->dataset_product, frame->truth_label);
        Detection whole;
        whole.x2 = float(frame->width);
        whole.y2 = float(frame->height);
        whole.label = std::make_shared<const std::string>(v.reported);
        whole.score = v.score;
        // Still the best class when the label says "unsure".
        whole.class_id = uint32_t(v.best);
        ctx.send_detections(*frame, {whole});
        ctx.send_event(*frame, "class", std::move(v.data));
        ctx.send("frames", *packet);
      }
      ctx.count_packet(in_hand);
    }
  }

 private:
  classifier::LoadedClassifier model_;
};

std::string provider_text(const classifier::LoadedClassifier& model) {
  if (const auto* n = std::get_if<classifier::NetworkClassifier>(&model))
    return fmt::format("{} on {}", n->classifier.meta.variant, infer::display_name(n->classifier.session.provider));
  return fmt::format("features on {}",
                     infer::display_name(std::get<classifier::EmbeddingClassifier>(model).backbone.provider()));
}

// A "model.json" whose family the folder check cannot read (text after the object, no text
// `family`, bytes that are not UTF-8) goes to the classifier's own reader, which says what is
// wrong with it.
bool family_unreadable(const fs::path& folder) {
  std::error_code ec;
  // Without the file the answer is false, so the folder check's own problem is the one thrown.
  if (!fs::is_regular_file(folder / "model.json", ec)) return false;
  const std::optional<Json> meta = models::read_model_json(folder);
  return !meta || !meta->is_object() || !meta->contains("family") || !(*meta)["family"].is_string();
}

std::unique_ptr<runtime::Node> ai_classify_factory(runtime::BuildContext& ctx) {
  const infer::DeviceChoice device = classify_device(ctx.view().text("device"));
  const fs::path folder = ctx.path_param("model");
  // The problem is held back only when the family cannot be read; the reader on the next line then
  // gets to fail with its own reason.
  if (auto problem = models::model_problem_for_block(folder, ai_classify_spec()); problem && !family_unreadable(folder))
    throw *problem;
  const classifier::Header header = classifier::read_classifier_meta(folder);
  std::function<classifier::LoadedClassifier()> load;
  fs::path engine_folder = folder;
  if (header.kind == "network") {
    // Both loaders capture locals by reference, so they must run before this function returns.
    load = [&] { return classifier::load_network_classifier(folder, device); };
  } else {
    // std::function needs a copyable callable, and a shared pointer is copyable whatever it holds.
    // The loader moves the content out, so a second call would find it emptied.
    auto knn = std::make_shared<classifier::KnnClassifier>(classifier::load_knn_classifier(folder));
    // Here the engine belongs to the backbone, so the build test below has to look there and not
    // in the model folder.
    engine_folder = ctx.resolve_path(knn->info.backbone);
    load = [&, knn] {
      return with_context([&] { return "backbone " + display_path(engine_folder); },
                          [&] { return classifier::check_classifier_backbone(std::move(*knn), engine_folder, device); });
    };
  }
  classifier::LoadedClassifier model =
      infer::trt_build_needed(engine_folder, device)
          ? ctx.busy("Building TensorRT engine for this GPU (first run only, about 1 min)", load)
          : load();
  std::string checked;
  // Left out when the model carries no validation result. Accuracy is a fraction: 0.973 is shown
  // as 97.3%.
  if (const auto& v = classifier::validation_of(model))
    checked = fmt::format(" \u00b7 {:.1f}% right on {} it didn't learn from", double(v->accuracy) * 100.0,
                          count_text(v->pictures, "picture", "pictures"));
  ctx.log(runtime::LogLevel::Info, fmt::format("Running ({}) \u00b7 {} classes{}", provider_text(model),
                                               classifier::class_names(model).size(), checked));
  return std::make_unique<ClassifyNode>(std::move(model));
}

}  // namespace

// Finds the best class, replaces its name with "unsure" below the limit, and ranks the scores for
// the runner-up. A strict comparison lets the first of equal scores win.
ClassVerdict class_verdict(const std::vector<float>& scores, const std::vector<std::string>& names,
                           double min_confidence, const Json& part) {
  ClassVerdict v;
  float best = -std::numeric_limits<float>::max();
  for (size_t c = 0; c < scores.size(); ++c)
    if (scores[c] > best) {
      best = scores[c];
      v.best = c;
    }
  v.score = scores.empty() ? 0.0f : scores[v.best];
  const std::string best_name = v.best < names.size() ? names[v.best] : std::string();
  // A score equal to the limit passes. At a limit of 0.7, 0.62 is reported as "unsure", while the
  // event's `best` keeps the class name.
  v.reported = min_confidence > double(v.score) ? std::string("unsure") : best_name;
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so ties keep class order: scores 0.4, 0.4, 0.2 make class 0 best and class 1 the
  // runner-up.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto key = [](float f) {
      const auto i = std::bit_cast<int32_t>(f);
      // Turns the float's bits into an integer that sorts the same way. For negatives the shift
      // yields a mask of the low 31 bits, and flipping them puts larger magnitudes lower. Even NaN
      // gets a fixed place, whereas comparing floats directly would break the ordering the sort
      // requires.
      return i ^ int32_t(uint32_t(i >> 31) >> 1);
    };
    return key(scores[a]) > key(scores[b]);
  });
  // Rounded for the event only; the limit was tested on the full value, so 0.6996 can read 0.7 and
  // still be "unsure" at 0.7.
  const float rounded = std::round(v.score * 1000.0f) / 1000.0f;
  v.data = Json::object();
  v.data["class"] = v.reported;
  v.data["best"] = best_name;
  v.data["confidence"] = json_f32(rounded);
  // Null when there are fewer than two scores or the second class has no name.
  v.data["runner_up"] = order.size() >= 2 && order[1] < names.size() ? Json(names[order[1]]) : Json(nullptr);
  v.data["part"] = part;
  return v;
}

runtime::NodeKind ai_classify_kind() { return runtime::NodeKind::make(ai_classify_spec(), ai_classify_factory); }

}  // namespace zorq::nodes
