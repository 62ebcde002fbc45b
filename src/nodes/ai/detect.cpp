/*
 * Runs object detection on frames through a detection service that several nodes may share. At
 * build time the model folder is checked, a service is looked up under a key that decides who
 * shares it, and the provider in use is logged. At run time the node gathers waiting frames into
 * one request, then sends each frame's detections followed by the frame itself. Progress promises
 * taken from the input are held back until the results they came with are out.
 */
#include "nodes/ai/detect.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/log.h"
#include "infer/batching.h"
#include "infer/model_meta.h"
#include "models/lookup.h"
#include "runtime/node.h"
#include "runtime/types.h"

namespace zorq::nodes {

using runtime::BuildContext;
using runtime::NodeContext;

namespace {

// Holds one use of a detection service for its whole life and turns the input queue into batched
// requests.
class DetectNode final : public runtime::Node {
 public:
  explicit DetectNode(infer::DetectionServiceUse service) : service_(std::move(service)) {}

  void run(NodeContext& ctx) override {
    const auto input = ctx.input("frames");
    if (ctx.lossless()) input->take_progress();
    // Upper limit for one request. With a limit of 4 and 6 frames waiting, the loop below makes a
    // request of 4 and then one of 2; it never waits for a batch to fill, as only the first recv
    // blocks.
    const size_t batch = std::max<size_t>(service_.info().max_batch, 1);
    std::vector<Frame> frames;
    // Promises that came with the batch: true only once its results are sent.
    std::vector<Progress> promises;
    const auto take = [&](Packet&& p) {
      if (auto* f = std::get_if<Frame>(&p)) {
        frames.push_back(std::move(*f));
      } else if (const auto* promise = std::get_if<Progress>(&p)) {
        promises.push_back(*promise);
      }
    };
    while (auto packet = input->recv()) {
      frames.clear();
      promises.clear();
      take(std::move(*packet));
      // Whatever is already waiting goes in the same request, up to the batch size.
      while (frames.size() < batch) {
        auto more = input->try_recv();
        if (!more) break;
        take(std::move(*more));
      }
      // A round may have brought promises alone. Skipping it also keeps detect from dividing by
      // zero frames.
      if (!frames.empty()) detect(ctx, frames);
      for (const Progress& p : promises) ctx.pass_over(p);
    }
  }

 private:
  // One request for the frames; each one's detections and the frame itself are sent.
  void detect(NodeContext& ctx, std::vector<Frame>& frames) {
    const auto start = std::chrono::steady_clock::now();
    const auto threshold = static_cast<float>(ctx.number("threshold"));
    auto lists = infer::detection_request(service_, frames, threshold);
    // The request's time is split evenly so that each frame is counted with its part: 60 ms for 3
    // frames counts as 20 ms each.
    const auto share = (std::chrono::steady_clock::now() - start) / frames.size();
    for (size_t k = 0; k < frames.size(); ++k) {
      // Lists and frames are paired by position. The detections go first because the next line
      // moves the frame away.
      ctx.send_detections(frames[k], std::move(lists[k]));
      ctx.send("frames", Packet(std::move(frames[k])));
      ctx.status->count(share);
    }
  }

  infer::DetectionServiceUse service_;
};

std::unique_ptr<runtime::Node> build_detect(BuildContext& ctx) {
  const std::string precision = ctx.view().text("precision");
  const std::string device = ctx.view().text("device");
  const infer::DeviceChoice choice = infer::device_choice(device, precision);
  const std::filesystem::path folder = ctx.path_param("model");
  if (auto problem = models::model_problem_for_block(folder, ctx.view().spec())) throw *problem;

  const bool share = ctx.view().boolean("share");
  // Sharing needs both the setting and a model that accepts a variable batch; the model's metadata
  // is read only when the setting is on.
  const bool shared = share && infer::load_model_meta(folder).dynamic_batch();
  // The key decides who shares. The plain folder lets nodes with equal device and precision meet
  // in one service, while an added node id, as in "models/rfdetr-small#n1", keeps this node's
  // service to itself. The real folder is passed separately below, so the suffix never serves as a
  // path to load.
  const std::filesystem::path key_model = shared ? folder : std::filesystem::path(folder.string() + "#" + ctx.node_id());

  // Without a set of services from the build context the node makes its own, so there is nobody to
  // share with.
  auto services = ctx.detection_services ? ctx.detection_services : std::make_shared<runtime::DetectionServices>();
  infer::DetectionServiceUse use =
      infer::shared_detection_service(*services, {key_model, device, precision}, folder, choice, ctx);
  const infer::DetectionServiceInfo& info = use.info();

  // Stays empty when sharing was not asked for; a model that cannot batch is mentioned only if it
  // was.
  std::string suffix;
  if (shared) {
    suffix = fmt::format(" \u00b7 batched across cameras (up to {})", info.max_batch);
  } else if (share) {
    suffix = " \u00b7 not shared (model was exported for single images; re-export it to batch)";
  }
  const std::string provider(infer::display_name(info.provider));
  // Auto is reported as a fallback only when it did not get the first provider it tried.
  const bool fell_back = choice.kind == infer::DeviceChoice::Kind::Auto &&
                         info.provider != infer::providers_for(choice).front();
  if (!fell_back) {
    ctx.log(runtime::LogLevel::Info, fmt::format("Running on {}{}", provider, suffix));
  } else {
    const std::string first = info.fallbacks.empty() ? std::string() : info.fallbacks.front();
    logger("zorq_runtime::nodes::detect")->warn("{} fell back to {}: {}", ctx.node_id(), provider, first);
    ctx.log(runtime::LogLevel::Warn, fmt::format("Running on {}{}{}", provider, suffix, fallback_note(first)));
  }
  return std::make_unique<DetectNode>(std::move(use));
}

}  // namespace

// Turns a provider error into a short note. Texts that point to an absent library get a fixed hint
// on what to enable; others are quoted by their first line, without a trailing carriage return.
std::string fallback_note(std::string_view first) {
  if (first.find("is missing") != std::string_view::npos || first.find("Error 126") != std::string_view::npos ||
      first.find("cannot open shared object") != std::string_view::npos)
    return " \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)";
  std::string_view line = first.substr(0, first.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Cut at 160 characters, not bytes, so a cut never splits one.
  size_t chars = 0, end = 0;
  // The lead byte gives the length of each UTF-8 character: 0x41 is 1 byte, 0xC3 starts 2, 0xE2
  // starts 3 and 0xF0 starts 4. A sequence broken off at the end can push the position past the
  // line, hence the min in the return.
  while (end < line.size() && chars < 160) {
    const auto c = static_cast<unsigned char>(line[end]);
    end += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++chars;
  }
  return fmt::format(" \u2014 TensorRT unavailable: {}", line.substr(0, std::min(end, line.size())));
}

// Only the threshold is hot, and it is read for each request. The model, device, precision and
// sharing settings are read in build_detect, where the service is chosen.
NodeSpec ai_detect_spec() {
  return NodeSpec::make("ai.detect", NodeCategory::Ai, "Detect", "Object detection (RF-DETR on ONNX Runtime)")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .param(ParamSpec::path("model", "Model", "models/rfdetr-small", true).help("Folder with model.onnx and model.json"))
      .param(ParamSpec::number("threshold", "Threshold", 0.5, 0.05, 0.95, 0.05).help("Minimum confidence to report").hot())
      .param(ParamSpec::select("device", "Device", "auto", {"auto", "tensorrt", "cuda", "cpu"})
                 .help("auto = TensorRT if available, else CUDA, else CPU. TensorRT builds an engine on first use (a "
                       "minute or two), then reuses it."))
      .param(ParamSpec::select("precision", "Precision", "fp16", {"fp16", "fp32"})
                 .help("TensorRT only. FP16 is ~2x faster on RTX GPUs"))
      .param(ParamSpec::boolean("share", "Share across cameras", true)
                 .help("Detect nodes with the same model run as one batched detector: many cameras per GPU. Needs a "
                       "dynamic-batch model."))
      .model_param("model", ModelSource::Shipped);
}

runtime::NodeKind ai_detect_kind() { return runtime::NodeKind::make(ai_detect_spec(), &build_detect); }

}  // namespace zorq::nodes
