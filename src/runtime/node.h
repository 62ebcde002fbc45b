#pragma once
// How a running block sees the rest of the graph: its input queues, the subscribers of its
// outputs, its counters, the run's shared state and event sink. Every operation here may be
// called from several threads of one block at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/packet.h"
#include "core/queue.h"
#include "runtime/params.h"
#include "runtime/types.h"

namespace zorq::runtime {

using QueuePtr = std::shared_ptr<FrameQueue>;

class NodeContext {
 public:
  std::string node_id;
  std::map<std::string, QueuePtr, std::less<>> inputs;                 // connected inputs only
  std::map<std::string, std::vector<QueuePtr>, std::less<>> outputs;  // outputs with subscribers only
  std::shared_ptr<NodeStatus> status = std::make_shared<NodeStatus>();
  std::shared_ptr<RunShared> shared;
  EventSink sink;
  NodeParams params;
  // Set when the run's queues make senders wait and two inputs of this block are fed from a
  // common upstream block (a diamond): waiting on one input must then keep the other moving,
  // or the shared source stalls behind it. The run relieves such inputs in their queues
  // (relieve_each_other); the pairing helpers below also take the other input aside
  // themselves, so that they keep what they set aside in order (see recv_keeping_moving).
  bool relieve_inputs = false;

  // The queue of a required input; Error "input `{}` is not connected".
  QueuePtr input(std::string_view port) const;
  // The queue of an optional input, or null.
  QueuePtr optional_input(std::string_view port) const;

  // Sends clones to every subscriber; a packet that is not a frame also becomes the port's
  // latest value for the editor. False when every subscriber has closed (nobody takes more).
  bool send(std::string_view port, const Packet& packet);
  // The same, handing the packet itself to the last subscriber (one clone fewer).
  bool send(std::string_view port, Packet&& packet);
  // A DetectionSet made from the frame, on "detections".
  bool send_detections(const Frame& frame, std::vector<Detection> detections);
  // A NodeEvent made from the frame, on "events".
  bool send_event(const Frame& frame, std::string kind, Json data);

  // A status line: a log line (target zorq_runtime::node) and a log event, with secrets
  // taken out. No rate limit of their own; a line status_line held back is sent before them.
  void log_info(std::string_view text) const;
  void log_warn(std::string_view text) const;
  // A status line of a block that reports for every packet: sent now when at least 500 ms
  // (run clock) have passed since the last one sent this way, else kept for the run's monitor
  // to send once they have (StatusLines); true when sent now.
  bool status_line(std::string_view text, LogLevel level = LogLevel::Info);

  std::vector<std::string> take_commands() const;
  void set_probe_frame(const Frame& frame) const;
  bool stopped() const noexcept { return shared->stop.load(std::memory_order_relaxed); }

  // Counts one handled packet whose work began at `in_hand`.
  void count_packet(std::chrono::steady_clock::time_point in_hand) const;

  const RunClock& clock() const { return *shared->clock; }

  // Parameters as they are now (hot edits included).
  double number(std::string_view key) const { return params.number(key); }
  int64_t integer(std::string_view key) const { return params.integer(key); }
  std::string text(std::string_view key) const { return params.text(key); }
  bool boolean(std::string_view key) const { return params.boolean(key); }

 private:
  void send_now(std::string_view text, LogLevel level) const;
};

// One status line of `node`: a log line (target zorq_runtime::node) and a log event, with
// secrets taken out.
void send_status(const std::string& node, const EventSink& sink, std::string_view text, LogLevel level);

// Adds "truth" and then "dataset_product" to object data (other data stays as it is).
void add_truth_fields(Json& data, const SharedText& dataset_product, const SharedText& truth_label);

// A warn status line for `node` from threads a block starts for itself.
using NodeLogFn = std::function<void(std::string_view text)>;
NodeLogFn forward_node_log(std::string node, EventSink sink);

// Receives from `main`. While it waits and a sender is held up on `other` (blocking queues),
// one packet of `other` at a time is handed to `take_other`, so a block waiting for one input
// never keeps the source that feeds both of its inputs stuck behind the other. None once
// `main` has ended.
std::optional<Packet> recv_keeping_moving(FrameQueue& main, FrameQueue* other,
                                          const std::function<void(Packet)>& take_other);

// Pairs the frames of a block's main input A with frames of its input B, by frame number
// ("same frame") or the newest B frame ("latest").
class FramePair {
 public:
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kMaxBacklogA = 64;

  // `a` may be null (then nothing relieves it); `relieve` makes waits on one input take from
  // the other when its sender is held up.
  FramePair(bool latest_mode, QueuePtr b, QueuePtr a = nullptr, bool relieve = false);

  // Files one received result of input B (none: B ended).
  void file_b(std::optional<Packet> received);
  // The B frame for this A frame, or none (skip the A frame).
  std::optional<Frame> next(const Frame& a);
  // The next A frame: those set aside while waiting for B first, then from input A. None once
  // A has ended. Packets that are not frames are dropped.
  std::optional<Frame> next_a();

  uint64_t skipped() const noexcept { return skipped_; }
  bool b_ended() const noexcept { return b_ended_; }
  const std::deque<Frame>& pending() const noexcept { return pending_; }

 private:
  // Waits for the next packet of B, setting A's packets aside when A's sender is held up.
  void wait_b();
  void keep_a(Packet packet);

  QueuePtr a_;
  QueuePtr b_;
  bool relieve_ = false;
  std::optional<Frame> latest_;
  std::deque<Frame> pending_;
  std::deque<Frame> backlog_a_;
  std::set<std::string> b_sources_;
  uint64_t b_received_ = 0;
  uint64_t skipped_ = 0;
  bool latest_mode_ = false;
  bool b_ended_ = false;
};

// The paired loop of a two-input block: A frames with their B partners, B scaled to A's size,
// skipped A frames reported (rate-limited) and never counted.
class PairedFrames {
 public:
  // A is required; B may be unconnected (then every A frame comes alone).
  PairedFrames(NodeContext& ctx, std::string a_port, std::string b_port, bool latest_mode);

  struct Pair {
    Frame a;
    std::optional<Frame> b;
    std::chrono::steady_clock::time_point in_hand;  // for count_packet
  };
  // The next A frame and its partner; none once A has ended.
  std::optional<Pair> next();

  uint64_t skipped() const;

 private:
  std::string label(const std::string& port) const;

  NodeContext& ctx_;
  std::string a_port_;
  std::string b_port_;
  std::optional<FramePair> pair_;
  QueuePtr a_;
  std::optional<SteadyTime> last_skip_warning_;
  bool size_reported_ = false;
};

// Finds the detections that belong to a frame on a second input.
class DetectionBacklog {
 public:
  static constexpr size_t kMaxPending = 32;

  explicit DetectionBacklog(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  // The frame's detection set (it stays queued here), or none: no input, a newer set already
  // waiting, or nothing within the time-out.
  SharedDetections take(FrameQueue* detections, const Frame& frame);
  // The next frame of `frames`; while it waits and the detections' sender is held up, sets
  // are taken into the backlog. None once `frames` has ended; other packets are dropped.
  // `relieve` is the block's NodeContext::relieve_inputs.
  std::optional<Frame> next_frame(FrameQueue& frames, FrameQueue* detections, bool relieve);

  const std::deque<SharedDetections>& pending() const noexcept { return pending_; }

 private:
  void keep(Packet packet);
  std::chrono::nanoseconds timeout_;
  std::deque<SharedDetections> pending_;
};

}  // namespace zorq::runtime
