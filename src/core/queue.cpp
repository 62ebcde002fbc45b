#include "core/queue.h"

#include <algorithm>
#include <atomic>

#include "core/error.h"

namespace zorq {

namespace {

bool same_key(const SharedText& a, const SharedText& b) noexcept {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

}  // namespace

// The receivers of one block waiting on any of its relieved queues, and those queues.
struct ReliefGroup {
  std::atomic<size_t> waiting{0};
  std::vector<std::weak_ptr<FrameQueue>> members;

  // Counts one waiting receiver and wakes the senders held up on the other members; no queue
  // lock is held, so two members are never locked at once.
  void enter(const FrameQueue* self) {
    waiting.fetch_add(1);
    for (const auto& m : members) {
      if (auto q = m.lock(); q && q.get() != self) q->wake_senders();
    }
  }
  void leave() { waiting.fetch_sub(1); }
};

// Marks a receive as waiting in its group from the first wait until it returns.
class FrameQueue::WaitingInGroup {
 public:
  explicit WaitingInGroup(ReliefGroup* group) : group_(group) {}
  WaitingInGroup(const WaitingInGroup&) = delete;
  WaitingInGroup& operator=(const WaitingInGroup&) = delete;
  ~WaitingInGroup() {
    if (entered_) group_->leave();
  }
  // True when the caller must first tell the group (with its own queue unlocked).
  bool needed() const { return group_ && !entered_; }
  void enter(const FrameQueue* self) {
    group_->enter(self);
    entered_ = true;
  }

 private:
  ReliefGroup* group_;
  bool entered_ = false;
};

void relieve_each_other(const std::vector<std::shared_ptr<FrameQueue>>& queues) {
  if (queues.size() < 2) return;
  auto group = std::make_shared<ReliefGroup>();
  for (const auto& q : queues) {
    if (q->drop_oldest_) throw Bug("only blocking queues are relieved");
    group->members.push_back(q);
  }
  for (const auto& q : queues) {
    std::lock_guard lock(q->mutex_);
    q->relief_ = group;
  }
}

uint64_t QueueWatch::ticket() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void QueueWatch::wait(uint64_t ticket) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return events_ != ticket; });
}

void QueueWatch::notify() {
  {
    std::lock_guard lock(mutex_);
    ++events_;
  }
  cv_.notify_all();
}

std::shared_ptr<FrameQueue> FrameQueue::make(size_t capacity, bool drop_oldest, KeyFn key,
                                             ReceiveConverter converter) {
  return std::make_shared<FrameQueue>(Private{}, capacity, drop_oldest, std::move(key), std::move(converter));
}

FrameQueue::FrameQueue(Private, size_t capacity, bool drop_oldest, KeyFn key, ReceiveConverter converter)
    : capacity_(capacity), drop_oldest_(drop_oldest), key_(std::move(key)), converter_(std::move(converter)) {
  // A blocking queue of capacity 0 could never take a packet.
  if (capacity_ == 0) throw Bug("frame queue capacity must be at least 1");
}

void FrameQueue::Ring::push_back(Entry e) {
  if (size_ == slots_.size()) {
    std::vector<std::optional<Entry>> grown(std::max<size_t>(4, 2 * slots_.size()));
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()].emplace(std::move(e));
  ++size_;
}

FrameQueue::Entry FrameQueue::Ring::take(size_t i) {
  const size_t n = slots_.size();
  Entry out = std::move(*slots_[(head_ + i) % n]);
  if (i == 0) {
    slots_[head_].reset();
    head_ = (head_ + 1) % n;
  } else {
    for (size_t k = i; k + 1 < size_; ++k) *slots_[(head_ + k) % n] = std::move(*slots_[(head_ + k + 1) % n]);
    slots_[(head_ + size_ - 1) % n].reset();
  }
  --size_;
  return out;
}

std::optional<Packet> FrameQueue::push(Packet packet) {
  std::optional<Packet> dropped;  // released after the lock, so its payload is never freed under it
  // The key function is the caller's code and only reads the packet: keep it out of the lock.
  SharedText k = keyed() ? key_(packet) : nullptr;
  {
    std::unique_lock lock(mutex_);
    if (keyed()) {
      if (closed_) return packet;
      size_t same = 0, oldest = 0;
      for (size_t i = 0; i < packets_.size(); ++i) {
        if (!same_key(packets_.at(i).key, k)) continue;
        if (same++ == 0) oldest = i;
      }
      if (same >= capacity_) dropped = packets_.take(oldest).packet;
      packets_.push_back(Entry{std::move(packet), std::move(k)});
    } else {
      for (;;) {
        if (closed_) return packet;
        if (packets_.size() < capacity_) break;
        if (drop_oldest_) {
          dropped = packets_.take(0).packet;
          break;
        }
        if (relief_ && relief_->waiting.load() > 0) {
          // The block waits on another input: holding this sender could stall it for good.
          if (packets_.size() >= capacity_ + kReliefRoom) dropped = packets_.take(0).packet;
          break;
        }
        ++waiting_senders_;
        if (watch_) watch_->notify();
        not_full_.wait(lock);
        --waiting_senders_;
      }
      packets_.push_back(Entry{std::move(packet), nullptr});
    }
    // Under the lock: the watcher may drop its watch as soon as the lock is free.
    if (watch_) watch_->notify();
  }
  not_empty_.notify_one();
  return std::nullopt;
}

void FrameQueue::let_senders_in(size_t slots) {
  if (slots > 1)
    not_full_.notify_all();
  else
    not_full_.notify_one();
}

Packet FrameQueue::take_front(std::unique_lock<std::mutex>& lock) {
  Packet p = packets_.take(0).packet;
  lock.unlock();
  let_senders_in(1);
  if (converter_) return converter_(std::move(p));
  return p;
}

void FrameQueue::wake_senders() {
  { std::lock_guard lock(mutex_); }  // a sender between its look and its wait is not missed
  not_full_.notify_all();
}

bool FrameQueue::await_packet(std::unique_lock<std::mutex>& lock,
                              std::optional<std::chrono::steady_clock::time_point> deadline, bool wait,
                              WaitingInGroup& in_group) {
  for (;;) {
    if (!packets_.empty()) return true;
    if (!wait || closed_) return false;
    if (in_group.needed()) {
      lock.unlock();
      in_group.enter(this);
      lock.lock();
      continue;
    }
    ++waiting_receivers_;
    if (!deadline) {
      not_empty_.wait(lock);
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      --waiting_receivers_;
      return false;
    } else {
      not_empty_.wait_until(lock, *deadline);
    }
    --waiting_receivers_;
  }
}

std::optional<Packet> FrameQueue::receive(std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) {
  WaitingInGroup in_group(wait ? relief_.get() : nullptr);  // outlives the lock
  std::unique_lock lock(mutex_);
  if (!await_packet(lock, deadline, wait, in_group)) return std::nullopt;
  return take_front(lock);
}

size_t FrameQueue::recv_some(std::vector<Packet>& out, size_t max) {
  if (max == 0) return 0;
  WaitingInGroup in_group(relief_.get());
  std::unique_lock lock(mutex_);
  if (!await_packet(lock, std::nullopt, true, in_group)) return 0;
  const size_t first = out.size();
  while (!packets_.empty() && out.size() - first < max) out.push_back(packets_.take(0).packet);
  const size_t taken = out.size() - first;
  lock.unlock();
  let_senders_in(taken);
  if (converter_)
    for (size_t i = first; i < out.size(); ++i) out[i] = converter_(std::move(out[i]));
  return taken;
}

std::optional<Packet> FrameQueue::recv() { return receive(std::nullopt, true); }

std::optional<Packet> FrameQueue::try_recv() { return receive(std::nullopt, false); }

std::optional<Packet> FrameQueue::recv_timeout(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A time-out too long to add to the clock waits like recv.
  if (timeout > Clock::time_point::max() - now) return receive(std::nullopt, true);
  return receive(now + std::chrono::duration_cast<Clock::duration>(timeout), true);
}

void FrameQueue::add_producer() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void FrameQueue::release_producer() {
  {
    std::lock_guard lock(mutex_);
    if (producers_ > 1) {
      --producers_;
      return;
    }
    producers_ = 0;
    closed_ = true;
    if (watch_) watch_->notify();
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (watch_) watch_->notify();
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void FrameQueue::set_watch(QueueWatch* watch) {
  std::lock_guard lock(mutex_);
  watch_ = watch;
}

bool FrameQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t FrameQueue::waiting_senders() const {
  std::lock_guard lock(mutex_);
  return waiting_senders_;
}

size_t FrameQueue::waiting_receivers() const {
  std::lock_guard lock(mutex_);
  return waiting_receivers_;
}

}  // namespace zorq
