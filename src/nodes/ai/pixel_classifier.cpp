/*
 * Scores every pixel of a picture with a trained random forest and hands the scores on as a
 * one-class probability map. The node waits for a model, loads the forest once, logs a summary and
 * then leaves the picture loop, the mask and the overlay to the functions it shares with the
 * Segment node.
 */
#include "nodes/ai/pixel_classifier.h"

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "classifiers/forest.h"
#include "core/text.h"
#include "nodes/ai/segment.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// Keeps only the folder and the spec from build time; the forest is loaded in run, because the
// model may come from the `model` input instead of the folder.
class PixelClassifyNode final : public runtime::Node {
 public:
  PixelClassifyNode(std::filesystem::path folder, NodeSpec spec) : folder_(std::move(folder)), spec_(std::move(spec)) {}

  void run(NodeContext& ctx) override {
    auto chosen = wait_for_trained_model(ctx, folder_, spec_);
    // No model was obtained, so the node ends without loading or sending anything.
    if (!chosen) return;
    const classifiers::PixelForest forest = classifiers::load_pixel_forest(chosen->folder);
    std::string mostly;
    for (const auto& [name, importance] : classifiers::top_forest_features(forest, 2))
      mostly += (mostly.empty() ? "" : ", ") + name;
    ctx.log_info(fmt::format("{} \u00b7 {} \u00b7 mostly {}", count_text(forest.trees.size(), "tree", "trees"),
                             count_text(forest.meta.feature_names.size(), "feature", "features"), mostly));

    // The callback borrows the forest by reference, which holds because the loop finishes before
    // run returns. The map takes the frame's own size, as the overlay requires, and its single
    // class makes the mask grey and the overlay use the first palette colour.
    run_probability_frames(ctx, *chosen, [&](const Frame& frame) {
      infer::ProbabilityMap map;
      map.values = classifiers::pixel_forest_predict(forest, frame);
      map.width = frame.width;
      map.height = frame.height;
      map.classes = 1;
      return map;
    });
  }

 private:
  std::filesystem::path folder_;
  NodeSpec spec_;
};

}  // namespace

// The names "threshold", "opacity", "mask" and "overlay" must stay as they are:
// send_probability_outputs looks them up by these strings.
NodeSpec ai_pixel_classify_spec() {
  return NodeSpec::make("ai.pixel_classify", NodeCategory::Ai, "Pixel Classifier",
                        "Classical ML (random forest) per pixel: outputs a probability mask and an overlay")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("model", PortKind::Model))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("mask", PortKind::Frame))
      .output(PortSpec::optional("overlay", PortKind::Frame))
      .param(ParamSpec::path("model", "Model", "models/pixel-classifier", true)
                 .help("A folder from the Pixel classifier recipe (\u2697 Train). Not used while a Train Model "
                       "block is wired to the `model` input"))
      .param(ParamSpec::number("threshold", "Threshold", 0.5, 0.05, 0.95, 0.05)
                 .help("Pixels at least this likely are drawn on the overlay")
                 .hot())
      .param(ParamSpec::number("opacity", "Overlay opacity", 0.8, 0, 1, 0.1).hot())
      .model_param("model", ModelSource::Recipe);
}

runtime::NodeKind ai_pixel_classify_kind() {
  return runtime::NodeKind::make(ai_pixel_classify_spec(), [](runtime::BuildContext& ctx) -> std::unique_ptr<runtime::Node> {
    return std::make_unique<PixelClassifyNode>(ctx.path_param("model"), ctx.view().spec());
  });
}

}  // namespace zorq::nodes
