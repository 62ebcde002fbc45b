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

#include <fmt/format.h>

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
  if (auto* pr = std::get_if<Progress>(&p)) return "past " + *pr->source + std::to_string(pr->seq);
  return "?";
}

Progress past(const std::string& source, uint64_t seq) { return Progress{share_text(source), seq}; }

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

// The deadlock of a diamond whose one branch drops pictures: the sender puts every packet on
// A (capacity 2) and only the last one on B, while the receiver waits on B first. The watch
// grows A, and nothing is lost; without it both threads wait for good.
TEST(StallWatch, AStandstillGrowsTheFullQueueAndLosesNothing) {
  auto watch = StallWatch::make();
  auto a = FrameQueue::make(2, false), b = FrameQueue::make(2, false), unrelated = FrameQueue::make(8, false);
  CloseOnExit ga{a}, gb{b}, gu{unrelated};
  for (const auto& q : {a, b, unrelated}) watch->watch(q);
  EXPECT_THROW(watch->watch(FrameQueue::make(1, true)), Bug);
  auto sender = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
    for (int k = 1; k <= 40; ++k) a->push(packet("A" + std::to_string(k)));
    b->push(packet("B40"));
  });
  auto receiver = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
    std::vector<std::string> got{label(*b->recv())};
    for (int k = 1; k <= 40; ++k) got.push_back(label(*a->recv()));
    return got;
  });
  ASSERT_EQ(receiver.wait_for(kDeadline), std::future_status::ready) << "the standstill was never ended";
  std::vector<std::string> want{"B40"};
  for (int k = 1; k <= 40; ++k) want.push_back("A" + std::to_string(k));
  EXPECT_EQ(receiver.get(), want);
  EXPECT_GE(a->capacity(), 40u);
  EXPECT_EQ(b->capacity(), 2u);
  EXPECT_EQ(unrelated->capacity(), 8u) << "only a queue with a held-up sender grows";
  EXPECT_GT(watch->growths(), 0u);
}

// Threads that take turns in full and empty queues all the time never look like a standstill:
// a pipeline of capacity-1 queues keeps its capacities.
TEST(StallWatch, ABusyPipelineNeverGrows) {
  auto watch = StallWatch::make();
  constexpr int kStages = 4, kPackets = 3000;
  std::vector<std::shared_ptr<FrameQueue>> qs;
  for (int i = 0; i < kStages; ++i) {
    qs.push_back(FrameQueue::make(1, false));
    watch->watch(qs.back());
  }
  std::vector<StallWatch::Member> members;
  for (int i = 0; i <= kStages; ++i) members.emplace_back(watch);
  std::vector<std::future<void>> threads;
  threads.push_back(std::async(std::launch::async, [&, m = std::move(members[0])]() mutable {
    for (int k = 0; k < kPackets; ++k) qs[0]->push(packet("A" + std::to_string(k)));
    qs[0]->close();
    m.release();
  }));
  for (int i = 1; i < kStages; ++i)
    threads.push_back(std::async(std::launch::async, [&, i, m = std::move(members[i])]() mutable {
      while (auto p = qs[i - 1]->recv()) qs[i]->push(std::move(*p));
      qs[i]->close();
      m.release();
    }));
  int got = 0;
  {
    StallWatch::Member m = std::move(members[kStages]);
    while (qs.back()->recv()) ++got;
  }
  for (auto& t : threads) ASSERT_EQ(t.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(got, kPackets);
  EXPECT_EQ(watch->growths(), 0u);
  for (const auto& q : qs) EXPECT_EQ(q->capacity(), 1u);
}

// A member that is busy elsewhere may still take from the full queue: no growth while it
// counts. Once it leaves (or stays away waiting for threads of its own), the others' standstill
// is ended.
TEST(StallWatch, OnlyAStandstillOfEveryMemberCounts) {
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the busy member leaves" : "the busy member stays away");
    auto watch = StallWatch::make();
    auto a = FrameQueue::make(1, false), b = FrameQueue::make(1, false);
    CloseOnExit ga{a}, gb{b};
    watch->watch(a);
    watch->watch(b);
    StallWatch::Member busy(watch);
    auto sender = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
      a->push(packet("A1"));
      a->push(packet("A2"));
      b->push(packet("B1"));
    });
    auto receiver = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] { return b->recv(); });
    ASSERT_TRUE(eventually([&] { return a->waiting_senders() == 1 && b->waiting_receivers() == 1; }));
    EXPECT_EQ(watch->growths(), 0u);
    EXPECT_EQ(a->capacity(), 1u);
    std::optional<StallWatch::Away> away;
    if (leaves) {
      busy.release();
    } else {
      away.emplace(watch);
    }
    ASSERT_EQ(receiver.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(label(*receiver.get()), "B1");
    EXPECT_EQ(drain(*a), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(watch->growths(), 1u);
  }
}

// The diamond above, many times over, with a pause after every look where a preempted member
// would let the other's wait go by unseen: a member whose look failed stayed out of the count
// until its next wait, and slept without a second look once it was back. Every trial must end.
// What the pause after a look waits for: the other member's wait to begin (or its end), as a
// preemption of the looker would let it.
struct Preempted {
  std::shared_ptr<FrameQueue> a;
  std::atomic<bool> sender_done{false};
};
Preempted* preempted = nullptr;

TEST(StallWatch, NoStandstillIsMissedWhileALookerIsPreempted) {
  Preempted state;
  preempted = &state;
  StallWatch::set_pause_after_look([] {
    const auto end = Clock::now() + 1s;
    while (preempted->a && preempted->a->waiting_senders() == 0 && !preempted->sender_done && Clock::now() < end)
      std::this_thread::yield();
  });
  struct Reset {
    ~Reset() {
      StallWatch::set_pause_after_look(nullptr);
      preempted = nullptr;
    }
  } reset;
  constexpr int kTrials = 25, kPackets = 40;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    auto watch = StallWatch::make();
    auto a = FrameQueue::make(2, false), b = FrameQueue::make(2, false);
    CloseOnExit ga{a}, gb{b};
    watch->watch(a);
    watch->watch(b);
    state.a = a;
    state.sender_done = false;
    auto sender = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
      for (int k = 1; k <= kPackets; ++k) a->push(packet("A" + std::to_string(k)));
      b->push(packet("B1"));
      state.sender_done = true;
    });
    auto receiver = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
      int got = b->recv() ? 1 : 0;
      for (int k = 1; k <= kPackets; ++k) got += a->recv() ? 1 : 0;
      return got;
    });
    const bool ended = receiver.wait_for(kDeadline / 4) == std::future_status::ready;
    if (!ended) {
      a->close();
      b->close();
    }
    ASSERT_TRUE(ended) << "a standstill was missed for good";
    EXPECT_EQ(receiver.get(), kPackets + 1);
  }
}

// A thread that is not a member would make busy members look like waiting ones: once the
// watch requires members, its wait is refused. A bound member waits as usual.
TEST(StallWatch, AWatchThatRequiresMembersRefusesTheWaitOfAnyOtherThread) {
  auto watch = StallWatch::make();
  auto q = FrameQueue::make(1, false);
  CloseOnExit gq{q};
  watch->watch(q);
  watch->require_members();
  EXPECT_THROW(q->recv_timeout(1ms), Bug);
  auto member = std::async(std::launch::async, [&, m = StallWatch::Member(watch)]() mutable {
    m.bind_to_this_thread();
    return q->recv_timeout(1ms).has_value();
  });
  EXPECT_FALSE(member.get());
}

// Away inside Away on one thread (a block that waits for its helpers, joining one of them)
// takes the member out once: a second leave would count a busy member as gone.
TEST(StallWatch, AnAwayInsideAnotherCountsOnce) {
  auto watch = StallWatch::make();
  auto a = FrameQueue::make(1, false), b = FrameQueue::make(1, false);
  CloseOnExit ga{a}, gb{b};
  watch->watch(a);
  watch->watch(b);
  StallWatch::Member busy(watch), away_one(watch);
  auto sender = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
    a->push(packet("A1"));
    a->push(packet("A2"));
  });
  auto receiver = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] { return b->recv(); });
  ASSERT_TRUE(eventually([&] { return a->waiting_senders() == 1 && b->waiting_receivers() == 1; }));
  StallWatch::Away outer(watch);
  StallWatch::Away inner(watch);
  // A leave looks at once: counted twice, the two waiting ones would be all that is left.
  EXPECT_EQ(watch->growths(), 0u) << "the away member was taken out twice";
  busy.release();
  EXPECT_EQ(watch->growths(), 1u) << "with the busy one gone, the standstill is ended";
  a->close();
  b->close();
  receiver.get();
}

// A budget refuses the growth that would let the queues hold more picture bytes than it allows,
// and tells which queue, once; nothing is grown.
TEST(StallWatch, AGrowthPastTheBudgetIsRefusedAndTold) {
  auto watch = StallWatch::make();
  auto a = FrameQueue::make(2, false), b = FrameQueue::make(2, false);
  CloseOnExit ga{a}, gb{b};
  a->set_label("the folder and the block, on `frames`");
  watch->watch(a);
  watch->watch(b);
  std::mutex m;
  std::vector<std::pair<std::string, size_t>> told;
  // Two 3-byte pictures queued: doubling would let 12 bytes wait, past a budget of 8.
  watch->set_budget(8, [&](const FrameQueue& q, size_t projected) {
    std::lock_guard lock(m);
    told.emplace_back(q.label(), projected);
  });
  auto sender = std::async(std::launch::async, [&, mem = StallWatch::Member(watch)] {
    for (int k = 1; k <= 3; ++k) a->push(packet("A" + std::to_string(k)));
  });
  auto receiver = std::async(std::launch::async, [&, mem = StallWatch::Member(watch)] { return b->recv(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !told.empty();
  }));
  EXPECT_EQ(watch->growths(), 0u);
  EXPECT_EQ(a->capacity(), 2u);
  EXPECT_EQ(a->queued_bytes(), 6u);
  a->close();
  b->close();
  sender.get();
  receiver.get();
  std::lock_guard lock(m);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "the folder and the block, on `frames`");
  EXPECT_EQ(told[0].second, 12u);
}

// Promises keep their place among the packets, also those queued before the receiver asked
// for them (its block may start after the sender passed frames over); they never make a sender
// wait, take no place of the capacity, and one that no packet followed yet moves on rather than
// queueing again. A receiver that never asks never sees one.
TEST(FrameQueue, PromisesKeepTheirPlaceAndNeverWait) {
  auto fill = [](FrameQueue& q) {
    q.push_progress(past("A", 1));
    q.push(packet("A2"));
    q.push_progress(past("A", 3));
    q.push(packet("A4"));
    q.push_progress(past("A", 5));
    q.push_progress(past("B", 5));
    q.push_progress(past("A", 7));  // merges with A's promise: no packet came after it
    EXPECT_EQ(q.waiting_senders(), 0u);
  };
  auto asks = FrameQueue::make(2, false);
  fill(*asks);
  asks->take_progress();
  EXPECT_EQ(drain(*asks), (std::vector<std::string>{"past A1", "A2", "past A3", "A4", "past A7", "past B5"}));
  auto never_asks = FrameQueue::make(2, false);
  fill(*never_asks);
  EXPECT_EQ(drain(*never_asks), (std::vector<std::string>{"A2", "A4"}));

  auto full = FrameQueue::make(1, false);
  full->take_progress();
  full->push(packet("A1"));
  full->push_progress(past("A", 2));  // a full queue still takes it at once
  EXPECT_EQ(drain(*full), (std::vector<std::string>{"A1", "past A2"}));
  auto drops = FrameQueue::make(1, true);
  drops->take_progress();
  drops->push_progress(past("A", 2));
  EXPECT_EQ(drain(*drops), std::vector<std::string>{}) << "a live queue carries no promises";

  // Two producers into one input: one's promise is no promise of the other's, until it is the
  // only one left.
  auto shared = FrameQueue::make(4, false);
  shared->take_progress();
  shared->add_producer();
  shared->push_progress(past("A", 2));
  shared->release_producer();
  shared->push_progress(past("A", 3));
  EXPECT_EQ(drain(*shared), std::vector<std::string>{"past A3"});
}

// A receiver that takes no promises and waits at a queue holding only promises is waiting for
// input: the standstill it is part of is still seen.
TEST(StallWatch, PromisesAReceiverDoesNotTakeHideNoStandstill) {
  auto watch = StallWatch::make();
  auto a = FrameQueue::make(1, false), b = FrameQueue::make(1, false);
  CloseOnExit ga{a}, gb{b};
  watch->watch(a);
  watch->watch(b);
  auto sender = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] {
    b->push_progress(past("A", 1));
    a->push(packet("A1"));
    a->push(packet("A2"));
    b->push(packet("B2"));
  });
  auto receiver = std::async(std::launch::async, [&, m = StallWatch::Member(watch)] { return b->recv(); });
  ASSERT_EQ(receiver.wait_for(kDeadline), std::future_status::ready) << "the standstill was never ended";
  EXPECT_EQ(label(*receiver.get()), "B2");
  EXPECT_EQ(watch->growths(), 1u);
}

// A stopped run's queue lets go of what it holds, counted by kind; promises are not counted,
// and a sender held up at it gets its packet back.
TEST(FrameQueue, AbandonLetsGoOfWhatIsQueuedAndCountsIt) {
  auto q = FrameQueue::make(3, false);
  q->take_progress();
  q->push(packet("A1"));
  q->push(packet("M1"));
  q->push_progress(past("A", 2));
  q->push(packet("A3"));
  auto held = std::async(std::launch::async, [&] { return q->push(packet("A4")); });
  ASSERT_TRUE(eventually([&] { return q->waiting_senders() == 1; }));
  const FrameQueue::LetGo let_go = q->abandon();
  EXPECT_EQ(let_go.frames, 2u);
  EXPECT_EQ(let_go.other, 1u);
  EXPECT_TRUE(held.get().has_value()) << "the held-up sender's packet was refused, not queued";
  EXPECT_FALSE(q->recv().has_value());
  EXPECT_EQ(q->queued_bytes(), 0u);
}

TEST(FrameQueue, CapacityZeroIsABug) { EXPECT_THROW(FrameQueue::make(0, false), Bug); }

}  // namespace
}  // namespace zorq
