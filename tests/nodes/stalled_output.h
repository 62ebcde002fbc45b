#pragma once
// What an output block owes a live line when its peer or its disk stalls: every packet handed
// to it is taken within a bounded time, it warns with a count of what it had to drop, and a
// stop ends the run within about a second. Also the live source these cases run behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/run_harness.h"

namespace zorq::nodes::stall_test {

// "test.live_feed": test.feed as a live source (a camera), so that the run it is in is live:
// its queues drop the oldest instead of making senders wait, and its outputs drop when full.
inline runtime::NodeKind live_feed_kind(std::shared_ptr<test::Feeds> feeds) {
  runtime::NodeKind kind = test::feed_kind(std::move(feeds));
  kind.spec.kind = "test.live_feed";
  kind.is_live = [](const runtime::BuildContext&) { return true; };
  return kind;
}

// Hands `n` packets to a live feed on `port`, each as if from a camera of its own ("cam-0",
// "cam-1", ...): a live queue keeps the newest two of each camera, so it loses none of these,
// and the block handles all `n` unless its output holds it up.
inline void send_from_cameras(test::Feed& feed, const std::string& port, uint64_t n,
                              const std::function<Packet(uint64_t i, const std::string& camera)>& packet) {
  for (uint64_t i = 0; i < n; ++i) feed.send(port, packet(i, "cam-" + std::to_string(i)));
}

// How an output names itself in its warnings: "POST http://127.0.0.1:80", "event", "events".
struct Output {
  std::string node;
  std::string subject;
  std::string item;
  std::string items;
};

struct Dropped {
  uint64_t count = 0;
  uint64_t of = 0;
};

// `handed` packets were sent to the output's block.
inline void expect_line_kept_moving(test::RunEvents& rec, const std::function<void()>& stop, const Output& out,
                                    uint64_t handed, Dropped& dropped) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(test::eventually([&] { return rec.handled(out.node).value_or(0) == handed; }, 20s))
      << "the line was held up: " << rec.handled(out.node).value_or(0) << " of " << handed;
  const std::string behind = out.subject + " is behind: ";
  const auto first_behind = [&]() -> std::string {
    for (const std::string& w : rec.texts(out.node, runtime::LogLevel::Warn))
      if (w.starts_with(behind)) return w;
    return "";
  };
  ASSERT_TRUE(test::eventually([&] { return !first_behind().empty(); }));
  EXPECT_EQ(first_behind(), behind + "1 " + out.item + " dropped so far");

  const auto asked = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the stop waited for the stalled output";
  const auto warnings = rec.texts(out.node, runtime::LogLevel::Warn);
  ASSERT_FALSE(warnings.empty());
  const std::string& last = warnings.back();
  const std::string head = out.subject + ": ";
  const size_t of = last.find(" of ");
  ASSERT_TRUE(last.starts_with(head) && of != std::string::npos && last.ends_with(" " + out.items + " dropped"))
      << last;
  dropped.count = std::stoull(last.substr(head.size()));
  dropped.of = std::stoull(last.substr(of + 4));
  EXPECT_GT(dropped.count, 0u);
  EXPECT_LE(dropped.count, dropped.of);
}

}  // namespace zorq::nodes::stall_test
