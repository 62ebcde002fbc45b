#pragma once
// The bounded queue in front of every connected block input. Several producers push,
// one block receives; when the last producer is done (or the run stops) the queue
// closes, which is how the end of a stream travels down the graph.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/packet.h"

namespace zorq {

// The key a packet is counted under in the per-key drop-oldest mode; null is a key of its own.
using KeyFn = std::function<SharedText(const Packet&)>;
// Applied to every packet on its way out, on the receiver's thread.
using ReceiveConverter = std::function<Packet(Packet)>;

class FrameQueue;

// Resolves a standstill of one run's blocking queues without losing a packet. Every thread
// that works the queues is a member. When each member waits inside a watched queue and none
// of them can go on (a block waits on one input while the sender of another is held up behind
// a full queue: a deadlock of bounded queues), the smallest full queue with a held-up sender
// grows. Queues so grow only on a real deadlock, and memory stays bounded by what the graph's
// shape needs. The member that starts the last wait looks, so no thread of its own is needed.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  // One member, counted from its making to its end (or release()).
  class Member {
   public:
    Member() = default;
    explicit Member(std::shared_ptr<StallWatch> watch);
    Member(Member&& other) noexcept;
    Member& operator=(Member&& other) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();
    // The member is done with the queues: the others no longer wait for it to act.
    void release();

   private:
    std::shared_ptr<StallWatch> watch_;
  };

  // While it lives, a member that waits for threads of its own (members themselves, which work
  // its queues) does not count.
  class Away {
   public:
    explicit Away(std::shared_ptr<StallWatch> watch);
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;
    ~Away();

   private:
    std::shared_ptr<StallWatch> watch_;
  };

  static std::shared_ptr<StallWatch> make();

  // Blocking queues only, each before it is used.
  void watch(const std::shared_ptr<FrameQueue>& queue);

  // Times a queue grew to end a standstill.
  uint64_t growths() const noexcept { return growths_.load(); }

  struct Private {};
  explicit StallWatch(Private) {}

 private:
  friend class FrameQueue;
  // A member begins to wait in a watched queue (whose lock it holds); true when it may be the
  // last one, so that it should look for a standstill first (unlocked).
  bool begin_wait() noexcept;
  void end_wait() noexcept;
  void leave();
  // Grows the smallest full queue when every member waits and none can go on; true then.
  bool resolve();

  std::atomic<size_t> members_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> growths_{0};
  std::mutex mutex_;  // one look at a time; held while the queues are locked one by one
  std::vector<std::weak_ptr<FrameQueue>> queues_;
};

class FrameQueue {
  struct Private {};

 public:
  // Open, empty, with one producer. `capacity` (at least 1) applies per key when drop_oldest
  // and a key are both given, else to the whole queue. A key without drop_oldest is ignored.
  static std::shared_ptr<FrameQueue> make(size_t capacity, bool drop_oldest, KeyFn key = {},
                                          ReceiveConverter converter = {});
  FrameQueue(Private, size_t capacity, bool drop_oldest, KeyFn key, ReceiveConverter converter);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Nothing on success; the packet itself when the queue is closed. A blocking queue that
  // is full waits here until a receive makes room or the queue closes.
  std::optional<Packet> push(Packet packet);
  // The next packet; none once the queue is closed and drained.
  std::optional<Packet> recv();
  // As recv, but also none once `timeout` (from the call) has passed.
  std::optional<Packet> recv_timeout(std::chrono::nanoseconds timeout);
  // The next packet if one is queued, else none at once.
  std::optional<Packet> try_recv();
  // Waits as recv does, then appends to `out` every packet queued, at most `max`, in their
  // order; 0 once the queue is closed and drained. Taking them at once lets a held-up sender
  // in with one wake-up rather than one per packet.
  size_t recv_some(std::vector<Packet>& out, size_t max);

  void add_producer();
  // A producer is done; the queue closes when it was the last one (or none were left).
  void release_producer();
  // Refuses further packets and wakes every waiting sender and receiver.
  void close();
  bool is_closed() const;

  // Packets dropped to make room (drop-oldest queues only), and what the queue may hold now
  // (a blocking queue grows when it ends a standstill).
  uint64_t dropped() const;
  size_t capacity() const;
  // Called with the packet each time one is dropped, on the sender's thread, outside the lock.
  void on_drop(std::function<void(const Packet&)> counter);

  // Threads waiting inside push / a receive right now (for diagnostics and tests).
  size_t waiting_senders() const;
  size_t waiting_receivers() const;

 private:
  struct Entry {
    Packet packet;
    SharedText key;  // kept only in the keyed mode
  };
  // The queued entries in a ring that only grows: a queue that cycles at its capacity allocates
  // nothing per packet (a deque of entries this size would, every other one).
  class Ring {
   public:
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Entry& at(size_t i) noexcept { return *slots_[(head_ + i) % slots_.size()]; }
    void push_back(Entry e);
    // Moves the entry at `i` out, closing the gap in order.
    Entry take(size_t i);

   private:
    std::vector<std::optional<Entry>> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  bool keyed() const noexcept { return drop_oldest_ && static_cast<bool>(key_); }
  // Receives until `deadline` (none: forever; a past one: try once).
  std::optional<Packet> receive(std::optional<std::chrono::steady_clock::time_point> deadline, bool wait);
  // Takes the front entry, unlocks, wakes a sender, converts outside the lock.
  Packet take_front(std::unique_lock<std::mutex>& lock);
  // With the lock held, waits until a packet is queued; false when none is to be had (closed
  // and drained, not waiting, or past the deadline).
  bool await_packet(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::steady_clock::time_point> deadline,
                    bool wait);
  // One wait on `cv` (until `deadline`, when given) as a member of the stall watch, if any;
  // `looked` (false at the start of a wait) keeps one wait from looking for a standstill twice.
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, bool& looked,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // After `slots` places were freed, unlocked: wakes as many held-up senders.
  void let_senders_in(size_t slots);
  friend class StallWatch;

  size_t capacity_;
  const bool drop_oldest_;
  const KeyFn key_;
  const ReceiveConverter converter_;

  mutable std::mutex mutex_;
  Ring packets_;
  size_t producers_ = 1;
  bool closed_ = false;
  size_t waiting_senders_ = 0;
  size_t waiting_receivers_ = 0;
  uint64_t version_ = 0;  // bumped by every change a waiting thread could be waiting for
  uint64_t dropped_ = 0;
  std::function<void(const Packet&)> on_drop_;
  std::shared_ptr<StallWatch> stall_;  // set before the queue is used, never changed after
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace zorq
