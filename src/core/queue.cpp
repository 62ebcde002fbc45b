#include "core/queue.h"

#include <algorithm>
#include <atomic>
#include <utility>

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

namespace {

// The watch whose member the calling thread is.
thread_local const StallWatch* bound_watch = nullptr;
std::atomic<void (*)()> pause_after_look{nullptr};

}  // namespace

StallWatch::Member::Member(std::shared_ptr<StallWatch> watch) : watch_(std::move(watch)) {
  if (watch_) watch_->members_.fetch_add(1);
}

StallWatch::Member::Member(Member&& other) noexcept
    : watch_(std::move(other.watch_)), bound_(std::exchange(other.bound_, false)) {}

StallWatch::Member& StallWatch::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    release();
    watch_ = std::move(other.watch_);
    bound_ = std::exchange(other.bound_, false);
  }
  return *this;
}

StallWatch::Member::~Member() { release(); }

void StallWatch::Member::bind_to_this_thread() noexcept {
  if (!watch_) return;
  bound_watch = watch_.get();
  bound_ = true;
}

void StallWatch::Member::release() {
  if (bound_ && bound_watch == watch_.get()) bound_watch = nullptr;
  bound_ = false;
  if (auto w = std::move(watch_)) w->leave();
}

namespace {
// Aways of the calling thread that are in force: only the outermost one counts.
thread_local unsigned away_depth = 0;
}  // namespace

StallWatch::Away::Away(std::shared_ptr<StallWatch> watch) : watch_(std::move(watch)) {
  if (!watch_) return;
  if (away_depth++ == 0) {
    watch_->leave();
  } else {
    watch_.reset();
    ++nested_;
  }
}

StallWatch::Away::~Away() {
  if (nested_) --away_depth;
  if (!watch_) return;
  --away_depth;
  watch_->members_.fetch_add(1);
}

std::shared_ptr<StallWatch> StallWatch::make() { return std::make_shared<StallWatch>(Private{}); }

void StallWatch::set_pause_after_look(void (*pause)()) noexcept { pause_after_look.store(pause); }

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

void StallWatch::check_member() const {
  if (strict_ && bound_watch != this)
    throw Bug("a thread that is not a member of the run's stall watch waits in one of its queues");
}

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
  std::shared_ptr<FrameQueue> grown, refused;
  size_t capacity = 0, projected = 0;
  {
    std::lock_guard look_lock(mutex_);
    // A standstill only when every member waits in a queue, each sender at a full queue and
    // each receiver at an empty open one, and nothing changed between two looks: a thread that
    // was woken but has not run yet leaves its queue in a state it cannot wait in.
    size_t bytes = 0;
    auto look = [&](std::vector<Look>& out) {
      out.clear();
      bytes = 0;
      size_t waiters = 0;
      for (const auto& weak : queues_) {
        auto q = weak.lock();
        if (!q) continue;
        std::lock_guard lock(q->mutex_);
        const bool full = !q->closed_ && q->held() >= q->capacity_;
        const bool empty = !q->closed_ && (q->takes_progress() ? q->packets_.empty() : q->held() == 0);
        if (q->waiting_senders_ > 0 && !full) return false;
        if (q->waiting_receivers_ > 0 && !empty) return false;
        waiters += q->waiting_senders_ + q->waiting_receivers_;
        bytes += q->bytes_;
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
    std::lock_guard lock(q.mutex_);
    // Doubling lets the queue take as many pictures again as it holds.
    projected = bytes + q.bytes_;
    if (budget_ > 0 && projected > budget_) {
      if (over_budget_told_) return false;
      over_budget_told_ = true;
      refused = smallest->queue;
    } else {
      q.capacity_ *= 2;
      ++q.version_;
      ++q.growths_;
      capacity = q.capacity_;
      grown = smallest->queue;
    }
  }
  if (refused) {
    if (over_budget_) over_budget_(*refused, projected);
    return false;
  }
  growths_.fetch_add(1);
  grown->not_full_.notify_all();
  if (on_growth_) on_growth_(*grown, capacity);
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

namespace {

size_t picture_bytes(const Packet& packet) noexcept {
  const Frame* f = std::get_if<Frame>(&packet);
  return f && f->pixels ? f->bytes().size() : 0;
}

}  // namespace

void FrameQueue::add_entry(Entry e) {
  e.promise = std::holds_alternative<Progress>(e.packet);
  e.bytes = picture_bytes(e.packet);
  promises_ += e.promise ? 1 : 0;
  bytes_ += e.bytes;
  packets_.push_back(std::move(e));
}

FrameQueue::Entry FrameQueue::take_entry(size_t i) {
  Entry e = packets_.take(i);
  promises_ -= e.promise ? 1 : 0;
  bytes_ -= e.bytes;
  return e;
}

FrameQueue::Wait::~Wait() {
  if (counted_) queue_.stall_->end_wait();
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
      if (same >= capacity_) dropped = take_entry(oldest).packet;
      add_entry(Entry{std::move(packet), std::move(k)});
    } else {
      Wait wait(*this);
      for (;;) {
        if (closed_) return packet;
        if (held() < capacity_) break;
        if (drop_oldest_) {
          dropped = take_entry(0).packet;
          break;
        }
        ++waiting_senders_;
        wait_on(not_full_, lock, wait);
        --waiting_senders_;
      }
      add_entry(Entry{std::move(packet), nullptr});
    }
    ++version_;
    if (dropped) ++dropped_;
  }
  not_empty_.notify_one();
  if (dropped && on_drop_) on_drop_(*dropped);
  return std::nullopt;
}

void FrameQueue::push_progress(const Progress& progress) {
  if (drop_oldest_) return;
  {
    std::lock_guard lock(mutex_);
    // One producer's promise says nothing of what another still sends into the same input.
    if (closed_ || producers_ > 1) return;
    // A promise no packet has followed yet is simply moved on.
    for (size_t i = packets_.size(); i-- > 0;) {
      Entry& e = packets_.at(i);
      if (!e.promise) break;
      auto& queued = std::get<Progress>(e.packet);
      if (!same_key(queued.source, progress.source)) continue;
      queued.seq = std::max(queued.seq, progress.seq);
      return;
    }
    add_entry(Entry{Packet(progress), nullptr});
    ++version_;
  }
  // A receiver that has not asked for promises has nothing to wake for.
  if (takes_progress()) not_empty_.notify_one();
}

bool FrameQueue::has_packet_for_receiver() noexcept {
  if (takes_progress()) return !packets_.empty();
  // Promises kept for a receiver that may yet ask; one that receives without asking never will.
  while (!packets_.empty() && packets_.at(0).promise) take_entry(0);
  return !packets_.empty();
}

void FrameQueue::wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Wait& wait,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stall_ && !wait.counted_) {
    stall_->check_member();
    if (stall_->begin_wait()) {
      // Possibly the last member to wait: look for a standstill before sleeping, once per wait.
      // The queue may have changed while it was unlocked, so the caller looks at it again; the
      // wait stays counted meanwhile, so another member's wait that makes the count whole is
      // seen by that member.
      wait.counted_ = true;
      lock.unlock();
      stall_->resolve();
      if (auto pause = pause_after_look.load()) pause();
      lock.lock();
      return;
    }
    wait.counted_ = true;
  }
  if (deadline)
    cv.wait_until(lock, *deadline);
  else
    cv.wait(lock);
  if (wait.counted_) {
    stall_->end_wait();
    wait.counted_ = false;
  }
}

void FrameQueue::let_senders_in(size_t slots) {
  if (slots == 0) return;
  if (slots > 1)
    not_full_.notify_all();
  else
    not_full_.notify_one();
}

Packet FrameQueue::take_front(std::unique_lock<std::mutex>& lock) {
  Entry e = take_entry(0);
  ++version_;
  lock.unlock();
  let_senders_in(e.promise ? 0 : 1);
  if (converter_ && !e.promise) return converter_(std::move(e.packet));
  return std::move(e.packet);
}

bool FrameQueue::await_packet(std::unique_lock<std::mutex>& lock,
                              std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) {
  Wait counted(*this);
  for (;;) {
    if (has_packet_for_receiver()) return true;
    if (!wait || closed_) return false;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    ++waiting_receivers_;
    wait_on(not_empty_, lock, counted, deadline);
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
  size_t freed = 0;
  while (has_packet_for_receiver() && out.size() - first < max) {
    Entry e = take_entry(0);
    freed += e.promise ? 0 : 1;
    out.push_back(std::move(e.packet));
  }
  const size_t taken = out.size() - first;
  ++version_;
  lock.unlock();
  let_senders_in(freed);
  if (converter_)
    for (size_t i = first; i < out.size(); ++i)
      if (!std::holds_alternative<Progress>(out[i])) out[i] = converter_(std::move(out[i]));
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

FrameQueue::LetGo FrameQueue::abandon() {
  std::vector<Entry> gone;  // freed after the lock
  LetGo let_go;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++version_;
    gone.reserve(packets_.size());
    while (!packets_.empty()) {
      Entry e = take_entry(0);
      if (!e.promise) ++(std::holds_alternative<Frame>(e.packet) ? let_go.frames : let_go.other);
      gone.push_back(std::move(e));
    }
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  return let_go;
}

size_t FrameQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

uint64_t FrameQueue::growths() const {
  std::lock_guard lock(mutex_);
  return growths_;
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
