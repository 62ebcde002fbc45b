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

// ---------------------------------------------------------------------------------------------
// StallWatch

StallWatch::Member::Member(std::shared_ptr<StallWatch> watch) : watch_(std::move(watch)) {
  if (watch_) watch_->members_.fetch_add(1);
}

StallWatch::Member::Member(Member&& other) noexcept : watch_(std::move(other.watch_)) {}

StallWatch::Member& StallWatch::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    release();
    watch_ = std::move(other.watch_);
  }
  return *this;
}

StallWatch::Member::~Member() { release(); }

void StallWatch::Member::release() {
  if (auto w = std::move(watch_)) w->leave();
}

StallWatch::Away::Away(std::shared_ptr<StallWatch> watch) : watch_(std::move(watch)) {
  if (watch_) watch_->leave();
}

StallWatch::Away::~Away() {
  if (watch_) watch_->members_.fetch_add(1);
}

std::shared_ptr<StallWatch> StallWatch::make() { return std::make_shared<StallWatch>(Private{}); }

void StallWatch::watch(const std::shared_ptr<FrameQueue>& queue) {
  if (queue->drop_oldest_) throw Bug("only blocking queues are watched for a standstill");
  {
    std::lock_guard lock(mutex_);
    queues_.push_back(queue);
  }
  std::lock_guard lock(queue->mutex_);
  queue->stall_ = shared_from_this();
}

bool StallWatch::begin_wait() noexcept {
  const size_t waiting = waiting_.fetch_add(1) + 1;
  return waiting >= members_.load();
}

void StallWatch::end_wait() noexcept { waiting_.fetch_sub(1); }

void StallWatch::leave() {
  const size_t left = members_.fetch_sub(1) - 1;
  // The others may all be waiting on what this member would have done.
  if (left > 0 && waiting_.load() >= left) resolve();
}

bool StallWatch::resolve() {
  struct Look {
    std::shared_ptr<FrameQueue> queue;
    uint64_t version = 0;
    size_t capacity = 0;
    bool full_and_held = false;
  };
  std::lock_guard look_lock(mutex_);
  // A standstill only when every member waits in a queue, each sender at a full queue and
  // each receiver at an empty open one, and nothing changed between two looks: a thread that
  // was woken but has not run yet leaves its queue in a state it cannot wait in.
  auto look = [&](std::vector<Look>& out) {
    out.clear();
    size_t waiters = 0;
    for (const auto& weak : queues_) {
      auto q = weak.lock();
      if (!q) continue;
      std::lock_guard lock(q->mutex_);
      const bool full = !q->closed_ && q->packets_.size() >= q->capacity_;
      const bool empty = !q->closed_ && q->packets_.empty();
      if (q->waiting_senders_ > 0 && !full) return false;
      if (q->waiting_receivers_ > 0 && !empty) return false;
      waiters += q->waiting_senders_ + q->waiting_receivers_;
      out.push_back({q, q->version_, q->capacity_, q->waiting_senders_ > 0});
    }
    return waiters >= members_.load() && waiters > 0;
  };
  std::vector<Look> first, second;
  if (!look(first) || !look(second) || first.size() != second.size()) return false;
  const Look* smallest = nullptr;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].queue != second[i].queue || first[i].version != second[i].version) return false;
    if (second[i].full_and_held && (!smallest || second[i].capacity < smallest->capacity))
      smallest = &second[i];
  }
  if (!smallest) return false;  // every member waits for input: the sources are not members
  FrameQueue& q = *smallest->queue;
  {
    std::lock_guard lock(q.mutex_);
    q.capacity_ *= 2;
    ++q.version_;
  }
  growths_.fetch_add(1);
  q.not_full_.notify_all();
  return true;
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
      bool looked = false;
      for (;;) {
        if (closed_) return packet;
        if (packets_.size() < capacity_) break;
        if (drop_oldest_) {
          dropped = packets_.take(0).packet;
          break;
        }
        ++waiting_senders_;
        wait_on(not_full_, lock, looked);
        --waiting_senders_;
      }
      packets_.push_back(Entry{std::move(packet), nullptr});
    }
    ++version_;
    if (dropped) ++dropped_;
  }
  not_empty_.notify_one();
  if (dropped && on_drop_) on_drop_(*dropped);
  return std::nullopt;
}

void FrameQueue::wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, bool& looked,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stall_ && stall_->begin_wait() && !looked) {
    // Possibly the last member to wait: look for a standstill before sleeping, once per wait.
    // The queue may have changed while it was unlocked, so the caller looks at it again.
    looked = true;
    lock.unlock();
    stall_->resolve();
    lock.lock();
    stall_->end_wait();
    return;
  }
  if (deadline)
    cv.wait_until(lock, *deadline);
  else
    cv.wait(lock);
  if (stall_) stall_->end_wait();
  looked = false;
}

void FrameQueue::let_senders_in(size_t slots) {
  if (slots > 1)
    not_full_.notify_all();
  else
    not_full_.notify_one();
}

Packet FrameQueue::take_front(std::unique_lock<std::mutex>& lock) {
  Packet p = packets_.take(0).packet;
  ++version_;
  lock.unlock();
  let_senders_in(1);
  if (converter_) return converter_(std::move(p));
  return p;
}

bool FrameQueue::await_packet(std::unique_lock<std::mutex>& lock,
                              std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) {
  bool looked = false;
  for (;;) {
    if (!packets_.empty()) return true;
    if (!wait || closed_) return false;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    ++waiting_receivers_;
    wait_on(not_empty_, lock, looked, deadline);
    --waiting_receivers_;
  }
}

std::optional<Packet> FrameQueue::receive(std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) {
  std::unique_lock lock(mutex_);
  if (!await_packet(lock, deadline, wait)) return std::nullopt;
  return take_front(lock);
}

size_t FrameQueue::recv_some(std::vector<Packet>& out, size_t max) {
  if (max == 0) return 0;
  std::unique_lock lock(mutex_);
  if (!await_packet(lock, std::nullopt, true)) return 0;
  const size_t first = out.size();
  while (!packets_.empty() && out.size() - first < max) out.push_back(packets_.take(0).packet);
  const size_t taken = out.size() - first;
  ++version_;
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
    ++version_;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++version_;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

uint64_t FrameQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t FrameQueue::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void FrameQueue::on_drop(std::function<void(const Packet&)> counter) {
  std::lock_guard lock(mutex_);
  on_drop_ = std::move(counter);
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
