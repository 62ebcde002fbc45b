/*
 * Checks how EventHub queues and delivers text frames to pages. Each test connects streams by page
 * id, pushes events to all pages or replies to one, and compares what next() hands out, down to
 * the exact bytes.
 */
#include <gtest/gtest.h>

#include "shell/event_hub.h"

namespace zorq::shell {
namespace {

// Drains what is queued without waiting. An ended stream and an idle one both come back empty, so
// tests of the ending call next() directly.
std::vector<std::string> take(EventHub& hub, const std::shared_ptr<EventHub::Stream>& s) {
  auto frames = hub.next(s, std::chrono::milliseconds(0));
  return frames ? *frames : std::vector<std::string>{};
}

TEST(EventHub, EventsGoToConnectedPagesRepliesToTheirPage) {
  EventHub hub;
  hub.emit("zorq://run", Json(1));  // nobody listens: dropped
  // The result is already JSON text and lands in the frame unquoted: "\"x\"" becomes "result":"x".
  hub.reply("early", Json(7), ipc::Reply{true, "\"x\""});  // kept until the page connects
  auto early = hub.connect("early");
  auto other = hub.connect("other");
  hub.emit("zorq://run", Json(2));
  EXPECT_EQ(take(hub, early), (std::vector<std::string>{
                                  "event: reply\ndata: {\"id\":7,\"ok\":true,\"result\":\"x\"}\n\n",
                                  "event: zorq\ndata: {\"event\":\"zorq://run\",\"payload\":2}\n\n"}));
  EXPECT_EQ(take(hub, other), std::vector<std::string>{"event: zorq\ndata: {\"event\":\"zorq://run\",\"payload\":2}\n\n"});
  hub.reply("other", Json(1), ipc::Reply{false, "\"Command x not found\""});
  EXPECT_EQ(take(hub, other),
            std::vector<std::string>{"event: reply\ndata: {\"id\":1,\"ok\":false,\"error\":\"Command x not found\"}\n\n"});
}

TEST(EventHub, APageThatDoesNotReadLosesEventsButNotReplies) {
  EventHub hub(EventHub::Limits{200, std::chrono::seconds(60)});
  auto slow = hub.connect("slow");
  for (int i = 0; i < 100; ++i) hub.emit("zorq://run", Json(i));
  hub.reply("slow", Json(1), ipc::Reply{true, "null"});
  const auto frames = take(hub, slow);
  ASSERT_GE(frames.size(), 2u);
  // Only bounds are checked, at least 2 and under 100 frames, as the exact number kept depends on
  // frame size.
  EXPECT_LT(frames.size(), 100u);
  EXPECT_EQ(frames.front(), "event: zorq\ndata: {\"event\":\"zorq://run\",\"payload\":0}\n\n") << "the oldest are kept";
  EXPECT_EQ(frames.back(), "event: reply\ndata: {\"id\":1,\"ok\":true,\"result\":null}\n\n");
  // Once read, the page gets events again.
  hub.emit("zorq://run", Json(100));
  EXPECT_EQ(take(hub, slow).size(), 1u);
}

TEST(EventHub, WaitEndsWhenReplacedOrClosed) {
  EventHub hub;
  auto first = hub.connect("p");
  auto second = hub.connect("p");
  // No value means that the stream is over; an idle stream still yields a value, as the next line
  // shows.
  EXPECT_FALSE(hub.next(first, std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(hub.next(second, std::chrono::milliseconds(1)).has_value());
  EXPECT_EQ(hub.connected_streams(), 1u);
  hub.close();
  EXPECT_FALSE(hub.next(second, std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace zorq::shell
