#pragma once
// What a running graph reports besides the blocks' own status lines: small JPEG previews of
// the outputs the editor shows ("tap:{}" threads) and, from one "monitor" thread, the latest
// port values, block statistics and the final stopped event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/packet.h"
#include "core/queue.h"
#include "runtime/types.h"

namespace zorq::runtime {

// The editor's summary of a packet: {"type": "picture" | "detections" | "event" | "model", ...}.
Json packet_summary(const Packet& packet);
// The first 20 detections as {"label", "score", "box"}.
Json detection_items(const DetectionSet& set);

// The time between two previews: 1 / min(10, max(0.1, fps)) s, in 32-bit float.
std::chrono::nanoseconds tap_interval(float preview_fps);

struct TapArgs {
  std::string node;
  std::shared_ptr<FrameQueue> frames;      // the frame tap
  std::shared_ptr<FrameQueue> detections;  // may be null
  EventSink sink;
  std::shared_ptr<ProbeFrames> probe_frames;
  std::chrono::nanoseconds interval{0};
  uint32_t width = 320;
  uint64_t start_ns = 0;
  std::shared_ptr<RunClock> clock = system_clock();
  // Ends the sleep between two previews when the frame tap may have closed (may be null).
  std::shared_ptr<Wakeup> wake;
};

// The body of a "tap:{}" thread; returns when the frame tap is closed and drained.
void tap_preview_loop(const TapArgs& args);

using StatusList = std::vector<std::pair<std::string, std::shared_ptr<NodeStatus>>>;

// Turns the blocks' running totals into rates between two statistics.
class StatsTracker {
 public:
  StatsTracker(StatusList statuses, SteadyTime start);
  // One NodeStats per block since the last call (or the start).
  std::vector<NodeStats> take(SteadyTime now);
  SteadyTime last() const noexcept { return last_; }
  bool all_finished() const;
  // Sends a warning for every block that dropped packets for want of time since the last call,
  // with its counts so far.
  void report_drops(const EventSink& sink);
  // Once, at the end: what the run's Stop let go at each block's inputs.
  void report_stopped(const EventSink& sink) const;

 private:
  StatusList statuses_;
  SteadyTime last_;
  std::vector<std::pair<uint64_t, uint64_t>> seen_;  // frames, busy_ns
  std::vector<std::pair<uint64_t, uint64_t>> drops_seen_;  // dropped frames, other packets
};

using TapDoneList = std::vector<std::shared_ptr<const std::atomic<bool>>>;

// Sends the status lines the blocks kept back whose interval has passed (every one once the
// run has `ended`); the time the next kept line is due, if any.
std::optional<SteadyTime> send_kept_status_lines(const StatusList& statuses, const EventSink& sink, SteadyTime now,
                                                 bool ended);

// The body of the "monitor" thread: port values every 250 ms, status lines the blocks kept back
// once they are due, statistics about once a second, and, once every block has finished and every tap in `taps` has sent its last preview, the
// last statistics and the stopped event.
void run_monitor_loop(std::shared_ptr<RunShared> shared, StatusList statuses, EventSink sink,
                      TapDoneList taps = {});

}  // namespace zorq::runtime
