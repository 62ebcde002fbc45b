#include "nodes/ai/trained_model.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "models/lookup.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

size_t pixel_bytes(const Packet& p) {
  const auto* f = std::get_if<Frame>(&p);
  return f ? f->bytes().size() : 0;
}

}  // namespace

std::optional<ChosenModel> wait_for_trained_model(runtime::NodeContext& ctx, const std::filesystem::path& folder,
                                                  const NodeSpec& spec) {
  const auto model_queue = ctx.optional_input("model");
  if (!model_queue) {
    if (auto problem = models::model_problem_for_block(folder, spec)) throw *problem;
    return ChosenModel{folder, {}};
  }

  ChosenModel chosen;
  const auto take_model = [&](const Packet& packet) {
    const auto* model = std::get_if<SharedModel>(&packet);
    if (!model) return false;
    const TrainedModel& m = **model;
    if (m.target_kind && *m.target_kind != spec.kind)
      throw Error(fmt::format("the Train Model recipe `{}` makes models for another block ({}), not {}", m.recipe,
                              *m.target_kind, spec.title));
    if (auto problem = models::model_problem_for_block(m.folder, spec)) throw *problem;
    chosen.folder = m.folder;
    return true;
  };
  // A stop closes every queue: a queue closed by the stop is no Train Model failure.
  const auto ended = [&]() -> std::optional<ChosenModel> {
    if (ctx.stopped()) return std::nullopt;
    throw Error("Train Model ended without a model (it was stopped or failed), so there is nothing to run");
  };

  const auto frames = ctx.optional_input("frames");
  if (ctx.lossless()) {
    // The pictures wait in their queue, none let go: when the training needs the same source's
    // pictures first, the run's stall watch lets that queue hold them (within the run's queue
    // budget), which it can only do while this wait counts.
    ctx.log_info("Waiting for the model from Train Model \u00b7 the pictures wait for it in their queue");
    while (std::optional<Packet> packet = model_queue->recv())
      if (take_model(*packet)) return chosen;
    return ended();
  }

  // A live line keeps its pictures coming meanwhile, the newest ones held; the wait looks
  // again every kPoll for them and for the status line.
  size_t held_bytes = 0;
  size_t skipped = 0;
  std::optional<runtime::SteadyTime> last_status;
  while (true) {
    if (ctx.stopped()) return std::nullopt;
    auto packet = model_queue->recv_timeout(kPoll);
    if (!packet && model_queue->is_closed()) return ended();
    if (packet && take_model(*packet)) return chosen;
    if (frames) {
      while (auto p = frames->try_recv()) {
        held_bytes += pixel_bytes(*p);
        chosen.held.push_back(std::move(*p));
        while (held_bytes > kMaxHeldBytes && chosen.held.size() > 1) {
          held_bytes -= pixel_bytes(chosen.held.front());
          chosen.held.pop_front();
          ++skipped;
          ctx.status->skipped.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    const auto now = ctx.clock().now();
    if (!last_status || now - *last_status >= std::chrono::seconds(1)) {
      last_status = now;
      ctx.log_info(fmt::format(
          "Waiting for the model from Train Model \u00b7 {} held{}", count_text(chosen.held.size(), "picture", "pictures"),
          skipped ? fmt::format(" \u00b7 {} skipped (memory)", count_text(skipped, "older one", "older ones")) : ""));
    }
  }
}

}  // namespace zorq::nodes
