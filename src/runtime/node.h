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
#include <type_traits>
#include <string>
#include <string_view>
#include <thread>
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
  // Packets sent on each output (set up by add_output), read by InHand.
  std::map<std::string, std::atomic<uint64_t>, std::less<>> sends;
  std::shared_ptr<NodeStatus> status = std::make_shared<NodeStatus>();
  std::shared_ptr<RunShared> shared;
  EventSink sink;
  NodeParams params;
  // An output with its subscribers, counted in `sends`.
  void add_output(std::string port, std::vector<QueuePtr> queues);
  // The queue of a required input; Error "input `{}` is not connected".
  QueuePtr input(std::string_view port) const;
  // The queue of an optional input, or null.
  QueuePtr optional_input(std::string_view port) const;

  // Sends clones to every subscriber; a packet that is not a frame also becomes the port's
  // latest value for the editor. False when every subscriber has closed (nobody takes more).
  bool send(std::string_view port, const Packet& packet);
  // The same, handing the packet itself to the last subscriber (one clone fewer).
  bool send(std::string_view port, Packet&& packet);
  // A Progress packet is never sent this way (the block may not know what it promises); these
  // send one on an output, or on every output, to the receivers that take them.
  void send_progress(std::string_view port, const Progress& progress) const;
  void pass_over(const Progress& progress) const;
  // A finite run, and some output has subscribers (which may take Progress packets).
  bool progress_wanted() const noexcept;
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
  // A thread of the block's own that works its queues: started through this, it is a member of
  // the run's stall watch for its whole life (a run's queues refuse the waits of any other
  // thread). join() keeps the block's thread away from the watch while it waits.
  class Thread {
   public:
    Thread() = default;
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins the thread if it still runs. While the block's thread is unwinding from an error,
    // the run is stopped first, so a helper waiting in a queue ends.
    ~Thread();
    // Waits for the thread, away from the stall watch; raises what its body raised.
    void join();

   private:
    friend class NodeContext;
    struct State;
    std::thread thread_;
    std::shared_ptr<State> state_;
  };
  Thread start_thread(std::string name, std::function<void()> body) const;
  StallWatch::Away away() const { return StallWatch::Away(shared ? shared->stall : nullptr); }
  // A run without live sources: wait for room or for a partner, never drop (RunShared::lossless).
  bool lossless() const noexcept { return shared && shared->lossless; }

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

// The next frame of `input`, passing over packets that are not frames; none once it has ended.
std::optional<Frame> next_frame(FrameQueue& input);

// The packet a block works on, from its receipt until the next one (or end()): each output that
// sent nothing meanwhile then gets the promise that nothing of that frame number comes there,
// so that a pairing further down lets its own frame of that number go instead of waiting for
// it. Only for a block that sends what it sends for a packet before it takes the next one.
class InHand {
 public:
  explicit InHand(NodeContext& ctx) : ctx_(ctx) {}
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
  ~InHand() { end(); }
  // Ends the hand before and takes this packet in hand.
  void begin(const Packet& packet);
  void end();

 private:
  NodeContext& ctx_;
  std::optional<Progress> hand_;
  std::vector<uint64_t> sent_before_;
};

// One input that a block handles a packet at a time, in order, each in hand (InHand); the
// promises that come on it are passed on to every output.
class InOrderInput {
 public:
  // Asks `queue` for promises.
  InOrderInput(NodeContext& ctx, QueuePtr queue);
  // The next packet that is not a promise, in hand; none once the input has ended, or (with
  // a time-out) when nothing came in that time: then ended() tells which.
  std::optional<Packet> next(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  bool ended() const { return ended_; }
  FrameQueue& queue() const { return *queue_; }

 private:
  NodeContext& ctx_;
  QueuePtr queue_;
  InHand hand_;
  bool ended_ = false;
};

// Pairs the frames of a block's main input A with frames of its input B, by frame number
// ("same frame") or the newest B frame ("latest").
class FramePair {
 public:
  // B frames a live run keeps waiting for their partners; a lossless run keeps them all.
  static constexpr size_t kMaxPending = 64;

  // `a` may be null (then next_a has nothing to give); `status`, when given, counts what is
  // let go too.
  FramePair(bool latest_mode, QueuePtr b, QueuePtr a = nullptr, bool lossless = false, NodeStatus* status = nullptr);

  // Files one received result of input B (none: B ended); a promise of B moves its frontier.
  void file_b(std::optional<Packet> received);
  // The B frame for this A frame, or none (skip the A frame).
  std::optional<Frame> next(const Frame& a);
  // The next A frame; none once A has ended. Packets that are not frames are passed over.
  std::optional<Frame> next_a();

  uint64_t skipped() const noexcept { return skipped_; }
  bool b_ended() const noexcept { return b_ended_; }
  const std::deque<Frame>& pending() const noexcept { return pending_; }

 private:
  void wait_b();
  void skip();

  QueuePtr a_;
  QueuePtr b_;
  bool lossless_ = false;
  NodeStatus* status_ = nullptr;
  std::optional<Frame> latest_;
  std::deque<Frame> pending_;
  std::set<std::string> b_sources_;
  // Per source, the frame number up to which B has promised nothing more (a finite run).
  std::map<std::string, uint64_t, std::less<>> b_passed_;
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
  // The next A frame and its partner; none once A has ended. The frame before is done with
  // (InHand); A frames let go for want of a partner are passed over on every output.
  std::optional<Pair> next();

  uint64_t skipped() const;

 private:
  std::string label(const std::string& port) const;
  // The skip warning with the count so far: rate-limited, or now (A ended) when its last
  // saying left some out.
  void warn_skipped(bool ended);

  NodeContext& ctx_;
  std::string a_port_;
  std::string b_port_;
  std::optional<FramePair> pair_;
  QueuePtr a_;
  InHand hand_;
  std::optional<SteadyTime> last_skip_warning_;
  uint64_t skips_said_ = 0;
  bool size_reported_ = false;
};

// The source and frame number a kept packet is found by.
inline const SharedText& backlog_source(const Frame& f) { return f.source; }
inline uint64_t backlog_seq(const Frame& f) { return f.seq; }
inline const SharedText& backlog_source(const SharedDetections& d) { return d->source; }
inline uint64_t backlog_seq(const SharedDetections& d) { return d->seq; }
bool same_source(const SharedText& a, const SharedText& b) noexcept;
// The packet as a kept item of that type, or none (another kind of packet, or a null set).
std::optional<Frame> backlog_item(Packet&& packet, const Frame*);
std::optional<SharedDetections> backlog_item(Packet&& packet, const SharedDetections*);

// Packets of a second input that belong with the packets a block handles, found by source and
// frame number. In a lossless run the wait for a partner lasts until it comes, a later one of
// its source comes, or the input promises none up to its number (Progress); the run's stall
// watch keeps the queues moving meanwhile, and nothing kept is let go unless the block says it
// will never ask for it (release_through). In a live run a wait lasts at most
// `live_wait`, at most kLiveKeep packets are kept, and every packet let go is counted.
template <class T>
class Backlog {
 public:
  static constexpr size_t kLiveKeep = 64;

  // A live backlog until attached to a run.
  explicit Backlog(std::chrono::nanoseconds live_wait) : live_wait_(live_wait) {}
  // Takes the run's way (lossless or live) and counts what it lets go in the block's status.
  void attach(const NodeContext& ctx) {
    lossless_ = ctx.lossless();
    status_ = ctx.status.get();
  }

  // The kept packet of (source, seq), received from `input` until it or a later one of the
  // source shows. Older ones of the source go to `passed` in their order (or are let go), and
  // so does the one found when `take` is set. Null: no input, a later packet of the source
  // came first, the input ended, or (live) the wait ran out.
  template <class Passed>
  std::optional<T> find(FrameQueue* input, const SharedText& source, uint64_t seq, bool take, Passed&& passed) {
    if (!input) return std::nullopt;
    if (lossless_) input->take_progress();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + live_wait_;
    if (!lossless_) drain(*input);
    for (;;) {
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (!same_source(backlog_source(*it), source) || backlog_seq(*it) >= seq) {
          ++it;
          continue;
        }
        T older = std::move(*it);
        it = kept_.erase(it);
        passed(std::move(older));
      }
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!same_source(backlog_source(*it), source)) continue;
        if (backlog_seq(*it) != seq) return std::nullopt;  // its partner went by
        if (!take) return *it;
        T found = std::move(*it);
        kept_.erase(it);
        return found;
      }
      if (passed_up_to(source, seq)) return std::nullopt;  // promised never to come
      std::optional<Packet> p;
      if (lossless_) {
        p = input->recv();
      } else {
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        p = input->recv_timeout(deadline - now);
      }
      if (!p) return std::nullopt;
      keep(std::move(*p));
    }
  }
  std::optional<T> find(FrameQueue* input, const SharedText& source, uint64_t seq, bool take) {
    return find(input, source, seq, take, [](T&&) {});
  }

  // Keeps every packet waiting on `input` (a live run, between two packets of its own).
  void drain(FrameQueue& input) {
    while (auto p = input.try_recv()) keep(std::move(*p));
  }
  // Lets go of every packet of the source up to `seq`, kept or waiting on `input`: the block
  // will never ask for them (it has handled that frame number, or was promised none of it).
  void release_through(FrameQueue* input, const SharedText& source, uint64_t seq) {
    if (input) {
      if (lossless_) input->take_progress();
      drain(*input);
    }
    std::erase_if(kept_, [&](const T& item) {
      return same_source(backlog_source(item), source) && backlog_seq(item) <= seq;
    });
  }
  const std::deque<T>& kept() const noexcept { return kept_; }

 private:
  bool passed_up_to(const SharedText& source, uint64_t seq) const {
    const auto it = passed_.find(source ? std::string_view(*source) : std::string_view());
    return it != passed_.end() && it->second >= seq;
  }
  void keep(Packet packet) {
    if (const auto* promise = std::get_if<Progress>(&packet)) {
      uint64_t& up_to = passed_[promise->source ? *promise->source : std::string()];
      up_to = std::max(up_to, promise->seq);
      return;
    }
    std::optional<T> item = backlog_item(std::move(packet), static_cast<const T*>(nullptr));
    if (!item) return;
    kept_.push_back(std::move(*item));
    if (!lossless_ && kept_.size() > kLiveKeep) {
      kept_.pop_front();
      if (status_) status_->count_drop(std::is_same_v<T, Frame>);
    }
  }

  std::chrono::nanoseconds live_wait_;
  bool lossless_ = false;
  NodeStatus* status_ = nullptr;
  std::deque<T> kept_;
  std::map<std::string, uint64_t, std::less<>> passed_;  // per source: promised none up to this
};

// The detection set of a frame on a second input; it stays kept for later frames that ask.
class DetectionBacklog {
 public:
  explicit DetectionBacklog(std::chrono::nanoseconds live_wait) : sets_(live_wait) {}
  void attach(const NodeContext& ctx) { sets_.attach(ctx); }
  // The frame's detection set, or null: no input, a newer set already waiting, the input ended,
  // or (live) nothing within the wait.
  SharedDetections take(FrameQueue* detections, const Frame& frame) {
    return sets_.find(detections, frame.source, frame.seq, false).value_or(nullptr);
  }
  // Lets go of the sets of the source up to `seq` (see Backlog::release_through).
  void release_through(FrameQueue* detections, const SharedText& source, uint64_t seq) {
    sets_.release_through(detections, source, seq);
  }
  const std::deque<SharedDetections>& pending() const noexcept { return sets_.kept(); }

 private:
  Backlog<SharedDetections> sets_;
};

}  // namespace zorq::runtime
