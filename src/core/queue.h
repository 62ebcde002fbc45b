#pragma once
// The bounded queue in front of every connected block input. Several producers push,
// one block receives; when the last producer is done (or the run stops) the queue
// closes, which is how the end of a stream travels down the graph.
#include <chrono>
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

// Lets one thread wait on several queues at once: a watched queue bumps it whenever a
// packet arrives, the queue closes or a sender starts waiting for room.
class QueueWatch {
 public:
  // Taken before looking at the queues, so that a change after the look is not missed.
  uint64_t ticket() const;
  // Waits until something happened on a watched queue since `ticket` was taken.
  void wait(uint64_t ticket);
  void notify();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
};

class FrameQueue;
struct ReliefGroup;

// Makes the inputs of one block keep each other moving: while the block waits to receive on
// one of them, a sender held up on another is let in past that queue's capacity (at most
// kReliefRoom packets more, then its oldest packet gives way). A block waiting for one input
// so never leaves the source that feeds two of its inputs stuck behind the other one, also
// when it reads that other input seldom or never. Only for blocking queues.
void relieve_each_other(const std::vector<std::shared_ptr<FrameQueue>>& queues);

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

  // Tells `watch` (null: nobody) about arrivals, the close and held-up senders from now on.
  // The receiver sets it and keeps it alive until it sets null again.
  void set_watch(QueueWatch* watch);

  // Packets a relieved queue may hold past its capacity.
  static constexpr size_t kReliefRoom = 64;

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
  // Lets held-up senders look again whether they may come in.
  void wake_senders();
  class WaitingInGroup;
  // With the lock held, waits until a packet is queued; false when none is to be had (closed
  // and drained, not waiting, or past the deadline).
  bool await_packet(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::steady_clock::time_point> deadline,
                    bool wait, WaitingInGroup& in_group);
  // After `slots` places were freed, unlocked: wakes as many held-up senders.
  void let_senders_in(size_t slots);
  friend void relieve_each_other(const std::vector<std::shared_ptr<FrameQueue>>& queues);
  friend struct ReliefGroup;

  const size_t capacity_;
  const bool drop_oldest_;
  const KeyFn key_;
  const ReceiveConverter converter_;

  mutable std::mutex mutex_;
  Ring packets_;
  size_t producers_ = 1;
  bool closed_ = false;
  size_t waiting_senders_ = 0;
  size_t waiting_receivers_ = 0;
  QueueWatch* watch_ = nullptr;
  std::shared_ptr<ReliefGroup> relief_;  // set before the queue is used, never changed after
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace zorq
