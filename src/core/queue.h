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
#include <string>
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
// shape needs. The member whose wait makes the count whole looks, so no thread of its own is
// needed. A member whose look failed stays counted until it sleeps or goes on, so the wait of
// any other member that makes the count whole again is seen, and that member looks.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  // One member, counted from its making to its end (or release()). Made before its thread
  // starts, so that no early wait of another looks like the last one.
  class Member {
   public:
    Member() = default;
    explicit Member(std::shared_ptr<StallWatch> watch);
    Member(Member&& other) noexcept;
    Member& operator=(Member&& other) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();
    // The calling thread works the queues as this member (a watch that requires members
    // refuses the waits of any other thread).
    void bind_to_this_thread() noexcept;
    // The member is done with the queues: the others no longer wait for it to act.
    void release();

   private:
    std::shared_ptr<StallWatch> watch_;
    bool bound_ = false;
  };

  // While it lives, a member that waits for threads of its own (members themselves, which work
  // its queues) does not count. One inside another of the same thread changes nothing.
  class Away {
   public:
    explicit Away(std::shared_ptr<StallWatch> watch);
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;
    ~Away();

   private:
    std::shared_ptr<StallWatch> watch_;
    unsigned nested_ = 0;
  };

  // A queue that grew, with what it may hold now.
  using GrowthFn = std::function<void(const FrameQueue& queue, size_t capacity)>;
  // A growth the budget refused: the queue, and the bytes the run's queues would have held.
  using OverBudgetFn = std::function<void(const FrameQueue& queue, size_t projected_bytes)>;

  static std::shared_ptr<StallWatch> make();

  // Blocking queues only, each before it is used.
  void watch(const std::shared_ptr<FrameQueue>& queue);
  // From now on a wait in a watched queue by a thread that is not bound to a member is a Bug:
  // such a thread could make busy members look like waiting ones.
  void require_members() noexcept { strict_ = true; }
  // Told of each growth, outside every lock (before the threads start).
  void on_growth(GrowthFn fn) { on_growth_ = std::move(fn); }
  // A growth that would let the watched queues hold more than `bytes` is refused and told
  // instead, once, outside every lock (before the threads start).
  void set_budget(size_t bytes, OverBudgetFn fn) {
    budget_ = bytes;
    over_budget_ = std::move(fn);
  }

  // Times a queue grew to end a standstill.
  uint64_t growths() const noexcept { return growths_.load(); }

  // Tests only: called after a member's look and before its next wait, where a preemption
  // would let another member's wait pass unseen.
  static void set_pause_after_look(void (*pause)()) noexcept;

  struct Private {};
  explicit StallWatch(Private) {}

 private:
  friend class FrameQueue;
  // A member begins to wait in a watched queue (whose lock it holds); true when its wait made
  // the count whole, so that it should look for a standstill first (unlocked).
  bool begin_wait() noexcept;
  void end_wait() noexcept;
  // Bug when the watch requires members and the calling thread is not bound to one.
  void check_member() const;
  void leave();
  // Grows the smallest full queue when every member waits and none can go on; true then.
  bool resolve();

  std::atomic<size_t> members_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> growths_{0};
  bool strict_ = false;
  size_t budget_ = 0;  // 0: none
  bool over_budget_told_ = false;
  GrowthFn on_growth_;
  OverBudgetFn over_budget_;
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

  // The receiver takes Progress packets from now on, those queued before it asked included; one
  // that receives without having asked has them let go unseen.
  void take_progress() noexcept { takes_progress_.store(true, std::memory_order_relaxed); }
  bool takes_progress() const noexcept { return takes_progress_.load(std::memory_order_relaxed); }
  // Queues the promise behind the packets queued so far, unless the queue drops (a live run),
  // is closed, or has more than one producer left (a promise is one producer's). Never waits
  // and takes no place of the capacity: it merges with a promise of the same source that no
  // packet has followed yet.
  void push_progress(const Progress& progress);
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
  // Packets a stopped run let go without handing them on.
  struct LetGo {
    uint64_t frames = 0;
    uint64_t other = 0;
  };
  // Closes the queue and lets go of what it still holds (the run stops: nothing queued is
  // worked any more); what was let go. Promises are not counted.
  LetGo abandon();

  // What messages call the queue: the blocks it lies between (set before it is used).
  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const noexcept { return label_; }
  // The picture bytes queued now.
  size_t queued_bytes() const;
  // Times the stall watch grew this queue.
  uint64_t growths() const;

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
    SharedText key;     // kept only in the keyed mode
    size_t bytes = 0;   // the picture bytes of a frame
    bool promise = false;  // a Progress packet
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
  // A wait of one caller, counted in the stall watch from its first wait_on; after a look it
  // stays counted while the caller looks at the queue again, and ends with the caller's wait.
  class Wait {
   public:
    explicit Wait(FrameQueue& queue) noexcept : queue_(queue) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

   private:
    friend class FrameQueue;
    FrameQueue& queue_;
    bool counted_ = false;
  };
  // One wait on `cv` (until `deadline`, when given) as a member of the stall watch, if any.
  // The member whose wait makes the count whole looks for a standstill instead of sleeping,
  // once per wait; the caller then looks at the queue again.
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Wait& wait,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // With the lock held: the queued packets that count against the capacity.
  size_t held() const noexcept { return packets_.size() - promises_; }
  // With the lock held: whether the receiver has something to take; lets go of the promises at
  // the front when it does not take them.
  bool has_packet_for_receiver() noexcept;
  void add_entry(Entry e);
  Entry take_entry(size_t i);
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
  size_t promises_ = 0;  // Progress entries among packets_
  size_t bytes_ = 0;     // picture bytes among packets_
  uint64_t growths_ = 0;
  std::atomic<bool> takes_progress_{false};
  std::string label_;
  std::function<void(const Packet&)> on_drop_;
  std::shared_ptr<StallWatch> stall_;  // set before the queue is used, never changed after
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace zorq
