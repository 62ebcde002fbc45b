/*
 * Gets one still picture out of a graph by running just the part that produces it. run_for_picture
 * finds the nearest frame source above the target, cuts the graph down to it and its inputs,
 * starts a run and blocks on a PictureChannel. The run's events go to picture_sink, which passes
 * on a usable preview or the reason none came, and the channel keeps only the first message. The
 * sink shares ownership of the channel, so the channel lives as long as either side needs it.
 */
#include "runtime/picture_run.h"

#include <deque>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/validate.h"
#include "runtime/run.h"

namespace zorq::runtime {

namespace {

// The frame source nearest upstream is taken, but not a detection block: its pictures are
// the camera's with boxes drawn on.
constexpr std::string_view kDetectKind = "ai.detect";

// Rounds down and clamps below zero: 1.9 s gives 1, -3 s gives 0.
uint64_t whole_seconds(std::chrono::nanoseconds d) { return uint64_t(std::max<int64_t>(0, d.count() / 1000000000)); }

}  // namespace

std::optional<std::string> find_picture_source(const Graph& graph, const NodeLibrary& library,
                                               std::string_view target) {
  std::deque<std::string> queue{std::string(target)};
  std::set<std::string, std::less<>> visited;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    // Edges are walked backwards, breadth first, so fewer hops win and ties between inputs of one
    // node go by the order of graph.edges. `visited` ends the search on a cycle.
    for (const Edge& edge : graph.edges) {
      if (edge.to.node != id || visited.count(edge.from.node)) continue;
      visited.insert(edge.from.node);
      const NodeInstance* node = find_node(graph, edge.from.node);
      if (!node) continue;
      if (const NodeKind* kind = library.get(node->kind); kind && node->kind != kDetectKind) {
        for (const PortSpec& out : kind->spec.outputs) {
          if (out.kind == PortKind::Frame) return node->id;
        }
      }
      // Reached for blocks without a frame output, for kinds the library lacks and for the
      // detection block, so the search goes on above them.
      queue.push_back(edge.from.node);
    }
  }
  return std::nullopt;
}

void PictureChannel::send_picture(Picture picture) {
  {
    std::lock_guard lock(mutex_);
    // The first message wins, so a Stopped event that follows a picture changes nothing.
    if (first_) return;
    first_.emplace(std::move(picture));
  }
  arrived_.notify();
}

void PictureChannel::send_error(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_.emplace(std::move(text));
  }
  arrived_.notify();
}

std::optional<std::variant<PictureChannel::Picture, std::string>> PictureChannel::wait(RunClock& clock,
                                                                                      SteadyTime deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Looked at before the clock, so a message already there is taken even past the deadline. A
      // wakeup without a message just loops. Moving out leaves first_ engaged, so later sends are
      // still dropped and the result can be taken once.
      if (first_) return std::move(first_);
    }
    if (clock.now() >= deadline) return std::nullopt;
    clock.wait_until(deadline, &arrived_);
  }
}

EventSink picture_sink(std::shared_ptr<PictureChannel> channel, std::string source, std::chrono::nanoseconds at) {
  const uint64_t at_ns = uint64_t(std::max<int64_t>(0, at.count()));
  return [channel = std::move(channel), source = std::move(source), at, at_ns](const RuntimeEvent& event) {
    if (auto* p = event.as<RuntimeEvent::Preview>()) {
      if (p->node != source) return;
      // Frames before the wanted time are skipped; one without a timestamp is accepted, as it
      // cannot be compared.
      if (p->media_pts && *p->media_pts < at_ns) return;
      channel->send_picture({p->jpeg, p->width, p->height, p->media_pts});
    } else if (auto* s = event.as<RuntimeEvent::Stopped>()) {
      if (s->error) {
        channel->send_error(*s->error);
      } else if (at_ns != 0) {
        channel->send_error(fmt::format("the video is shorter than {} s", whole_seconds(at)));
      } else {
        channel->send_error("the source ended without producing a frame");
      }
    }
  };
}

PictureResult run_for_picture(const Graph& graph, const NodeLibrary& library, std::string_view target,
                              RunOptions options, std::chrono::nanoseconds at, std::chrono::nanoseconds timeout) {
  const auto source = find_picture_source(graph, library, target);
  if (!source) throw Error(fmt::format("`{}` has no camera or other frame source upstream; connect one first", target));

  // The source and everything that feeds it.
  std::set<std::string> keep{*source};
  std::deque<std::string> work{*source};
  while (!work.empty()) {
    const std::string id = std::move(work.front());
    work.pop_front();
    for (const Edge& edge : graph.edges) {
      // insert reports whether the node is new, so each is queued once and a cycle ends.
      if (edge.to.node == id && keep.insert(edge.from.node).second) work.push_back(edge.from.node);
    }
  }
  Graph sub;
  sub.version = graph.version;
  for (const NodeInstance& node : graph.nodes) {
    if (!keep.count(node.id)) continue;
    NodeInstance copy = node;
    if (!copy.ui) copy.ui.emplace();
    // Only the source previews; flags set on other blocks are cleared in the copy, leaving the
    // caller's graph unchanged.
    copy.ui->preview = copy.id == *source;
    copy.ui->preview_port.reset();
    sub.nodes.push_back(std::move(copy));
  }
  for (const Edge& edge : graph.edges) {
    if (keep.count(edge.from.node) && keep.count(edge.to.node)) sub.edges.push_back(edge);
  }

  options.tap_width = options.preview_width;
  options.start_ns = uint64_t(std::max<int64_t>(0, at.count()));
  auto clock = options.clock ? options.clock : system_clock();
  auto channel = std::make_shared<PictureChannel>();

  const std::vector<std::string> order = validate_graph_against_registry(sub, library.specs());
  std::optional<std::variant<PictureChannel::Picture, std::string>> got;
  {
    RunningGraph run = start_run(sub, order, library, options, picture_sink(channel, *source, at));
    const SteadyTime now = clock->now();
    const auto room = std::chrono::duration_cast<SteadyTime::duration>(timeout);
    // Compared by subtraction because now + room could overflow for a huge timeout; the deadline
    // is then SteadyTime::max().
    const SteadyTime deadline = room > SteadyTime::max() - now ? SteadyTime::max() : now + room;
    got = channel->wait(*clock, deadline);
  }  // the run is stopped and joined here, whatever the wait gave

  if (!got) throw Error(fmt::format("no picture from `{}` within {} s", *source, whole_seconds(timeout)));
  if (auto* text = std::get_if<std::string>(&*got)) throw Error(*text);
  auto& picture = std::get<PictureChannel::Picture>(*got);
  PictureResult result;
  result.jpeg = std::move(picture.jpeg);
  result.width = picture.width;
  result.height = picture.height;
  result.from = *source;
  // Nanoseconds to seconds: 2500000000 gives 2.5.
  if (picture.media_pts) result.at_seconds = double(*picture.media_pts) / 1e9;
  return result;
}

}  // namespace zorq::runtime
