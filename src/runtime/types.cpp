/*
 * Implements the state that the threads of a run share, and the delivery of its events. Values
 * pass between threads through small stores, each behind its own mutex: probe frames and port
 * values keep the latest per key, commands queue up per block, and the first error stays. Status
 * lines go through offer, which sends or keeps them, and send_kept later sends what was kept.
 */
#include "runtime/types.h"

#include <tuple>

namespace zorq::runtime {

// Being noexcept, it would end the program if an exception got out, hence the catch of everything.
void emit(const EventSink& sink, const RuntimeEvent& event) noexcept {
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
    // a failed emit is dropped, like an editor that has gone away
  }
}

bool StatusLines::offer(SteadyTime now, std::string_view text, LogLevel level, const Send& send) {
  std::lock_guard lock(mutex_);
  // With "A" sent at 0 ms, "B" at 200 is kept, "C" at 300 replaces it, and "A" at 400 clears it.
  // `send` runs under the mutex, so it must not call back into the same StatusLines.
  if (last_ && now - *last_ < kInterval) {
    // The line shown already says it: nothing needs to follow.
    if (text == last_text_ && level == last_level_) kept_.reset();
    else kept_.emplace(std::string(text), level);
    return false;
  }
  last_ = now;
  kept_.reset();
  last_text_.assign(text);
  last_level_ = level;
  send(text, level);
  return true;
}

std::optional<SteadyTime> StatusLines::send_kept(SteadyTime now, bool now_anyway, const Send& send) {
  std::lock_guard lock(mutex_);
  if (!kept_) return std::nullopt;
  // A kept line always has a line sent before it.
  const SteadyTime due = *last_ + kInterval;
  // A line sent at 1000 ms is due at 1500: a call at 1200 returns 1500, a call at 1500 sends. None
  // therefore means nothing is left waiting.
  if (!now_anyway && now < due) return due;
  last_ = now;
  std::tie(last_text_, last_level_) = std::move(*kept_);
  kept_.reset();
  send(last_text_, last_level_);
  return std::nullopt;
}

void ProbeFrames::set(const std::string& node, const Frame& frame) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(node);
  if (it == frames_.end()) {
    frames_.emplace(node, frame);
  } else {
    it->second = frame;
  }
}

std::optional<Frame> ProbeFrames::get(std::string_view node) const {
  std::lock_guard lock(mutex_);
  // The map's std::less<> allows the lookup by string_view without building a string.
  auto it = frames_.find(node);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

// A null probe_frames or clock is replaced here, so neither member is ever null.
RunShared::RunShared(std::vector<std::shared_ptr<FrameQueue>> queues_in, std::shared_ptr<ProbeFrames> probes,
                     std::shared_ptr<RunClock> clock_in)
    : queues(std::move(queues_in)),
      probe_frames(probes ? std::move(probes) : std::make_shared<ProbeFrames>()),
      clock(clock_in ? std::move(clock_in) : system_clock()) {}

std::shared_ptr<RunShared> RunShared::make(std::vector<std::shared_ptr<FrameQueue>> queues,
                                           std::shared_ptr<ProbeFrames> probe_frames,
                                           std::shared_ptr<RunClock> clock) {
  return std::make_shared<RunShared>(std::move(queues), std::move(probe_frames), std::move(clock));
}

void RunShared::notify_closing() {
  node_finished.notify();
  // Walks the list without a lock, which is why it must be complete before the threads start.
  for (const auto& w : tap_wakeups) w->notify();
}

bool RunShared::set_first_error(const std::string& node, std::string text) {
  std::lock_guard lock(error_mutex_);
  if (first_error_) return false;
  first_error_.emplace(node, std::move(text));
  return true;
}

std::optional<std::pair<std::string, std::string>> RunShared::first_error() const {
  std::lock_guard lock(error_mutex_);
  return first_error_;
}

void RunShared::store_port_value(std::string_view node, std::string_view port, const Packet& packet) {
  std::pair<std::string, std::string> key{std::string(node), std::string(port)};
  Packet old;  // the replaced packet is released after the lock
  {
    std::lock_guard lock(values_mutex_);
    // try_emplace leaves an existing entry untouched, so the replacement has to be done by hand
    // below.
    auto [it, inserted] = port_values_.try_emplace(std::move(key), packet);
    if (!inserted) {
      old = std::move(it->second);
      it->second = packet;
    }
  }
}

std::map<std::pair<std::string, std::string>, Packet> RunShared::take_port_values() {
  std::map<std::pair<std::string, std::string>, Packet> out;
  std::lock_guard lock(values_mutex_);
  // The swap leaves the map empty: a port with no new packet is absent from the next result.
  out.swap(port_values_);
  return out;
}

void RunShared::push_command(const std::string& node, std::string text) {
  std::lock_guard lock(mail_mutex_);
  mailboxes_[node].push_back(std::move(text));
}

std::vector<std::string> RunShared::take_commands(std::string_view node) {
  std::vector<std::string> out;
  std::lock_guard lock(mail_mutex_);
  auto it = mailboxes_.find(node);
  if (it == mailboxes_.end()) return out;
  out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  // Emptied but not erased, so each command is handed out once, in the order pushed, and the
  // mailbox is reused.
  it->second.clear();
  return out;
}

}  // namespace zorq::runtime
