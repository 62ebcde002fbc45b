/*
 * Checks how a command's result or exception becomes a reply, and how the dispatcher orders its
 * work. Commands made for each test are added to the fixture's own table. Those marked Handler run
 * one at a time in the order they were invoked, on the executor's thread or on a caller that was
 * handed the work; those marked Task run side by side. Promises and futures carry the replies back
 * to the test thread, and the waits with a limit turn a stuck dispatcher into a failed test
 * instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "ipc/dispatcher.h"
#include "ipc/fixture.h"
#include "runtime/ui_error.h"
#include "support/test_util.h"

namespace zorq::ipc {
namespace {

using test::CommandFixture;
using zorq::test::Gate;

TEST(RunCommand, EncodesResultsAndEachKindOfRefusal) {
  CommandFixture f;
  // "b" is put in before "a", and the expected text keeps that order: keys are written as added,
  // not sorted.
  f.table.add("t_ok", RunsOn::Handler, [](const Args&, CommandContext&) { return Json{{"b", 1}, {"a", 2}}; });
  f.table.add("t_null", RunsOn::Handler, [](const Args&, CommandContext&) { return Json(nullptr); });
  f.table.add("t_error", RunsOn::Handler, [](const Args&, CommandContext&) -> Json {
    // The cause's text is joined to the message with ": ", giving "cannot save x: disk full".
    throw Error("cannot save x", std::runtime_error("disk full"));
  });
  f.table.add("t_ui", RunsOn::Handler, [](const Args&, CommandContext&) -> Json {
    // A UI error is sent as an object with a message and a node, null when there is none, while
    // other errors are sent as a plain string.
    throw runtime::UiError(std::nullopt, "version 2 is not supported");
  });
  f.table.add("t_ui_node", RunsOn::Handler,
              [](const Args&, CommandContext&) -> Json { throw UiRejection(UiError{"boom", "cam"}); });
  f.table.add("t_path", RunsOn::Handler,
              [](const Args&, CommandContext&) { return Json{{"data", path_json(std::filesystem::path("/a/\xff"))}}; });
  // Written with the shortest digits that read back, as every record is; the JSON library's
  // own writer gives this one 17 digits.
  f.table.add("t_float", RunsOn::Handler, [](const Args&, CommandContext&) { return Json{{"seconds", 0.197505791}}; });
  f.table.add("t_text", RunsOn::Handler,
              [](const Args&, CommandContext&) { return Json{{"name", std::string("part\xff")}}; });
  // A Bug does not escape the call either; its text is sent as an ordinary refusal.
  f.table.add("t_bug", RunsOn::Handler, [](const Args&, CommandContext&) -> Json { throw Bug("parameter `x` is not a number"); });

  // Names must match exactly: other capitals or a blank at the end make an unknown command, and
  // the blank shows in the message.
  const std::pair<std::string, std::pair<bool, std::string>> cases[] = {
      {"t_ok", {true, R"({"b":1,"a":2})"}},
      {"t_null", {true, "null"}},
      {"t_error", {false, R"("cannot save x: disk full")"}},
      {"t_ui", {false, R"({"message":"version 2 is not supported","node":null})"}},
      {"t_ui_node", {false, R"({"message":"boom","node":"cam"})"}},
      {"t_path", {false, R"("JSON error: path contains invalid UTF-8 characters")"}},
      {"t_float", {true, R"({"seconds":0.197505791})"}},
      {"t_text", {false, R"("JSON error: path contains invalid UTF-8 characters")"}},
      {"t_bug", {false, R"("parameter `x` is not a number")"}},
      {"Run_Graph", {false, R"("Command Run_Graph not found")"}},
      {"run_graph ", {false, R"("Command run_graph  not found")"}},
  };
  for (const auto& [name, expected] : cases) {
    const Reply r = f.call(name);
    EXPECT_EQ(r.ok, expected.first) << name;
    EXPECT_EQ(r.json, expected.second) << name;
  }
}

TEST(Dispatcher, QuickCommandsRunInOrderAndLongOnesDoNotHoldThem) {
  CommandFixture f;
  Gate gate;
  std::mutex order_mutex;
  std::vector<int> order;
  // Stays in wait until the gate is released further down, and its result, true, becomes the
  // reply.
  f.table.add("t_long", RunsOn::Task, [&](const Args&, CommandContext&) { return Json(gate.wait()); });
  f.table.add("t_quick", RunsOn::Handler, [&](const Args& a, CommandContext&) {
    std::lock_guard l(order_mutex);
    order.push_back(int(a.i64("n")));
    return Json(a.i64("n"));
  });
  CommandContext ctx{f.state, f.events};
  Dispatcher d(f.table, ctx);

  std::promise<Reply> long_reply;
  ASSERT_TRUE(d.invoke("t_long", Json::object(), [&](Reply r) { long_reply.set_value(r); }));
  // The callbacks keep references to these promises, so the vector has its full size from the
  // start and is never resized. The index is captured by value because it changes with the loop.
  std::vector<std::promise<Reply>> quick(50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(d.invoke("t_quick", Json{{"n", i}}, [&, i](Reply r) { quick[size_t(i)].set_value(r); }));
  }
  for (int i = 0; i < 50; ++i) {
    auto fut = quick[size_t(i)].get_future();
    // The time limit only bounds a failure. The gate is still closed here, so quick commands stuck
    // behind the long one would never finish.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a long command held quick ones";
    EXPECT_EQ(fut.get().json, std::to_string(i));
  }
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[size_t(i)] = i;
  // Read without the lock: all fifty replies have arrived, so no command is left to write to it.
  EXPECT_EQ(order, expected);

  auto long_fut = long_reply.get_future();
  // A wait of zero only asks for the state: the long command is still running after all the quick
  // ones have replied.
  EXPECT_EQ(long_fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(long_fut.get().json, "true");
  // For an unknown name invoke returns false and never calls the callback, so the caller has to
  // answer.
  EXPECT_FALSE(d.invoke("no_such_command", Json::object(), [](Reply) { ADD_FAILURE() << "answered"; }));
}

// A quick command taken to run on the caller's thread holds the quick commands' single place:
// those invoked before it runs wait for it and then run in their order; a long one is never taken.
TEST(Dispatcher, AQuickCommandRunByTheCallerKeepsItsPlace) {
  CommandFixture f;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  f.table.add("t_quick", RunsOn::Handler, [&](const Args& a, CommandContext&) {
    std::lock_guard l(order_mutex);
    order.push_back(int(a.i64("n")));
    threads.push_back(std::this_thread::get_id());
    return Json(a.i64("n"));
  });
  f.table.add("t_long", RunsOn::Task, [](const Args&, CommandContext&) { return Json(true); });
  CommandContext ctx{f.state, f.events};
  Dispatcher d(f.table, ctx);

  // The executor's thread is up and idle: it would run what is posted at once.
  std::promise<Reply> warm;
  ASSERT_TRUE(d.invoke("t_quick", Json{{"n", -1}}, [&](Reply r) { warm.set_value(r); }));
  ASSERT_EQ(warm.get_future().get().json, "-1");
  order.clear();
  threads.clear();

  constexpr int kQueued = 30;
  std::vector<std::promise<Reply>> replies(kQueued + 1);
  std::function<void()> first;
  // The executor counts itself idle only once back in its wait, a moment after it replied: until
  // then a command is queued for it (and runs there), so the first one is offered again.
  for (int attempt = 0; attempt < 100 && !first; ++attempt) {
    // Skipped on the first try. Later tries yield first, to give the executor time to get back
    // into its wait.
    for (int k = 0; attempt > 0 && k < 1000; ++k) std::this_thread::yield();
    {
      // Drops what earlier tries recorded, so that only the run that counts is compared at the
      // end.
      std::lock_guard l(order_mutex);
      order.clear();
      threads.clear();
    }
    // A promise can be fulfilled only once, so each try needs a new one.
    replies[0] = std::promise<Reply>();
    // The last argument is filled with the work when the caller is to run it, and stays empty when
    // the command was queued.
    ASSERT_TRUE(d.invoke("t_quick", Json{{"n", 0}}, [&](Reply r) { replies[0].set_value(r); }, first));
    if (!first) {
      // Waits for the queued command to finish, so that nothing is ahead of the next try.
      ASSERT_EQ(replies[0].get_future().get().json, "0");
    }
  }
  ASSERT_TRUE(first) << "nothing ahead of it";
  for (int i = 1; i <= kQueued; ++i) {
    std::function<void()> here;
    ASSERT_TRUE(d.invoke("t_quick", Json{{"n", i}}, [&, i](Reply r) { replies[size_t(i)].set_value(r); }, here));
    // Command 0 was taken but has not run, so it still holds the place, and these must be queued
    // although the executor is idle.
    EXPECT_FALSE(here) << i << ": one is ahead of it";
  }
  // Runs command 0 on this thread; the queued ones can only start after it.
  first();
  for (int i = 0; i <= kQueued; ++i) {
    auto fut = replies[size_t(i)].get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    EXPECT_EQ(fut.get().json, std::to_string(i));
  }
  std::vector<int> expected(kQueued + 1);
  for (int i = 0; i <= kQueued; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(order, expected);
  // Command 0 ran here and the last one did not: the caller is not kept until the whole queue is
  // done. Where the change of thread happens is not fixed.
  EXPECT_EQ(threads.front(), std::this_thread::get_id());
  EXPECT_NE(threads.back(), std::this_thread::get_id());

  std::promise<Reply> long_reply;
  std::function<void()> long_here;
  ASSERT_TRUE(d.invoke("t_long", Json::object(), [&](Reply r) { long_reply.set_value(r); }, long_here));
  // A Task command is never handed to the caller, even with nothing else running.
  EXPECT_FALSE(long_here);
  EXPECT_EQ(long_reply.get_future().get().json, "true");
}

// A quick command invoked while one taken by its caller runs (the next page command arriving as
// the reply of the last goes out) follows it on that thread: no wake-up of the executor's thread.
TEST(Dispatcher, AQuickCommandInvokedWhileATakenOneRunsFollowsItOnItsThread) {
  CommandFixture f;
  // The command below needs the dispatcher, which is built only after the command is in the table,
  // so it goes through a pointer that is set later.
  Dispatcher* d = nullptr;
  std::mutex m;
  std::vector<std::pair<int64_t, std::thread::id>> ran;
  std::promise<Reply> second;
  f.table.add("t_quick", RunsOn::Handler, [&](const Args& a, CommandContext&) {
    const int64_t n = a.i64("n");
    {
      // The lock ends before the join below, so command 1 could record itself even if another
      // thread ran it.
      std::lock_guard l(m);
      ran.emplace_back(n, std::this_thread::get_id());
    }
    if (n == 0) {
      // Another server thread takes the next request in meanwhile.
      std::thread([&] {
        std::function<void()> here;
        EXPECT_TRUE(d->invoke("t_quick", Json{{"n", 1}}, [&](Reply r) { second.set_value(r); }, here));
        EXPECT_FALSE(here) << "the place is held";
      }).join();
    }
    return Json(n);
  });
  CommandContext ctx{f.state, f.events};
  Dispatcher dispatcher(f.table, ctx);
  d = &dispatcher;

  std::promise<Reply> first_reply;
  std::function<void()> first;
  ASSERT_TRUE(dispatcher.invoke("t_quick", Json{{"n", 0}}, [&](Reply r) { first_reply.set_value(r); }, first));
  ASSERT_TRUE(first) << "nothing ahead of it";
  // Runs command 0 and then command 1, which was queued meanwhile; the thread ids below show that
  // both ran here.
  first();
  EXPECT_EQ(first_reply.get_future().get().json, "0");
  auto fut = second.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get().json, "1");
  std::lock_guard l(m);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].first, 1);
  EXPECT_EQ(ran[1].second, std::this_thread::get_id());
}

TEST(Dispatcher, LongCommandsRunSideBySide) {
  CommandFixture f;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Each call waits until three are inside at once: only concurrent tasks get there.
  f.table.add("t_meet", RunsOn::Task, [&](const Args&, CommandContext&) {
    std::unique_lock l(m);
    ++inside;
    // All the waiting calls must look again when one more arrives, so one notification would not
    // do.
    cv.notify_all();
    // Replies true once the third call is in, or false after 20 seconds. If the calls ran one
    // after another, the first would wait alone with inside at 1 and reply false. The count never
    // goes down, so a call that wakes late still sees 3.
    return Json(cv.wait_for(l, std::chrono::seconds(20), [&] { return inside >= 3; }));
  });
  CommandContext ctx{f.state, f.events};
  Dispatcher d(f.table, ctx);
  std::vector<std::promise<Reply>> replies(3);
  for (auto& p : replies) d.invoke("t_meet", Json::object(), [&p](Reply r) { p.set_value(r); });
  for (auto& p : replies) EXPECT_EQ(p.get_future().get().json, "true");
}

}  // namespace
}  // namespace zorq::ipc
