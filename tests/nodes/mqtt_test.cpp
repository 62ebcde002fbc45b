// The MQTT block in running graphs against Debian's mosquitto on 127.0.0.1, with mosquitto_sub
// as the subscriber that checks payloads and QoS.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "nodes/library.h"
#include "nodes/output/output.h"
#include "nodes/plc_blocks_harness.h"
#include "nodes/stalled_output.h"
#include "support/mosquitto.h"

namespace zorq::nodes {
namespace {

using namespace harness;
using runtime::LogLevel;
using Steady = std::chrono::steady_clock;
using test::MosquittoBroker;
using test::MosquittoSubscriber;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class MqttBlock : public ::testing::Test {
 protected:
  MqttBlock() {
    library = node_library();
    library.insert(feed_kind(feeds));
    library.insert(stall_test::live_feed_kind(feeds));
  }

  static Json at(uint16_t port, Json params = Json::object()) {
    params["host"] = " 127.0.0.1 ";
    params["port"] = port;
    return params;
  }

  // feed -> out.mqtt "mq"; a live feed makes a live run.
  runtime::RunningGraph start(Json params, bool live = false) {
    GraphBuilder g;
    g.node("feed", live ? "test.live_feed" : "test.feed")
        .node("mq", "out.mqtt", std::move(params))
        .edge("feed", "events", "mq", "events");
    return g.start(library, rec.sink());
  }

  // Sends the event and returns its JSON text, the payload it must become.
  std::string event(uint64_t frame, Json data) {
    Packet p = event_packet("pass", "cam", frame, std::move(data));
    std::string json;
    event_json(*std::get<SharedEvent>(p), json);
    feeds->of("feed").send("events", std::move(p));
    return json;
  }

  // Closes the input and waits for the run to end; the time that took.
  Steady::duration finish(runtime::RunningGraph& run) {
    const auto closed = Steady::now();
    feeds->of("feed").close();
    EXPECT_TRUE(rec.wait_stopped());
    const auto took = Steady::now() - closed;
    run.stop();
    EXPECT_FALSE(rec.stopped()->error) << *rec.stopped()->error;
    return took;
  }

  std::vector<std::string> warnings() const { return rec.texts("mq", LogLevel::Warn); }
  bool wait_warning(const std::string& prefix) const {
    return rec.wait_for([&](const runtime::RuntimeEvent& e) {
      auto* l = e.as<runtime::RuntimeEvent::Log>();
      return l && l->node == "mq" && l->level == LogLevel::Warn && starts_with(l->message, prefix);
    });
  }
  size_t warnings_starting(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& w : warnings()) n += starts_with(w, prefix) ? 1 : 0;
    return n;
  }

  // A live run: once the broker has read a first publish, stops it (SIGSTOP: the connection
  // stays open) and sends `n` events with a large shared payload, so socket buffers fill
  // quickly.
  void stop_broker_and_send(MosquittoBroker& broker, size_t n) {
    event(0, nullptr);
    ASSERT_TRUE(broker.wait_line_with("Received PUBLISH from zorq-mq"));
    broker.process().signal(SIGSTOP);
    const Json big{{"blob", std::string(16 * 1024, 'x')}};
    stall_test::send_from_cameras(feeds->of("feed"), "events", n, [&](uint64_t, const std::string& camera) {
      return event_packet("pass", camera, 1, big);
    });
  }

  std::shared_ptr<Feeds> feeds = std::make_shared<Feeds>();
  runtime::NodeLibrary library;
  RunEvents rec;
};

TEST_F(MqttBlock, RefusesTopicsThatAreNotPlainNames) {
  for (const std::string topic : {"plant/+/events", "plant/#", "#", "   ", ""}) {
    SCOPED_TRACE(topic);
    RunEvents r;
    GraphBuilder g;
    g.node("feed", "test.feed").node("mq", "out.mqtt", {{"topic", topic}}).edge("feed", "events", "mq", "events");
    auto run = g.start(library, r.sink());
    ASSERT_TRUE(r.wait_stopped());
    ASSERT_TRUE(r.stopped()->error);
    EXPECT_NE(r.stopped()->error->find("topic must be a plain topic name (no wildcards)"), std::string::npos)
        << *r.stopped()->error;
    run.stop();
  }
}

// One message per event, its EventJson as payload, at the chosen QoS, never retained; other
// packets publish nothing; the client id and keep-alive are as set; DISCONNECT at the end.
TEST_F(MqttBlock, PublishesEveryEventAsItsJsonAtTheChosenQos) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  MosquittoSubscriber sub(broker.port(), "plant/line1");
  ASSERT_TRUE(sub.subscribed());

  struct Case {
    std::string qos;
    std::string client_id;
    std::string connects_as;
  };
  std::vector<std::string> expected;
  for (const Case& c : {Case{"0", "", "zorq-mq"}, Case{"1", " line-7 ", "line-7"}}) {
    SCOPED_TRACE(c.qos);
    rec = RunEvents();
    feeds = std::make_shared<Feeds>();
    library = node_library();
    library.insert(feed_kind(feeds));
    auto run = start(at(broker.port(), {{"topic", "  plant/line1 "}, {"qos", c.qos}, {"client_id", c.client_id}}));
    const std::string first = event(1, {{"part", "A-1"}, {"note", "quote \" and comma ,"}});
    feeds->of("feed").send("events", grey_frame("cam", 2, 4, 4));
    const std::string second = event(3, nullptr);
    const std::string third = event(3, nullptr);  // the same content again is a second message
    for (const std::string& payload : {first, second, third}) expected.push_back(c.qos + " 0 " + payload);
    finish(run);

    ASSERT_TRUE(sub.wait_messages(expected.size()));
    EXPECT_EQ(sub.messages(), expected);
    EXPECT_EQ(broker.lines_with("as " + c.connects_as + " (p2, c1, k15)"), 1u) << "MQTT 3.1.1, keep-alive 15 s";
    EXPECT_TRUE(broker.wait_line_with("Received DISCONNECT from " + c.connects_as));
    EXPECT_EQ(broker.lines_with("Received PUBLISH from " + c.connects_as + " (d0, q" + c.qos + ", r0"), 3u);
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    EXPECT_EQ(rec.handled("mq").value_or(0), 4u);
  }
}

// Events that come while the block still connects wait in its queue, the ones after go to the
// client as they come: the subscriber gets each once, in the order sent.
TEST_F(MqttBlock, EventsArriveInTheirOrderWhileTheConnectionComesUp) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  MosquittoSubscriber sub(broker.port(), "zorq/events");
  ASSERT_TRUE(sub.subscribed());
  auto run = start(at(broker.port()));
  std::vector<std::string> expected;
  const std::string publish = "Received PUBLISH from zorq-mq";
  uint64_t i = 0;
  for (; i < 150 && broker.lines_with(publish) == 0; ++i) expected.push_back("0 0 " + event(i, {{"i", i}}));
  ASSERT_TRUE(broker.wait_line_with(publish));
  for (const uint64_t end = i + 100; i < end; ++i) expected.push_back("0 0 " + event(i, {{"i", i}}));
  finish(run);
  ASSERT_TRUE(sub.wait_messages(expected.size()));
  EXPECT_EQ(sub.messages(), expected);
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// Reported once while it stays away; what waited is published once it is up.
TEST_F(MqttBlock, BrokerDownAtTheStartIsReportedOnceAndCaughtUpWith) {
  const uint16_t port = test::closed_port();
  auto run = start(at(port, {{"topic", "t"}}));
  const std::string broker_down = "MQTT broker 127.0.0.1:" + std::to_string(port) + ": ";
  std::vector<std::string> sent;
  for (uint64_t i = 1; i <= 3; ++i) sent.push_back(event(i, {{"i", i}}));
  ASSERT_TRUE(wait_warning(broker_down));
  EXPECT_NE(warnings().front().find("connect"), std::string::npos) << warnings().front();

  MosquittoBroker broker(port);
  ASSERT_TRUE(broker.ready());
  ASSERT_TRUE(broker.wait_lines_with("Received PUBLISH from zorq-mq", 3));
  finish(run);
  EXPECT_EQ(warnings_starting(broker_down), 1u);
  EXPECT_EQ(warnings_starting("MQTT: "), 0u) << "nothing was lost";
}

// A broker that goes away is reported, retried, and gets what waited once it is back.
TEST_F(MqttBlock, LostConnectionIsReportedAndResumedWhenTheBrokerReturns) {
  auto first = std::make_unique<MosquittoBroker>();
  ASSERT_TRUE(first->ready());
  const uint16_t port = first->port();
  auto run = start(at(port));
  event(1, {{"i", 1}});
  ASSERT_TRUE(first->wait_line_with("Received PUBLISH from zorq-mq"));
  first->process().stop(std::chrono::milliseconds(0));
  const std::string prefix = "MQTT broker 127.0.0.1:" + std::to_string(port) + ": ";
  ASSERT_TRUE(wait_warning(prefix + "connection lost"));
  event(2, {{"i", 2}});
  event(3, {{"i", 3}});

  MosquittoBroker second(port);
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(second.wait_lines_with("Received PUBLISH from zorq-mq", 2));
  finish(run);
  EXPECT_EQ(warnings_starting(prefix + "connection lost"), 1u);
  EXPECT_EQ(warnings_starting("MQTT: "), 0u) << warnings().back();
}

// In a live run, closing the input while no broker answers ends the block within the 3 s it
// may wait, and says how many events never left.
TEST_F(MqttBlock, EndOfInputWhileTheBrokerIsDownEndsInTimeAndCountsTheLost) {
  const uint16_t port = test::closed_port();
  auto run = start(at(port), true);
  stall_test::send_from_cameras(feeds->of("feed"), "events", 5, [](uint64_t i, const std::string& camera) {
    return event_packet("pass", camera, i, {{"i", i}});
  });
  ASSERT_TRUE(wait_warning("MQTT broker 127.0.0.1:"));
  const auto took = finish(run);
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(warnings().back(), "MQTT: 5 of 5 events could not be sent to broker 127.0.0.1:" + std::to_string(port));
}

// In a finite run nothing is dropped: with the broker stopped (SIGSTOP) no QoS 1 publish is
// acknowledged, the block waits for room instead of dropping, and once the broker goes on
// every message arrives, in order.
TEST_F(MqttBlock, ASlowBrokerGetsEveryMessageOfAFiniteRun) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  MosquittoSubscriber sub(broker.port(), "zorq/events");
  ASSERT_TRUE(sub.subscribed());
  auto run = start(at(broker.port(), {{"qos", "1"}}));
  std::vector<std::string> expected{"1 0 " + event(0, {{"i", 0}})};
  ASSERT_TRUE(broker.wait_line_with("Received PUBLISH from zorq-mq"));
  broker.process().signal(SIGSTOP);
  // Four times what the block queues.
  constexpr uint64_t kEvents = 1024;
  for (uint64_t i = 1; i <= kEvents; ++i) expected.push_back("1 0 " + event(i, {{"i", i}}));
  // The queue full of unacknowledged publishes (the first one's may be among them), or (a block
  // that drops) a drop warned.
  ASSERT_TRUE(eventually([&] { return rec.handled("mq").value_or(0) >= 256 || !warnings().empty(); }));
  broker.process().signal(SIGCONT);
  finish(run);
  ASSERT_TRUE(sub.wait_messages(expected.size())) << sub.messages().size() << " of " << expected.size();
  EXPECT_EQ(sub.messages(), expected);
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// With nothing waiting there is nothing to lose and no reason to use the grace time.
TEST_F(MqttBlock, EndOfInputWithNothingQueuedEndsAtOnceWhileTheBrokerIsDown) {
  auto run = start(at(test::closed_port()));
  ASSERT_TRUE(wait_warning("MQTT broker 127.0.0.1:"));
  EXPECT_LT(finish(run), std::chrono::milliseconds(2000));
  EXPECT_EQ(warnings_starting("MQTT: "), 0u);
}

// In a live run a broker that stops reading (SIGSTOP) keeps the connection open: the queue
// fills, further events are dropped with a warning instead of holding up the graph, and the
// end of input still comes within the grace time with the lost events counted.
TEST_F(MqttBlock, StoppedBrokerFillsTheQueueAndTheRestIsDroppedAndCounted) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  auto run = start(at(broker.port()), true);
  constexpr size_t kEvents = 2000;
  ASSERT_NO_FATAL_FAILURE(stop_broker_and_send(broker, kEvents));
  ASSERT_TRUE(wait_warning("MQTT publish dropped: request queue full"));
  ASSERT_TRUE(eventually([&] { return rec.handled("mq").value_or(0) == kEvents + 1; })) << "the graph kept moving";
  for (const std::string& w : warnings())
    if (starts_with(w, "MQTT publish dropped: ")) {
      EXPECT_TRUE(w.ends_with("; 1 event dropped so far")) << w;
      break;
    }

  const auto took = finish(run);
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  const std::string last = warnings().back();
  const std::string tail = " of " + std::to_string(kEvents + 1) + " events could not be sent to broker 127.0.0.1:" +
                           std::to_string(broker.port());
  ASSERT_TRUE(starts_with(last, "MQTT: ") && last.ends_with(tail)) << last;
  const size_t lost = std::stoul(last.substr(6));
  EXPECT_GT(lost, kEvents / 3);
  EXPECT_LT(lost, kEvents) << "some went into the socket before it filled";
  EXPECT_EQ(warnings_starting("MQTT broker"), 0u) << "the connection itself stayed up";
}

// A stop is not the end of input: with the broker stopped and the queue full, the run ends
// within about a second instead of waiting out the grace time, and the drops are counted as
// they happen.
TEST_F(MqttBlock, AStopWhileTheBrokerIsStoppedEndsWithinASecond) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  auto run = start(at(broker.port()), true);
  constexpr size_t kEvents = 2000;
  ASSERT_NO_FATAL_FAILURE(stop_broker_and_send(broker, kEvents));
  ASSERT_TRUE(eventually([&] { return rec.handled("mq").value_or(0) == kEvents + 1; })) << "the graph kept moving";
  ASSERT_TRUE(eventually([&] {
    for (const std::string& w : warnings())
      if (starts_with(w, "MQTT publish dropped: request queue full") && w.ends_with(" events dropped so far"))
        return true;
    return false;
  })) << warnings().back();

  const auto asked = Steady::now();
  run.stop();
  EXPECT_LT(Steady::now() - asked, std::chrono::milliseconds(2500));
  const std::string last = warnings().back();
  EXPECT_TRUE(starts_with(last, "MQTT: ") && last.ends_with(" could not be sent to broker 127.0.0.1:" +
                                                              std::to_string(broker.port())))
      << last;
}

}  // namespace
}  // namespace zorq::nodes
