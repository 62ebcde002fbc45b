#include "runtime/monitor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/text.h"
#include "imaging/preview.h"
#include "runtime/node.h"

namespace zorq::runtime {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kStatsEvery = std::chrono::seconds(1);

}  // namespace

Json detection_items(const DetectionSet& set) {
  Json items = Json::array();
  const size_t n = std::min<size_t>(set.detections.size(), 20);
  for (size_t i = 0; i < n; ++i) {
    const Detection& d = set.detections[i];
    Json item = Json::object();
    item["label"] = d.label ? *d.label : std::to_string(d.class_id);
    item["score"] = json_f32_wide(std::round(d.score * 1000.0f) / 1000.0f);
    Json box = Json::array();
    for (float v : {d.x1, d.y1, d.x2, d.y2}) box.push_back(json_f32_wide(std::round(v)));
    item["box"] = std::move(box);
    items.push_back(std::move(item));
  }
  return items;
}

Json packet_summary(const Packet& packet) {
  Json j = Json::object();
  if (auto* f = std::get_if<Frame>(&packet)) {
    j["type"] = "picture";
    j["width"] = f->width;
    j["height"] = f->height;
    j["seq"] = f->seq;
  } else if (auto* d = std::get_if<SharedDetections>(&packet)) {
    const DetectionSet& set = **d;
    j["type"] = "detections";
    j["frame"] = set.seq;
    j["count"] = set.detections.size();
    j["items"] = detection_items(set);
  } else if (auto* e = std::get_if<SharedEvent>(&packet)) {
    const NodeEvent& ev = **e;
    j["type"] = "event";
    j["kind"] = ev.kind;
    j["frame"] = ev.frame;
    j["data"] = ev.data;
  } else if (auto* m = std::get_if<SharedModel>(&packet)) {
    j["type"] = "model";
    j["folder"] = (*m)->folder.string();
    j["recipe"] = (*m)->recipe;
  }
  return j;
}

std::chrono::nanoseconds tap_interval(float preview_fps) {
  const float secs = 1.0f / std::min(10.0f, std::max(0.1f, preview_fps));
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(secs) * 1e9));
}

void tap_preview_loop(const TapArgs& args) {
  // A preview is small work: done on this thread, it never wakes the compute workers the
  // blocks are using, and the tap never waits for one of them to be scheduled.
  const SerialLoops serial;
  DetectionBacklog backlog(std::chrono::milliseconds(50));
  const auto clock = args.clock ? args.clock : system_clock();
  std::optional<SteadyTime> last;
  for (;;) {
    // Between two previews the tap sleeps instead of waking for every frame: its queue keeps
    // the newest frame meanwhile, which is the one the next preview shows.
    if (last) {
      const SteadyTime next = *last + args.interval;
      while (clock->now() < next && !args.frames->is_closed()) clock->wait_until(next, args.wake.get());
    }
    auto packet = args.frames->recv();
    if (!packet) break;
    auto* frame = std::get_if<Frame>(&*packet);
    if (!frame) continue;
    // Frames before the asked media time neither preview nor start the rate limit.
    if (frame->media_pts && *frame->media_pts < args.start_ns) continue;
    const SteadyTime t = clock->now();
    if (last && t - *last < args.interval) continue;
    SharedDetections set = backlog.take(args.detections.get(), *frame);
    // Probes read the frame as received, so a 16-bit frame keeps its readings.
    args.probe_frames->set(args.node, *frame);
    try {
      const Frame display = frame->to_display_rgb8();
      std::span<const Detection> boxes;
      if (set) boxes = set->detections;
      imaging::RgbImage image = imaging::render_preview(display, boxes, true, args.width);
      std::vector<uint8_t> jpeg = imaging::encode_jpeg(image, 70);
      emit(args.sink, RuntimeEvent{RuntimeEvent::Preview{frame->media_pts, args.node, std::move(jpeg),
                                                         set ? set->detections.size() : 0, image.width,
                                                         image.height}});
    } catch (const std::exception& e) {
      // A picture that cannot be shown is skipped; the tap goes on with the next one.
      logger("zorq_runtime::node")->debug("preview skipped: {} node={}", error_text(e), args.node);
    }
    last = t;
  }
}

StatsTracker::StatsTracker(StatusList statuses, SteadyTime start)
    : statuses_(std::move(statuses)), last_(start), seen_(statuses_.size(), {0, 0}), drops_seen_(seen_) {}

void StatsTracker::report_stopped(const EventSink& sink) const {
  for (const auto& [node, status] : statuses_) {
    const uint64_t frames = status->stopped_frames.load(std::memory_order_relaxed);
    const uint64_t other = status->stopped_other.load(std::memory_order_relaxed);
    if (frames == 0 && other == 0) continue;
    std::string what;
    if (frames > 0) what = count_text(frames, "picture", "pictures");
    if (other > 0) what += (what.empty() ? "" : " and ") + count_text(other, "result", "results");
    send_status(node, sink, what + " not processed: the run was stopped", LogLevel::Info);
  }
}

void StatsTracker::report_drops(const EventSink& sink) {
  for (size_t i = 0; i < statuses_.size(); ++i) {
    const auto& [node, status] = statuses_[i];
    const uint64_t frames = status->dropped_frames.load(std::memory_order_relaxed);
    const uint64_t other = status->dropped_other.load(std::memory_order_relaxed);
    if (std::make_pair(frames, other) == drops_seen_[i]) continue;
    drops_seen_[i] = {frames, other};
    std::string what;
    if (frames > 0) what = count_text(frames, "picture", "pictures");
    if (other > 0) what += (what.empty() ? "" : " and ") + count_text(other, "result", "results");
    send_status(node, sink,
                what + " dropped so far: the block is slower than its live source and takes the newest",
                LogLevel::Warn);
  }
}

bool StatsTracker::all_finished() const {
  return std::all_of(statuses_.begin(), statuses_.end(),
                     [](const auto& s) { return s.second->finished.load(std::memory_order_acquire); });
}

std::vector<NodeStats> StatsTracker::take(SteadyTime now) {
  const float dt = std::chrono::duration<float>(now - last_).count();
  last_ = now;
  std::vector<NodeStats> out;
  out.reserve(statuses_.size());
  for (size_t i = 0; i < statuses_.size(); ++i) {
    const auto& [node, status] = statuses_[i];
    const uint64_t frames = status->frames.load(std::memory_order_relaxed);
    const uint64_t busy = status->busy_ns.load(std::memory_order_relaxed);
    const uint64_t d_frames = frames - seen_[i].first;
    const uint64_t d_busy = busy - seen_[i].second;
    seen_[i] = {frames, busy};
    NodeStats s;
    s.node = node;
    s.frames = frames;
    s.skipped = status->skipped.load(std::memory_order_relaxed);
    s.queue_growths = status->queue_growths.load(std::memory_order_relaxed);
    s.fps = static_cast<float>(d_frames) / std::max(dt, 0.001f);
    s.busy_ms = d_frames == 0 ? 0.f : static_cast<float>(d_busy) / static_cast<float>(d_frames) / 1e6f;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<SteadyTime> send_kept_status_lines(const StatusList& statuses, const EventSink& sink, SteadyTime now,
                                                 bool ended) {
  std::optional<SteadyTime> next;
  for (const auto& [node, status] : statuses) {
    const auto due = status->lines.send_kept(now, ended, [&](std::string_view text, LogLevel level) {
      send_status(node, sink, text, level);
    });
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

void run_monitor_loop(std::shared_ptr<RunShared> shared, StatusList statuses, EventSink sink, TapDoneList taps) {
  RunClock& clock = *shared->clock;
  const StatusList lines = statuses;
  std::optional<SteadyTime> line_due;
  StatsTracker stats(std::move(statuses), clock.now());
  // The last previews go out before the stopped event: a picture run of a source that sends
  // one picture and ends must see that picture, not "ended without producing a frame".
  auto ended = [&] {
    if (shared->stopping.load() && !shared->let_go_counted.load()) return false;
    return stats.all_finished() &&
           std::all_of(taps.begin(), taps.end(), [](const auto& t) { return t->load(std::memory_order_acquire); });
  };
  for (;;) {
    // The tick is cut short only when the run has ended, so a stop returns at once; a kept
    // status line that falls due sooner shortens it.
    const SteadyTime deadline = std::min(clock.now() + kTick, line_due.value_or(SteadyTime::max()));
    while (clock.wait_until(deadline, &shared->node_finished)) {
      if (ended()) break;
    }
    // Read before the port values, so values sent just before a block finished still go out.
    const bool all_finished = ended();

    auto values = shared->take_port_values();
    if (!values.empty()) {
      RuntimeEvent::PortValues event;
      event.values.reserve(values.size());
      for (auto& [key, packet] : values) {
        try {
          event.values.push_back(PortValue{key.first, key.second, packet_summary(packet)});
        } catch (const std::exception& e) {
          logger("zorq_runtime::node")->warn("port value skipped: {} node={}", error_text(e), key.first);
        }
      }
      values.clear();
      emit(sink, RuntimeEvent{std::move(event)});
    }

    const SteadyTime now = clock.now();
    // Kept lines of finished blocks go out before the last statistics and the stopped event.
    line_due = send_kept_status_lines(lines, sink, now, all_finished);
    if (now - stats.last() >= kStatsEvery || all_finished) {
      stats.report_drops(sink);
      emit(sink, RuntimeEvent{RuntimeEvent::Stats{stats.take(now)}});
    }

    if (all_finished) {
      stats.report_stopped(sink);
      RuntimeEvent::Stopped stopped;
      if (auto err = shared->first_error()) {
        stopped.error = fmt::format("{}: {}", err->first, err->second);
        stopped.node = err->first;
      }
      emit(sink, RuntimeEvent{std::move(stopped)});
      return;
    }
  }
}

}  // namespace zorq::runtime
