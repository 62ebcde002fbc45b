#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/queue.h"

namespace zorq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken.
constexpr auto kDeadline = 20s;

// "A3" is a frame of source "A" with seq 3; "M3" a model (no key) with recipe "M3";
// "_3" a frame whose source is the empty text (a key distinct from none).
Packet packet(const std::string& label) {
  const std::string name = label.substr(0, 1);
  const uint64_t seq = std::stoull(label.substr(1));
  if (name == "M") return std::make_shared<const TrainedModel>(TrainedModel{"/models/x", label, std::nullopt});
  // A fresh text each time: keys compare by bytes, not by pointer.
  return Frame::make(share_text(name == "_" ? "" : name), seq, 1, 1, 3, PixelFormat::Rgb8,
                     own_pixels({0, 0, 0}));
}

std::string label(const Packet& p) {
  if (auto* f = std::get_if<Frame>(&p)) return (f->source->empty() ? "_" : *f->source) + std::to_string(f->seq);
  if (auto* m = std::get_if<SharedModel>(&p)) return (*m)->recipe;
  return "?";
}

std::vector<std::string> drain(FrameQueue& q) {
  std::vector<std::string> out;
  while (auto p = q.try_recv()) out.push_back(label(*p));
  return out;
}

// Waits (with a deadline) until `cond` holds; true when it did.
template <class Cond>
bool eventually(Cond cond) {
  const auto end = Clock::now() + kDeadline;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Closes the queue on the way out so a failed test never leaves a thread blocked in it.
struct CloseOnExit {
  std::shared_ptr<FrameQueue> q;
  ~CloseOnExit() { q->close(); }
};

TEST(FrameQueue, DropPolicies) {
  struct Case {
    const char* name;
    size_t capacity;
    bool keyed;
    std::vector<std::string> pushed, kept;
  };
  const Case cases[] = {
      {"per source", 2, true, {"A1", "A2", "B1", "A3"}, {"A2", "B1", "A3"}},
      {"one per source", 1, true, {"A1", "B1", "A2", "C1", "B2"}, {"A2", "C1", "B2"}},
      {"models count only against models", 2, true, {"M1", "A1", "M2", "A2", "M3"}, {"A1", "M2", "A2", "M3"}},
      {"empty source is not no source", 1, true, {"_1", "M1", "_2", "M2"}, {"_2", "M2"}},
      {"whole queue without a key", 2, false, {"A1", "B1", "A2"}, {"B1", "A2"}},
      {"newest only", 1, false, {"A1", "B1", "A2"}, {"A2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = FrameQueue::make(c.capacity, true, c.keyed ? KeyFn(packet_source) : KeyFn{});
    for (const auto& l : c.pushed) EXPECT_FALSE(q->push(packet(l)));
    EXPECT_EQ(drain(*q), c.kept);
  }
}

TEST(FrameQueue, KeyedModeNeverWaits) {
  // Everything runs on this thread: a push that waited would never return.
  auto q = FrameQueue::make(2, true, packet_source);
  for (int round = 1; round <= 5; ++round)
    for (char s = 'A'; s <= 'Z'; ++s) EXPECT_FALSE(q->push(packet(std::string(1, s) + std::to_string(round))));
  std::vector<std::string> expected;
  for (int round = 4; round <= 5; ++round)
    for (char s = 'A'; s <= 'Z'; ++s) expected.push_back(std::string(1, s) + std::to_string(round));
  EXPECT_EQ(drain(*q), expected);
}

// A full blocking queue holding A1..A4 with a fifth push waiting on it.
struct BlockedSender {
  std::shared_ptr<FrameQueue> q = FrameQueue::make(4, false, packet_source);  // key ignored without drop-oldest
  std::future<std::optional<Packet>> sent;

  BlockedSender() {
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(q->push(packet("A" + std::to_string(i))));
    sent = std::async(std::launch::async, [q = q] { return q->push(packet("A5")); });
    EXPECT_TRUE(eventually([&] { return q->waiting_senders() == 1; }));
  }
  ~BlockedSender() {
    q->close();
    if (sent.valid()) sent.wait();
  }
};

TEST(FrameQueue, BlockedSenderIsLetInByRecv) {
  BlockedSender b;
  auto first = b.q->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(label(*first), "A1");
  ASSERT_EQ(b.sent.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(b.sent.get());
  EXPECT_EQ(drain(*b.q), (std::vector<std::string>{"A2", "A3", "A4", "A5"}));
}

TEST(FrameQueue, BlockedSenderGetsItsPacketBackOnClose) {
  BlockedSender b;
  b.q->close();
  ASSERT_EQ(b.sent.wait_for(kDeadline), std::future_status::ready);
  auto back = b.sent.get();
  ASSERT_TRUE(back);
  EXPECT_EQ(label(*back), "A5");
  // What was queued is still delivered, then the end.
  std::vector<std::string> got;
  while (auto p = b.q->recv()) got.push_back(label(*p));
  EXPECT_EQ(got, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
}

TEST(FrameQueue, ClosedQueueDeliversThenEnds) {
  auto q = FrameQueue::make(4, false);
  EXPECT_FALSE(q->try_recv());
  q->push(packet("A1"));
  q->push(packet("A2"));
  q->close();
  EXPECT_TRUE(q->is_closed());
  auto refused = q->push(packet("A3"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(label(*refused), "A3");
  auto keyed = FrameQueue::make(2, true, packet_source);
  keyed->close();
  EXPECT_TRUE(keyed->push(packet("B1")));

  EXPECT_EQ(label(*q->recv()), "A1");
  EXPECT_EQ(label(*q->recv_timeout(kDeadline)), "A2");
  EXPECT_FALSE(q->recv());
  EXPECT_FALSE(q->recv_timeout(kDeadline));  // closed and empty: at once, not after the time-out
  EXPECT_FALSE(q->try_recv());
}

TEST(FrameQueue, WaitingReceiverIsWokenByClose) {
  auto q = FrameQueue::make(2, true, packet_source);
  CloseOnExit guard{q};
  auto got = std::async(std::launch::async, [q] { return q->recv(); });
  ASSERT_TRUE(eventually([&] { return q->waiting_receivers() == 1; }));
  q->close();
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(got.get());
}

TEST(FrameQueue, RecvTimeout) {
  auto q = FrameQueue::make(2, true, packet_source);
  CloseOnExit guard{q};

  const auto start = Clock::now();
  EXPECT_FALSE(q->recv_timeout(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(q->recv_timeout(-5s));

  // A push during a long wait ends it with that packet (a time-out past the clock's range waits too).
  auto got = std::async(std::launch::async, [q] { return q->recv_timeout(std::chrono::nanoseconds::max()); });
  ASSERT_TRUE(eventually([&] { return q->waiting_receivers() == 1; }));
  q->push(packet("A7"));
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  auto p = got.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(label(*p), "A7");
}

TEST(FrameQueue, ReleaseProducer) {
  auto q = FrameQueue::make(1, false);
  q->add_producer();
  q->release_producer();
  EXPECT_FALSE(q->is_closed());
  q->release_producer();
  EXPECT_TRUE(q->is_closed());
  q->release_producer();  // count already 0
  EXPECT_TRUE(q->is_closed());
  q->add_producer();  // a late producer does not reopen it
  EXPECT_TRUE(q->is_closed());
}

// Senders racing a receiver on a small blocking queue: every packet arrives once, each
// sender's in its order, and no wait is left unwoken (the receive would then hang).
TEST(FrameQueue, ManyProducersEndTheStreamTogether) {
  constexpr int kProducers = 4, kEach = 2000;
  struct Case {
    const char* name;
    size_t capacity;
    size_t batch;  // 0: one recv at a time, else recv_some of at most this many
  };
  const Case cases[] = {{"recv", 4, 0}, {"recv_some", 4, 3}, {"recv_some, capacity 1", 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = FrameQueue::make(c.capacity, false, packet_source);
    CloseOnExit guard{q};
    for (int i = 1; i < kProducers; ++i) q->add_producer();

    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; ++i) {
      producers.emplace_back([q, i] {
        const std::string source(1, char('A' + i));
        for (int n = 0; n < kEach; ++n)
          if (q->push(packet(source + std::to_string(n)))) return;
        q->release_producer();
      });
    }
    struct Tally {
      std::map<std::string, int> next;
      size_t received = 0;
      bool in_order = true;
      void take(const Packet& p) {
        const auto& f = std::get<Frame>(p);
        in_order = in_order && int(f.seq) == next[*f.source]++;
        ++received;
      }
    };
    auto receiving = std::async(std::launch::async, [q, batch = c.batch] {
      Tally t;
      if (batch == 0) {
        while (auto p = q->recv()) t.take(*p);
      } else {
        std::vector<Packet> got;
        while (size_t n = q->recv_some(got, batch)) {
          EXPECT_LE(n, batch);
          EXPECT_EQ(got.size(), n);
          for (const Packet& p : got) t.take(p);
          got.clear();
        }
      }
      return t;
    });
    const bool ended = receiving.wait_for(kDeadline) == std::future_status::ready;
    q->close();  // lets everything go when a wake-up was lost
    for (auto& t : producers) t.join();
    ASSERT_TRUE(ended) << "a sender or the receiver was never woken";
    const Tally t = receiving.get();
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.received, size_t(kProducers) * kEach);
    EXPECT_EQ(t.next.size(), size_t(kProducers));
  }
}

// Taking several packets at once frees several places: every sender held up on them gets in.
TEST(FrameQueue, TakingSeveralLetsEveryHeldUpSenderIn) {
  auto q = FrameQueue::make(2, false);
  CloseOnExit guard{q};
  q->push(packet("A1"));
  q->push(packet("A2"));
  auto b = std::async(std::launch::async, [q] { return q->push(packet("B1")); });
  auto c = std::async(std::launch::async, [q] { return q->push(packet("C1")); });
  ASSERT_TRUE(eventually([&] { return q->waiting_senders() == 2; }));
  std::vector<Packet> got;
  EXPECT_EQ(q->recv_some(got, 8), 2u);
  ASSERT_EQ(b.wait_for(kDeadline), std::future_status::ready) << "B was left waiting";
  ASSERT_EQ(c.wait_for(kDeadline), std::future_status::ready) << "C was left waiting";
  EXPECT_FALSE(b.get());
  EXPECT_FALSE(c.get());
  std::vector<std::string> labels;
  for (const Packet& p : got) labels.push_back(label(p));
  EXPECT_EQ(labels, (std::vector<std::string>{"A1", "A2"}));
  auto rest = drain(*q);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"B1", "C1"}));
  // At most `max`, and none once closed and drained.
  q->push(packet("A3"));
  q->push(packet("A4"));
  got.clear();
  EXPECT_EQ(q->recv_some(got, 1), 1u);
  EXPECT_EQ(label(got.at(0)), "A3");
  q->close();
  EXPECT_EQ(q->recv_some(got, 8), 1u);
  EXPECT_EQ(label(got.at(1)), "A4");
  EXPECT_EQ(q->recv_some(got, 8), 0u);
}

TEST(FrameQueue, ConverterRunsOnTheWayOutAndOutsideTheLock) {
  // Sender's Gray16 frame comes out converted; the sender's copy is untouched.
  auto display = [](Packet p) -> Packet {
    if (auto* f = std::get_if<Frame>(&p); f && f->format == PixelFormat::Gray16) return f->to_display_rgb8();
    return p;
  };
  auto q = FrameQueue::make(2, true, packet_source, display);
  Frame g = Frame::from_gray16(share_text("cam"), 1, 2, 1, std::vector<uint16_t>{0, 65535}, ValueScale::make(16));
  q->push(g);
  auto out = q->recv();
  ASSERT_TRUE(out);
  const Frame& shown = std::get<Frame>(*out);
  EXPECT_EQ(shown.format, PixelFormat::Rgb8);
  EXPECT_EQ(shown.bytes()[3], 255);
  EXPECT_EQ(g.format, PixelFormat::Gray16);
  EXPECT_EQ(*g.gray16_values(), (std::vector<uint16_t>{0, 65535}));
  // Taken several at once, each is converted.
  q->push(g);
  q->push(packet("B1"));
  std::vector<Packet> several;
  ASSERT_EQ(q->recv_some(several, 4), 2u);
  EXPECT_EQ(std::get<Frame>(several[0]).format, PixelFormat::Rgb8);
  EXPECT_EQ(label(several[1]), "B1");

  // A converter that waits for a push into its own queue: it would never see it if it held the lock.
  std::mutex m;
  std::condition_variable cv;
  bool converting = false, pushed = false;
  auto waiting = [&](Packet p) -> Packet {
    std::unique_lock lock(m);
    converting = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [&] { return pushed; });
    return p;
  };
  auto q2 = FrameQueue::make(4, false, nullptr, waiting);
  CloseOnExit guard{q2};
  q2->push(packet("A1"));
  auto got = std::async(std::launch::async, [q2] { return q2->recv(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return converting; }));
  }
  EXPECT_FALSE(q2->push(packet("A2")));
  {
    std::lock_guard lock(m);
    pushed = true;
  }
  cv.notify_all();
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(label(*got.get()), "A1");
}

TEST(FrameQueue, SendingCopiesNoPixels) {
  Frame f = Frame::make("cam", 1, 1920, 1080, 1920 * 3, PixelFormat::Rgb8,
                        own_pixels(std::vector<uint8_t>(1920 * 1080 * 3)));
  auto a = FrameQueue::make(2, true, packet_source);
  auto b = FrameQueue::make(1, true);
  a->push(f);
  b->push(f);
  auto from_b = std::async(std::launch::async, [b] { return b->recv(); }).get();
  EXPECT_EQ(std::get<Frame>(*a->recv()).bytes().data(), f.bytes().data());
  EXPECT_EQ(std::get<Frame>(*from_b).bytes().data(), f.bytes().data());
}

// Two inputs of one block: a sender held up on B is let on while the block waits on A, and
// only then; past the extra room the oldest packet of B gives way.
TEST(ReliefGroup, AWaitOnOneInputLetsTheOthersSendersOn) {
  auto a = FrameQueue::make(1, false), b = FrameQueue::make(2, false);
  CloseOnExit ga{a}, gb{b};
  relieve_each_other({a, b});
  b->push(packet("B1"));
  b->push(packet("B2"));
  auto sent = std::async(std::launch::async, [b] { return b->push(packet("B3")); });
  ASSERT_TRUE(eventually([&] { return b->waiting_senders() == 1; })) << "nobody waits: the sender is held";
  auto got = std::async(std::launch::async, [a] { return a->recv(); });
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready) << "the wait on A never let B's sender on";
  EXPECT_FALSE(sent.get());
  const size_t room = FrameQueue::kReliefRoom;
  for (size_t k = 4; k <= room + 3; ++k) EXPECT_FALSE(b->push(packet("B" + std::to_string(k))));
  a->push(packet("A1"));
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(label(*got.get()), "A1");
  std::vector<std::string> want;
  for (size_t k = 2; k <= room + 3; ++k) want.push_back("B" + std::to_string(k));
  EXPECT_EQ(drain(*b), want);
  EXPECT_THROW(relieve_each_other({FrameQueue::make(1, true), a}), Bug);
}

// Runs watch.wait(ticket) on a thread of its own, then `then` here; true when the wait ended
// within the deadline. A wait that never ends is released by hand; one that cannot be released
// ends the process rather than hanging it.
template <class Then>
bool wait_ends(QueueWatch& watch, uint64_t ticket, Then then) {
  std::promise<void> started;
  auto waiting = started.get_future();
  auto woke = std::async(std::launch::async, [&] {
    started.set_value();
    watch.wait(ticket);
  });
  waiting.wait();  // usually already asleep in wait() when `then` acts; either order must wake it
  then();
  if (woke.wait_for(kDeadline) == std::future_status::ready) return true;
  watch.notify();
  if (woke.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "QueueWatch::wait never returned, not even after notify()\n");
    std::abort();
  }
  return false;
}

TEST(QueueWatch, WakesForArrivalsAndTheEnd) {
  struct Case {
    const char* name;
    std::shared_ptr<FrameQueue> q;
    std::function<void(FrameQueue&)> act;
  };
  const Case cases[] = {
      {"push to a blocking queue", FrameQueue::make(4, false), [](FrameQueue& q) { q.push(packet("A1")); }},
      {"push that drops the oldest", FrameQueue::make(1, true), [](FrameQueue& q) { q.push(packet("A2")); }},
      {"push that drops the oldest of its key", FrameQueue::make(1, true, packet_source),
       [](FrameQueue& q) { q.push(packet("A2")); }},
      {"close", FrameQueue::make(2, false), [](FrameQueue& q) { q.close(); }},
      {"last producer leaves", FrameQueue::make(2, false), [](FrameQueue& q) { q.release_producer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueWatch watch;  // outlives the guard, whose close still reaches it
    CloseOnExit guard{c.q};
    c.q->push(packet("A1"));  // the drop-oldest queues start full
    c.q->set_watch(&watch);
    EXPECT_TRUE(wait_ends(watch, watch.ticket(), [&] { c.act(*c.q); }));
    // A change made before the wait began is not missed either.
    const uint64_t before = watch.ticket();
    c.act(*c.q);
    EXPECT_TRUE(wait_ends(watch, before, [] {}));
    c.q->set_watch(nullptr);
  }
}

TEST(QueueWatch, WakesWhenASenderIsHeldUp) {
  QueueWatch watch;
  auto q = FrameQueue::make(2, false);
  std::future<std::optional<Packet>> sent;
  CloseOnExit guard{q};  // first out: lets the sender go before its future is joined
  q->set_watch(&watch);
  q->push(packet("A1"));
  q->push(packet("A2"));
  EXPECT_TRUE(wait_ends(watch, watch.ticket(), [&] {
    sent = std::async(std::launch::async, [q] { return q->push(packet("A3")); });
  }));
  // Told only once the sender counts as waiting, so the receiver sees why it was woken.
  EXPECT_EQ(q->waiting_senders(), 1u);
  EXPECT_EQ(label(*q->recv()), "A1");
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  q->set_watch(nullptr);
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"A2", "A3"}));
}

TEST(QueueWatch, OneWatchCoversSeveralQueues) {
  QueueWatch watch;
  auto a = FrameQueue::make(2, false), b = FrameQueue::make(2, true, packet_source);
  CloseOnExit ga{a}, gb{b};
  a->set_watch(&watch);
  b->set_watch(&watch);
  EXPECT_TRUE(wait_ends(watch, watch.ticket(), [&] { b->push(packet("B1")); }));
  EXPECT_TRUE(wait_ends(watch, watch.ticket(), [&] { a->close(); }));
  a->set_watch(nullptr);
  b->set_watch(nullptr);
  EXPECT_EQ(drain(*b), (std::vector<std::string>{"B1"}));
}

TEST(QueueWatch, UnwatchedQueuesNeverTouchIt) {
  auto q = FrameQueue::make(1, false), other = FrameQueue::make(1, false);
  std::future<std::optional<Packet>> sent;
  CloseOnExit gq{q}, go{other};
  {
    auto watch = std::make_unique<QueueWatch>();
    q->set_watch(watch.get());
    const uint64_t start = watch->ticket();
    other->push(packet("B1"));
    other->close();
    EXPECT_EQ(watch->ticket(), start) << "a queue it does not watch";
    q->set_watch(nullptr);
    q->push(packet("A1"));
    EXPECT_EQ(watch->ticket(), start) << "a queue that dropped it";
  }
  // The watch is gone: a held-up sender, a receive and the close must not reach it.
  sent = std::async(std::launch::async, [q] { return q->push(packet("A2")); });
  ASSERT_TRUE(eventually([&] { return q->waiting_senders() == 1; }));
  EXPECT_EQ(label(*q->recv()), "A1");
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  q->close();
  EXPECT_EQ(label(*q->recv()), "A2");
  EXPECT_FALSE(q->recv());
}

TEST(FrameQueue, CapacityZeroIsABug) { EXPECT_THROW(FrameQueue::make(0, false), Bug); }

}  // namespace
}  // namespace zorq
