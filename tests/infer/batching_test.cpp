// Detection services with a stand-in detector that records its calls: gathering, chunks of
// the largest batch, failed cycles, sharing by key, and the worker's end.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <new>

#include "core/error.h"
#include "infer/batching.h"
#include "infer/infer_fixtures.h"
#include "runtime/build_context.h"
#include "runtime/types.h"
#include "support/run_harness.h"

namespace zorq::infer {
namespace {

using test::solid;
using zorq::test::eventually;
using zorq::test::Gate;

// Each frame's detection carries its sequence number as class and its threshold as score.
struct FakeDetector {
  // One record per call of `run`. The two lists run in parallel, one entry per frame, so a test
  // can check both how frames were cut into calls and which threshold travelled with each.
  struct Call {
    std::vector<uint64_t> seqs;
    std::vector<float> thresholds;
  };
  // Guards `calls`, which the service's worker appends to while the test thread reads it. The
  // three settings below are not guarded: set them before the service starts, or while the first
  // call is held at the gate.
  std::mutex mutex;
  std::vector<Call> calls;
  Gate* hold_first = nullptr;   // the first call waits here
  // The default is an index no call reaches, so nothing fails unless a test asks for it.
  size_t fail_call = SIZE_MAX;  // this call (0-based) throws
  bool out_of_memory = false;   // ... a failed allocation rather than an error of ours
  // Each `run` closure holds a copy of this token. Once a test drops this one, a weak pointer to
  // it expires only when the service has destroyed its closure.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  LoadedDetector loaded(size_t max_batch) {
    LoadedDetector d;
    d.max_batch = max_batch;
    d.fallbacks = {"TensorRT FP16: missing"};
    // `this` is captured as a bare pointer and `keep` does not extend its life, so the fake must
    // outlive every service started from it.
    d.run = [this, keep = alive](std::span<const Frame* const> frames, std::span<const float> th) {
      size_t index;
      {
        // The lock ends before the wait below. If it were held there, `snapshot()` would block for
        // as long as the first call is held, and the HeldService constructor polls `snapshot()` at
        // just that time.
        std::lock_guard lock(mutex);
        Call c;
        for (const Frame* f : frames) c.seqs.push_back(f->seq);
        c.thresholds.assign(th.begin(), th.end());
        calls.push_back(c);
        index = calls.size() - 1;
      }
      if (index == 0 && hold_first) hold_first->wait();
      if (index == fail_call) {
        if (out_of_memory) throw std::bad_alloc();
        throw Error("inference failed", Error("bad tensor"));
      }
      std::vector<std::vector<Detection>> out;
      for (size_t k = 0; k < frames.size(); ++k) {
        Detection d;
        d.class_id = uint32_t(frames[k]->seq);
        d.score = th[k];
        out.push_back({d});
      }
      return out;
    };
    return d;
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

std::vector<Frame> frames(std::initializer_list<uint64_t> seqs) {
  std::vector<Frame> out;
  for (uint64_t s : seqs) out.push_back(solid(2, 2, 0, 0, 0, s));
  return out;
}

// `at(0)` throws on an empty list, so a frame that came back without a detection fails the test
// instead of being read out of bounds.
std::vector<uint32_t> classes(const std::vector<std::vector<Detection>>& lists) {
  std::vector<uint32_t> out;
  for (const auto& l : lists) out.push_back(l.at(0).class_id);
  return out;
}

// Three users; the first request holds the worker until the others are queued, so the next
// cycle gathers them deterministically.
struct HeldService {
  // Member order matters: destruction runs from the bottom up, so the pending request and the
  // users go first, and the gate and the fake that the worker points to go last.
  FakeDetector fake;
  Gate gate;
  std::shared_ptr<DetectionService> service;
  std::vector<DetectionServiceUse> uses;
  std::future<std::vector<std::vector<Detection>>> first;

  explicit HeldService(size_t max_batch, size_t users = 3) {
    // Must precede the start of the service, because the worker reads it on its first call.
    fake.hold_first = &gate;
    service = start_detection_service(fake.loaded(max_batch));
    for (size_t i = 0; i < users; ++i) uses.emplace_back(service);
    first = std::async(std::launch::async, [this] { return detection_request(uses[0], frames({100}), 0.9f); });
    // Waits until the worker is inside the first call. Requests sent after this can only queue up;
    // sent earlier, they might be gathered together with frame 100.
    EXPECT_TRUE(eventually([&] { return fake.snapshot().size() == 1; }));
  }
  // Queues a request from its own thread, since `detection_request` returns only with the answer.
  // Call it only while the gate is closed, or the worker may empty the queue before the count is
  // seen to rise.
  auto send(size_t user, std::vector<Frame> f, float th) {
    const size_t before = uses[0].queued();
    auto fut = std::async(std::launch::async, [this, user, f = std::move(f), th]() mutable {
      return detection_request(uses[user], std::move(f), th);
    });
    // Returning only once the request is queued fixes the order of successive sends, which the
    // expected chunks depend on. The count is read through user 0 but covers the requests of all
    // users.
    EXPECT_TRUE(eventually([&] { return uses[0].queued() == before + 1; }));
    return fut;
  }
};

TEST(DetectionService, GathersWaitingRequestsAndCutsThemIntoBatches) {
  struct Case {
    size_t max_batch;
    std::vector<std::vector<uint64_t>> calls_after_first;
  };
  // Requests of 3 and 2 frames: one call with B = 16; with B = 4 gathered (3 < 4) into chunks
  // of 4 and 1; with B = 2 the first request fills a cycle of its own; single frames with
  // B = 1. Every request still gets exactly its own frames' lists.
  const Case cases[] = {{16, {{1, 2, 3, 4, 5}}},
                        {4, {{1, 2, 3, 4}, {5}}},
                        {2, {{1, 2}, {3}, {4, 5}}},
                        {1, {{1}, {2}, {3}, {4}, {5}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_batch);
    HeldService h(c.max_batch);
    auto b = h.send(1, frames({1, 2, 3}), 0.3f);
    auto d = h.send(2, frames({4, 5}), 0.7f);
    h.gate.release();
    EXPECT_EQ(classes(h.first.get()), std::vector<uint32_t>{100});
    const auto rb = b.get(), rd = d.get();
    EXPECT_EQ(classes(rb), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(classes(rd), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(rb[0][0].score, 0.3f);
    EXPECT_EQ(rd[1][0].score, 0.7f);
    const auto calls = h.fake.snapshot();
    ASSERT_EQ(calls.size(), c.calls_after_first.size() + 1);
    for (size_t i = 0; i < c.calls_after_first.size(); ++i) EXPECT_EQ(calls[i + 1].seqs, c.calls_after_first[i]);
    // The cut differs by case but the order of frames does not, so the joined thresholds are the
    // same for all four. With B = 4 the first chunk mixes both requests and carries 0.3, 0.3, 0.3,
    // 0.7.
    std::vector<float> all_th;
    for (size_t i = 1; i < calls.size(); ++i) all_th.insert(all_th.end(), calls[i].thresholds.begin(), calls[i].thresholds.end());
    EXPECT_EQ(all_th, (std::vector<float>{0.3f, 0.3f, 0.3f, 0.7f, 0.7f}));
  }
}

TEST(DetectionService, AFailedChunkFailsTheWholeCycle) {
  struct Case {
    bool out_of_memory;
    const char* error;
  };
  const Case cases[] = {{false, "inference failed: bad tensor"},
                        {true, "out of memory: the computer could not give the memory this needed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HeldService h(4);
    h.fake.fail_call = 2;  // the second chunk of the gathered cycle: frames 1-4, then 5
    h.fake.out_of_memory = c.out_of_memory;
    auto b = h.send(1, frames({1, 2, 3}), 0.5f);
    auto d = h.send(2, frames({4, 5}), 0.5f);
    h.gate.release();
    h.first.get();
    // Both requests must fail, even though frames 1 to 3 were all in the chunk that succeeded.
    for (auto* f : {&b, &d}) {
      // Only Error is caught, so the failed allocation has to reach the caller turned into an
      // Error; a bare `std::bad_alloc` would escape and fail the test.
      try {
        f->get();
        ADD_FAILURE() << "the request succeeded";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // The service goes on with the next cycle.
    EXPECT_EQ(classes(detection_request(h.uses[1], frames({7}), 0.5f)), std::vector<uint32_t>{7});
  }
}

TEST(DetectionService, ALoneSenderAmongUsersIsStillAnswered) {
  FakeDetector fake;
  auto service = start_detection_service(fake.loaded(16));
  DetectionServiceUse a(service), b(service);
  // The local pointer and the two users make three, so the worker owns no reference of its own. If
  // it did, the service could not end with its last user.
  EXPECT_EQ(service.use_count(), 3);
  EXPECT_EQ(a.info().users.load(), 2u);
  EXPECT_EQ(classes(detection_request(a, frames({1, 2}), 0.5f)), (std::vector<uint32_t>{1, 2}));
}

TEST(DetectionService, TheLastUserEndsTheWorkerAndReleasesTheDetector) {
  FakeDetector fake;
  std::weak_ptr<int> detector = fake.alive;
  {
    auto service = start_detection_service(fake.loaded(4));
    DetectionServiceUse a(service);
    {
      DetectionServiceUse b(service);
      EXPECT_EQ(a.info().users.load(), 2u);
    }
    EXPECT_EQ(a.info().users.load(), 1u);
    {
      DetectionServiceUse c(service);
      // The count goes to three while the temporary exists and must return to two: `a` and the new
      // hold of `c`.
      c = DetectionServiceUse(service);  // the replaced hold is given up
      EXPECT_EQ(a.info().users.load(), 2u);
    }
    EXPECT_EQ(a.info().users.load(), 1u);
    // With this pointer and the fake's own token dropped, only `a` keeps the service, and through
    // it the detector, alive.
    service.reset();
    fake.alive.reset();
    EXPECT_FALSE(detector.expired()) << "a user remains";
    detection_request(a, frames({1}), 0.5f);
  }
  // Checked straight after `a` is destroyed, without polling, so the last user's destructor must
  // not return before the detector is released.
  EXPECT_TRUE(detector.expired());
}

struct Map {
  NodeInstance node{"d1", "ai.detect", Json::object(), std::nullopt};
  NodeSpec spec = NodeSpec::make("ai.detect", NodeCategory::Ai, "Detect", "");
  runtime::RunOptions options = runtime::RunOptions::make();
  // Built from the three members above, which therefore have to be declared first.
  runtime::BuildContext ctx = runtime::BuildContext::make(node, spec, options);
  runtime::DetectionServices services;
};

TEST(DetectionServices, OneLoadPerKeyWhileAUserLives) {
  Map m;
  FakeDetector fake;
  std::atomic<int> loads{0};
  std::atomic<bool> fail{false};
  // Counts before it may throw, so failed loads are included. The count runs 1 for x fp16, 2 for x
  // fp32, 3 for the failed y, 4 for its retry and 5 for x fp32 again.
  const DetectorLoader loader = [&](const std::filesystem::path&, DeviceChoice) {
    ++loads;
    if (fail) throw Error("no model.json in models/x");
    return fake.loaded(16);
  };
  const DeviceChoice cpu = DeviceChoice::cpu();
  auto a = shared_detection_service(m.services, {"models/x", "cpu", "fp16"}, "models/x", cpu, m.ctx, loader);
  // Another spelling of the same folder must lead to the same service, so the key cannot compare
  // the path as raw text.
  auto b = shared_detection_service(m.services, {"models/./x/", "cpu", "fp16"}, "models/x", cpu, m.ctx, loader);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(a.info().users.load(), 2u);
  auto c = shared_detection_service(m.services, {"models/x", "cpu", "fp32"}, "models/x", cpu, m.ctx, loader);
  EXPECT_NE(a.id(), c.id());
  EXPECT_EQ(loads, 2);

  // A failed load changes nothing; the next asker tries again.
  fail = true;
  EXPECT_THROW(shared_detection_service(m.services, {"models/y", "cpu", "fp16"}, "models/y", cpu, m.ctx, loader),
               Error);
  fail = false;
  auto y = shared_detection_service(m.services, {"models/y", "cpu", "fp16"}, "models/y", cpu, m.ctx, loader);
  EXPECT_EQ(loads, 4);

  // Once every user of a key has gone, the next asker loads anew.
  { auto gone = std::move(c); }
  auto c2 = shared_detection_service(m.services, {"models/x", "cpu", "fp32"}, "models/x", cpu, m.ctx, loader);
  EXPECT_EQ(loads, 5);
}

TEST(DetectionServices, ASlowLoadHoldsOnlyItsOwnKey) {
  Map m;
  FakeDetector fake;
  Gate slow_may_finish;
  std::atomic<int> slow_loads{0};
  std::atomic<bool> slow_started{false};
  const DetectorLoader loader = [&](const std::filesystem::path& folder, DeviceChoice) {
    if (folder == "slow") {
      ++slow_loads;
      // Set before the wait, so the test knows the load is under way and not merely requested.
      slow_started = true;
      slow_may_finish.wait();
    }
    return fake.loaded(16);
  };
  const DeviceChoice cpu = DeviceChoice::cpu();
  auto slow1 = std::async(std::launch::async, [&] {
    return shared_detection_service(m.services, {"slow", "cpu", "fp16"}, "slow", cpu, m.ctx, loader);
  });
  ASSERT_TRUE(eventually([&] { return slow_started.load(); }));
  // This asker may arrive during the load or after it. Either way it must share the service, since
  // the result of `slow1` keeps it alive.
  auto slow2 = std::async(std::launch::async, [&] {
    return shared_detection_service(m.services, {"slow", "cpu", "fp16"}, "slow", cpu, m.ctx, loader);
  });
  // Another model loads and answers while the slow one is still loading.
  auto fast = shared_detection_service(m.services, {"fast", "cpu", "fp16"}, "fast", cpu, m.ctx, loader);
  EXPECT_EQ(classes(detection_request(fast, frames({3}), 0.5f)), std::vector<uint32_t>{3});
  // Opened only after the fast model has answered. A lock held over the whole map during a load
  // would have stopped the test before this point.
  slow_may_finish.release();
  auto s1 = slow1.get();
  auto s2 = slow2.get();
  EXPECT_EQ(s1.id(), s2.id());
  EXPECT_EQ(slow_loads, 1);
}

}  // namespace
}  // namespace zorq::infer
