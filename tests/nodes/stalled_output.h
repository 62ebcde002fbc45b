#pragma once
// What an output block owes the line when its peer or its disk stalls: every packet handed to
// it is taken within a bounded time, it warns with a count of what it had to drop, and a stop
// ends the run within about a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "support/run_harness.h"

namespace zorq::nodes::stall_test {

struct Dropped {
  uint64_t count = 0;
  uint64_t of = 0;
};

// `handed` packets were sent to block `node`; `subject` is how its warnings name the output
// ("POST http://127.0.0.1:80") and `items` what it counts ("events").
inline void expect_line_kept_moving(test::RunEvents& rec, const std::function<void()>& stop, const std::string& node,
                                    const std::string& subject, const std::string& items, uint64_t handed,
                                    Dropped& dropped) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(test::eventually([&] { return rec.handled(node).value_or(0) == handed; }, 20s))
      << "the line was held up: " << rec.handled(node).value_or(0) << " of " << handed;
  const auto says_behind = [&] {
    for (const std::string& w : rec.texts(node, runtime::LogLevel::Warn))
      if (w.starts_with(subject + " is behind: ") && w.ends_with(" " + items + " dropped so far")) return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(says_behind));

  const auto asked = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the stop waited for the stalled output";
  const auto warnings = rec.texts(node, runtime::LogLevel::Warn);
  ASSERT_FALSE(warnings.empty());
  const std::string& last = warnings.back();
  const std::string head = subject + ": ";
  const size_t of = last.find(" of ");
  ASSERT_TRUE(last.starts_with(head) && of != std::string::npos && last.ends_with(" " + items + " dropped")) << last;
  dropped.count = std::stoull(last.substr(head.size()));
  dropped.of = std::stoull(last.substr(of + 4));
  EXPECT_GT(dropped.count, 0u);
  EXPECT_LE(dropped.count, dropped.of);
}

}  // namespace zorq::nodes::stall_test
