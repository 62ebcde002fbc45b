/*
 * Carries packets between a block and its neighbours, and pairs the frames of two inputs by frame
 * number. A packet comes off an input queue, InHand notes how much each output has sent so far,
 * the block sends its results through NodeContext, and each output that sent nothing then gets a
 * Progress promise for that frame number. FramePair reads those promises further down to stop
 * waiting for a partner that will not come. This works only if the hand is ended before the next
 * wait on the input. Status lines all go through send_status, and helper threads hand their errors
 * back through join().
 */
#include "runtime/node.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "imaging/resize_bilinear.h"
#include "runtime/run.h"

namespace zorq::runtime {

namespace {

// The least time between two skip warnings of one PairedFrames; the warning given when A ends
// ignores it.
constexpr auto kSkipWarningInterval = std::chrono::milliseconds(500);

}  // namespace

bool same_source(const SharedText& a, const SharedText& b) noexcept {
  // Two missing sources match each other, but a missing one never matches a text. Comparing the
  // pointers first spares the text comparison when both packets share one string.
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

void send_status(const std::string& node, const EventSink& sink, std::string_view text, LogLevel level) {
  // Redaction comes before both destinations, so the log line and the event carry the same cleaned
  // text.
  std::string clean = redact_secrets(text);
  auto log = logger("zorq_runtime::node");
  if (level == LogLevel::Warn) {
    log->warn("{} node={}", clean, node);
  } else {
    log->info("{} node={}", clean, node);
  }
  emit(sink, RuntimeEvent{RuntimeEvent::Log{node, std::move(clean), level}});
}

// ---------------------------------------------------------------------------------------------
// NodeContext

QueuePtr NodeContext::input(std::string_view port) const {
  auto it = inputs.find(port);
  if (it == inputs.end()) throw Error(fmt::format("input `{}` is not connected", port));
  return it->second;
}

QueuePtr NodeContext::optional_input(std::string_view port) const {
  auto it = inputs.find(port);
  return it == inputs.end() ? nullptr : it->second;
}

void NodeContext::add_output(std::string port, std::vector<QueuePtr> queues) {
  // The atomic counter can be neither copied nor moved, so it is built in place. Adding a port
  // again replaces its queues but keeps its count. `port` is copied here because the next line
  // moves it.
  sends.try_emplace(port, 0);
  outputs.insert_or_assign(std::move(port), std::move(queues));
}

namespace {

void count_send(NodeContext& ctx, std::string_view port) {
  // Looks the port up instead of using operator[], so a send never changes the shape of the map
  // while other threads of the block use it; only the atomic changes.
  if (auto it = ctx.sends.find(port); it != ctx.sends.end()) it->second.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool NodeContext::send(std::string_view port, const Packet& packet) {
  if (std::holds_alternative<Progress>(packet)) return true;
  // Stored before the subscribers are looked up, so an output that nobody is connected to still
  // updates its latest value.
  if (!std::holds_alternative<Frame>(packet)) shared->store_port_value(node_id, port, packet);
  auto it = outputs.find(port);
  // No subscribers counts as taken: false is kept for outputs whose receivers have all closed.
  if (it == outputs.end()) return true;
  count_send(*this, port);
  bool taken = false;
  for (const auto& queue : it->second) {
    if (!queue->push(packet)) taken = true;  // a closed queue hands the clone back
  }
  return taken;
}

bool NodeContext::send(std::string_view port, Packet&& packet) {
  if (std::holds_alternative<Progress>(packet)) return true;
  if (!std::holds_alternative<Frame>(packet)) shared->store_port_value(node_id, port, packet);
  auto it = outputs.find(port);
  if (it == outputs.end()) return true;
  count_send(*this, port);
  const auto& queues = it->second;
  bool taken = false;
  // Leaves the last queue for the move below: with three queues, 0 and 1 get copies and 2 gets the
  // packet itself. The list must hold at least one queue, since back() is called on it.
  for (size_t i = 0; i + 1 < queues.size(); ++i) {
    if (!queues[i]->push(packet)) taken = true;
  }
  if (!queues.back()->push(std::move(packet))) taken = true;
  return taken;
}

void NodeContext::send_progress(std::string_view port, const Progress& progress) const {
  auto it = outputs.find(port);
  if (it == outputs.end()) return;
  // Leaves `sends` alone, so a promise never looks like a sent result to InHand::end().
  for (const auto& queue : it->second) queue->push_progress(progress);
}

void NodeContext::pass_over(const Progress& progress) const {
  for (const auto& [port, queues] : outputs)
    for (const auto& queue : queues) queue->push_progress(progress);
}

bool NodeContext::progress_wanted() const noexcept {
  // A receiver asks for promises when its block starts, which may be after this one passed
  // its first frames over: a finite run's queues keep them until then.
  return lossless() && !outputs.empty();
}

// ---------------------------------------------------------------------------------------------
// Threads of a block

struct NodeContext::Thread::State {
  std::shared_ptr<RunShared> shared;
  // Written by the helper thread and read only after it has been joined; the join orders the two,
  // so no lock is needed.
  std::exception_ptr failure;
};

NodeContext::Thread& NodeContext::Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the program, so the old
    // one is waited for first. Its failure, if any, goes with the old state and is not raised.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    state_ = std::move(other.state_);
  }
  return *this;
}

NodeContext::Thread::~Thread() {
  if (!thread_.joinable()) return;
  // The stop flag is set before the queues close, so a helper woken by a closed queue already
  // finds the run stopped. The destructor never raises the helper's failure; a block that wants it
  // must call join().
  if (std::uncaught_exceptions() > 0 && state_ && state_->shared) {
    // The block fails: its helper may wait in a queue that nobody else will close.
    state_->shared->stop.store(true);
    for (const auto& q : state_->shared->queues) q->close();
  }
  const auto away = StallWatch::Away(state_ && state_->shared ? state_->shared->stall : nullptr);
  thread_.join();
}

void NodeContext::Thread::join() {
  if (thread_.joinable()) {
    const auto away = StallWatch::Away(state_ && state_->shared ? state_->shared->stall : nullptr);
    thread_.join();
  }
  // The exchange clears the failure, so a second join() does not raise it again.
  if (state_ && state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

NodeContext::Thread NodeContext::start_thread(std::string name, std::function<void()> body) const {
  Thread t;
  t.state_ = std::make_shared<Thread::State>();
  t.state_->shared = shared;
  // Counted before it starts, so that no early wait of another member looks like the last.
  auto member = std::make_shared<StallWatch::Member>(shared ? shared->stall : nullptr);
  // The body holds its own reference to the state, so the Thread object may be moved while the
  // body runs. An exception that left the thread function would end the program, hence the catch;
  // it also means the membership is released after a failure.
  t.thread_ = spawn_named_thread(name, [state = t.state_, body = std::move(body), member] {
    member->bind_to_this_thread();
    try {
      body();
    } catch (...) {
      state->failure = std::current_exception();
    }
    member->release();
  });
  return t;
}

bool NodeContext::send_detections(const Frame& frame, std::vector<Detection> detections) {
  auto set = std::make_shared<DetectionSet>();
  set->detections = std::move(detections);
  // Source and frame number are the key by which a Backlog further down finds the set for its
  // frame.
  set->source = frame.source;
  set->seq = frame.seq;
  set->picture_name = frame.picture_name;
  set->dataset_product = frame.dataset_product;
  set->truth_label = frame.truth_label;
  set->width = frame.width;
  set->height = frame.height;
  return send("detections", Packet(SharedDetections(std::move(set))));
}

bool NodeContext::send_event(const Frame& frame, std::string kind, Json data) {
  auto event = std::make_shared<const NodeEvent>(
      NodeEvent::make(node_id, std::move(kind), frame.source, frame.seq, std::move(data)));
  return send("events", Packet(SharedEvent(std::move(event))));
}

void NodeContext::log_info(std::string_view text) const { send_now(text, LogLevel::Info); }

void NodeContext::log_warn(std::string_view text) const { send_now(text, LogLevel::Warn); }

void NodeContext::send_now(std::string_view text, LogLevel level) const {
  const auto send = [this](std::string_view line, LogLevel at) { send_status(node_id, sink, line, at); };
  // A held-back line goes first: lines keep their order, and a block's last word (a summary at
  // its end) is never followed by an older line.
  if (shared && shared->clock) status->lines.send_kept(shared->clock->now(), true, send);
  send(text, level);
}

bool NodeContext::status_line(std::string_view text, LogLevel level) {
  // Unlike log_info, this needs `shared` and its clock to be set.
  return status->lines.offer(shared->clock->now(), text, level,
                             [this](std::string_view line, LogLevel at) { send_status(node_id, sink, line, at); });
}

std::vector<std::string> NodeContext::take_commands() const { return shared->take_commands(node_id); }

void NodeContext::set_probe_frame(const Frame& frame) const { shared->probe_frames->set(node_id, frame); }

void NodeContext::count_packet(std::chrono::steady_clock::time_point in_hand) const {
  status->count(std::chrono::steady_clock::now() - in_hand);
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

void add_truth_fields(Json& data, const SharedText& dataset_product, const SharedText& truth_label) {
  if (!data.is_object()) return;
  if (truth_label) data["truth"] = *truth_label;
  if (dataset_product) data["dataset_product"] = *dataset_product;
}

NodeLogFn forward_node_log(std::string node, EventSink sink) {
  // Holds its own copies of the name and the sink, so the function does not depend on a
  // NodeContext staying alive.
  return [node = std::move(node), sink = std::move(sink)](std::string_view text) {
    send_status(node, sink, text, LogLevel::Warn);
  };
}

// The unnamed pointer is never read: its type alone picks the overload, and Backlog passes a null
// of its item type.
std::optional<Frame> backlog_item(Packet&& packet, const Frame*) {
  if (auto* f = std::get_if<Frame>(&packet)) return std::move(*f);
  return std::nullopt;
}

std::optional<SharedDetections> backlog_item(Packet&& packet, const SharedDetections*) {
  auto* set = std::get_if<SharedDetections>(&packet);
  // A null set must not be kept, because backlog_source and backlog_seq dereference it.
  if (!set || !*set) return std::nullopt;
  return std::move(*set);
}

std::optional<Frame> next_frame(FrameQueue& input) {
  while (auto p = input.recv()) {
    if (auto* f = std::get_if<Frame>(&*p)) return std::move(*f);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// InHand, InOrderInput

void InHand::begin(const Packet& packet) {
  // The promise for the packet before goes out first, so promises leave in the order the packets
  // were handled.
  end();
  if (!ctx_.progress_wanted()) return;
  const std::optional<uint64_t> seq = packet_seq(packet);
  if (!seq) return;
  hand_ = Progress{packet_source(packet), *seq};
  sent_before_.clear();
  // Counts are stored in the map's order and end() walks the same order, so ports should all be
  // added before the first packet.
  for (const auto& [port, count] : ctx_.sends) sent_before_.push_back(count.load(std::memory_order_relaxed));
}

void InHand::end() {
  if (!hand_) return;
  const Progress done = std::move(*hand_);
  // Cleared before sending, which makes a second end() do nothing; next() and the destructor both
  // rely on that.
  hand_.reset();
  size_t i = 0;
  for (const auto& [port, count] : ctx_.sends) {
    // An unchanged count means nothing was sent. If detections goes from 4 to 5 during frame 12
    // while events stays at 7, only events gets the promise for 12.
    if (i < sent_before_.size() && count.load(std::memory_order_relaxed) == sent_before_[i]) ctx_.send_progress(port, done);
    ++i;
  }
}

InOrderInput::InOrderInput(NodeContext& ctx, QueuePtr queue) : ctx_(ctx), queue_(std::move(queue)), hand_(ctx) {
  if (ctx_.lossless()) queue_->take_progress();
}

std::optional<Packet> InOrderInput::next(std::optional<std::chrono::nanoseconds> timeout) {
  // Must come before the wait: a pairing further down may be waiting for this very promise while
  // this block sleeps in its queue.
  hand_.end();
  for (;;) {
    std::optional<Packet> p = timeout ? queue_->recv_timeout(*timeout) : queue_->recv();
    if (!p && timeout && queue_->is_closed()) p = queue_->try_recv();  // one may have come just before
    if (!p) {
      // Without a time-out, an empty result can only mean the end; with one, the queue has to be
      // asked.
      ended_ = !timeout || queue_->is_closed();
      return std::nullopt;
    }
    if (const auto* promise = std::get_if<Progress>(&*p)) {
      ctx_.pass_over(*promise);
      // The wait starts again with the full time-out after each promise, so a call can last longer
      // than `timeout`.
      continue;
    }
    hand_.begin(*p);
    return p;
  }
}

// ---------------------------------------------------------------------------------------------
// FramePair

FramePair::FramePair(bool latest_mode, QueuePtr b, QueuePtr a, bool lossless, NodeStatus* status)
    : a_(std::move(a)), b_(std::move(b)), lossless_(lossless), status_(status), latest_mode_(latest_mode) {
  // Latest mode never looks at promises, so it does not ask for them.
  if (lossless_ && !latest_mode_ && b_) b_->take_progress();
}

void FramePair::skip() {
  ++skipped_;
  if (status_) status_->skipped.fetch_add(1, std::memory_order_relaxed);
}

void FramePair::file_b(std::optional<Packet> received) {
  if (!received) {
    b_ended_ = true;
    return;
  }
  if (const auto* promise = std::get_if<Progress>(&*received)) {
    uint64_t& up_to = b_passed_[promise->source ? *promise->source : std::string()];
    // The frontier only moves forward: a promise of 9 followed by one of 7 leaves 9. A missing
    // source is filed under the empty text.
    up_to = std::max(up_to, promise->seq);
    return;
  }
  auto* frame = std::get_if<Frame>(&*received);
  if (!frame) return;
  b_sources_.insert(frame->source ? *frame->source : std::string());
  ++b_received_;
  // Copied before the frame is moved into pending_ below.
  latest_ = *frame;
  if (!latest_mode_) {
    pending_.push_back(std::move(*frame));
    // In a live run the 65th waiting frame pushes out the oldest, which is counted as a drop.
    if (!lossless_ && pending_.size() > kMaxPending) {
      pending_.pop_front();
      if (status_) status_->count_drop(true);
    }
  }
}

void FramePair::wait_b() {
  if (!b_) {
    // An input that is not there counts as ended, so the loops in next() finish.
    b_ended_ = true;
    return;
  }
  file_b(b_->recv());
}

std::optional<Frame> FramePair::next_a() {
  if (!a_) return std::nullopt;
  return next_frame(*a_);
}

std::optional<Frame> FramePair::next(const Frame& a) {
  if (latest_mode_) {
    // Empties B's queue without waiting and keeps the newest: with 3, 4 and 5 waiting, A gets 5.
    // It blocks only while B has never sent a frame, and after B has ended its last frame goes on
    // being used.
    while (!b_ended_) {
      if (b_) {
        if (auto p = b_->try_recv()) {
          file_b(std::move(p));
          continue;
        }
      }
      if (latest_) break;
      wait_b();
    }
    if (!latest_) {
      skip();
      return std::nullopt;
    }
    return *latest_;
  }

  const std::string a_source = a.source ? *a.source : std::string();
  for (;;) {
    // Once B has sent a frame of A's source, only frames of that source count; until then, frames
    // are matched by number alone. Worked out again each round, since wait_b() may bring in a new
    // source.
    const bool same_source = b_sources_.count(a_source) > 0;
    auto counts = [&](const Frame& f) { return !same_source || (f.source ? *f.source : std::string()) == a_source; };
    // Relies on A's frame numbers rising. For A frame 5 with 3, 4 and 7 pending, 3 and 4 go here,
    // no 5 is found, and the 7 below shows that B has gone past it, so A is skipped. A match is
    // returned as a copy and stays pending until a later A frame clears it.
    std::erase_if(pending_, [&](const Frame& f) { return counts(f) && f.seq < a.seq; });
    for (const Frame& f : pending_) {
      if (counts(f) && f.seq == a.seq) return f;
    }
    if (std::any_of(pending_.begin(), pending_.end(), [&](const Frame& f) { return counts(f) && f.seq > a.seq; })) {
      skip();
      return std::nullopt;
    }
    // B promised nothing more of A's source up to this number: its partner will never come.
    if (const auto it = b_passed_.find(a_source); it != b_passed_.end() && it->second >= a.seq) {
      skip();
      return std::nullopt;
    }
    if (b_ended_) {
      // A reference picture sent once pairs with every A frame.
      if (b_received_ == 1 && latest_) return *latest_;
      skip();
      return std::nullopt;
    }
    wait_b();
  }
}

// ---------------------------------------------------------------------------------------------
// PairedFrames

PairedFrames::PairedFrames(NodeContext& ctx, std::string a_port, std::string b_port, bool latest_mode)
    : ctx_(ctx), a_port_(std::move(a_port)), b_port_(std::move(b_port)), hand_(ctx) {
  a_ = ctx_.input(a_port_);
  if (ctx_.lossless()) a_->take_progress();
  if (QueuePtr b = ctx_.optional_input(b_port_))
    pair_.emplace(latest_mode, std::move(b), a_, ctx_.lossless(), ctx_.status.get());
}

namespace {
// A one-letter port is named in upper case (A, B), a longer one as it is.
std::string port_name(const std::string& port) {
  if (port.size() == 1) return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(port[0]))));
  return port;
}
}  // namespace

// The skip warning puts a longer name between quotes.
std::string PairedFrames::label(const std::string& port) const {
  return port.size() == 1 ? port_name(port) : "'" + port + "'";
}

uint64_t PairedFrames::skipped() const { return pair_ ? pair_->skipped() : 0; }

void PairedFrames::warn_skipped(bool ended) {
  const uint64_t n = pair_ ? pair_->skipped() : 0;
  // Compares totals, not new skips. Skips at 0, 200 and 600 ms give two warnings, saying 1 and
  // then 3.
  if (n == skips_said_) return;
  const SteadyTime now = ctx_.clock().now();
  if (!ended && last_skip_warning_ && now - *last_skip_warning_ < kSkipWarningInterval) return;
  last_skip_warning_ = now;
  skips_said_ = n;
  ctx_.log_warn(fmt::format(
      "{} on {} had no picture with the same frame number on {}, and {} skipped; if they come "
      "from different places, try Pairing: latest",
      count_text(n, "picture", "pictures"), label(a_port_), label(b_port_), n == 1 ? "was" : "were"));
}

std::optional<PairedFrames::Pair> PairedFrames::next() {
  // Ended before waiting on A, for the same reason as in InOrderInput::next().
  hand_.end();
  for (;;) {
    std::optional<Packet> packet = a_->recv();
    if (!packet) {
      warn_skipped(true);
      return std::nullopt;
    }
    if (const auto* promise = std::get_if<Progress>(&*packet)) {
      ctx_.pass_over(*promise);
      continue;
    }
    auto* frame = std::get_if<Frame>(&*packet);
    if (!frame) continue;
    std::optional<Frame> a = std::move(*frame);
    // Taken in hand before the search for a partner, so that a skipped frame still gets its
    // promise on the outputs.
    hand_.begin(Packet(*a));
    if (!pair_) return Pair{std::move(*a), std::nullopt, std::chrono::steady_clock::now()};

    std::optional<Frame> b = pair_->next(*a);
    if (!b) {
      hand_.end();  // nothing is sent for it: passed over on every output
      warn_skipped(false);
      continue;
    }
    // Taken after the wait for B, so waiting does not count as work, while the scaling below does.
    const auto in_hand = std::chrono::steady_clock::now();
    if (b->width != a->width || b->height != a->height) {
      if (!size_reported_) {
        size_reported_ = true;
        // Plain names: a quoted one would end in a doubled quote before the "'s".
        ctx_.log_info(fmt::format("{} is {}\u00d7{}, scaled to {}'s {}\u00d7{}", port_name(b_port_), b->width,
                                  b->height, port_name(a_port_), a->width, a->height));
      }
      // Replaces only this copy; the frame kept in FramePair stays at its own size and is scaled
      // again if a later A frame gets it.
      b = imaging::resize_bilinear(*b, a->width, a->height);
    }
    return Pair{std::move(*a), std::move(b), in_hand};
  }
}

}  // namespace zorq::runtime
