#include "nodes/output/mqtt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "core/error.h"
#include "core/packet.h"
#include "core/text.h"
#include "nodes/output/output.h"
#include "nodes/output/output_lane.h"
#include "runtime/node.h"
#include "runtime/run.h"

namespace zorq::nodes {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr size_t kRequestQueue = 256;
constexpr auto kKeepAlive = 15s;
// A broker that accepts the connection but never acknowledges it (stopped, overloaded).
constexpr auto kConnectTimeout = 10s;
constexpr auto kRetryPause = 500ms;
// A live run's end of input: what is queued still goes out while one request finishes this
// often.
constexpr auto kEndGrace = std::chrono::milliseconds(3s);
// Longest stretch the connection thread waits on the client without looking at the stop flag.
constexpr auto kStopSlice = kOutputStopSlice;
// Publish requests handed to the client per turn of the connection thread.
constexpr size_t kBatch = 64;
constexpr int kClientBuffer = 4 * kRequestQueue;

struct MqttSettings {
  std::string host;
  uint16_t port = 1883;
  std::string topic;
  std::string client_id;
  bool qos1 = false;

  std::string broker() const { return fmt::format("{}:{}", host, port); }
  std::string server_uri() const {
    // An IPv6 literal needs its brackets inside a URI.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return v6 ? fmt::format("tcp://[{}]:{}", host, port) : fmt::format("tcp://{}:{}", host, port);
  }
};

// What the block thread and the connection thread share. Requests count against the queue's
// 256 places from the moment they are queued until the client reports them sent (QoS 0) or
// acknowledged (QoS 1), so a broker that stops reading fills the queue as surely as one that
// is gone. A full queue follows the outputs' rule (output_lane.h): a finite run waits for
// room, a live one drops.
class MqttLink final : public mqtt::iaction_listener {
 public:
  MqttLink(MqttSettings settings, runtime::NodeLogFn warn)
      : settings_(std::move(settings)), broker_(settings_.broker()), warn_(std::move(warn)) {}

  // Block thread: hands one payload on, waiting for room only in a lossless run; the
  // refusal's text when it cannot. With a connection up and nothing ahead of it, the payload
  // goes to the client from here: the connection thread is woken only for a backlog, a failure
  // or the end.
  std::optional<std::string> publish(const runtime::NodeContext& ctx, std::string payload) {
    std::shared_ptr<mqtt::async_client> client;
    uintptr_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      ++room_waiters_;
      const bool room = wait_for_room(
          ctx, lock, changed_, [&] { return queue_.size() + in_flight_ < kRequestQueue; }, [&] { return ended_; });
      --room_waiters_;
      if (!room) {
        ++dropped_;
        if (ended_) return std::string("the MQTT client is no longer running");
        return fmt::format("request queue full ({} waiting)", kRequestQueue);
      }
      ++accepted_;
      if (queue_.empty() && !sending_ && connected_ && !lost_connection_ && client_) {
        sending_ = true;
        ++in_flight_;
        generation = generation_;
        client = client_;
      } else {
        queue_.push_back(std::move(payload));
      }
    }
    if (client) {
      try {
        client->publish(mqtt::make_message(settings_.topic, payload, settings_.qos1 ? 1 : 0, false),
                        reinterpret_cast<void*>(generation), *this);
      } catch (const mqtt::exception& e) {
        // Not taken: it waits at the head of the queue for the connection thread, which retries
        // and reports.
        const bool connection_gone = !client->is_connected();
        std::lock_guard lock(mutex_);
        if (generation == generation_ && in_flight_ > 0) --in_flight_;
        queue_.push_front(std::move(payload));
        if (connection_gone && !lost_connection_) lost_connection_ = e.what();
      }
      std::lock_guard lock(mutex_);
      sending_ = false;
      if (queue_.empty()) return std::nullopt;
    }
    changed_.notify_all();
    return std::nullopt;
  }

  // Block thread, at the end of input: what is queued goes out, then DISCONNECT.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  // True once the connection thread has ended, waiting no longer than `limit`.
  bool wait_ended(Steady::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Block thread, after close(): waits for the connection thread as the outputs' rule allows
  // (wait_for_end).
  void wait_for_end(const runtime::NodeContext& ctx) {
    std::unique_lock lock(mutex_);
    nodes::wait_for_end(ctx, lock, changed_, kEndGrace, [&] { return ended_; }, [&] { return finished_; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

  struct Tally {
    uint64_t total = 0;
    uint64_t unsent = 0;
  };
  // Events handed to the block and those that never reached the broker: dropped at the queue,
  // lost with a connection, or still waiting when the block gave up.
  Tally tally() {
    std::lock_guard lock(mutex_);
    return {accepted_ + dropped_, dropped_ + lost_ + queue_.size() + in_flight_};
  }

  const std::string& broker() const { return broker_; }

  // The body of the connection thread; it releases the client before it reports the end.
  void connection_loop(std::shared_ptr<mqtt::async_client> client);
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool has_ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  // Completion of one publish, on one of the client's own threads. The context carries the
  // connection it was sent on; reports of an earlier, lost connection were already counted.
  void on_success(const mqtt::token& tok) override { done(tok, false); }
  void on_failure(const mqtt::token& tok) override { done(tok, true); }
  void done(const mqtt::token& tok, bool failed) {
    {
      std::lock_guard lock(mutex_);
      if (reinterpret_cast<uintptr_t>(tok.get_user_context()) != generation_ || in_flight_ == 0) return;
      --in_flight_;
      ++finished_;
      if (failed)
        ++lost_;
      else
        delivered_since_report_ = true;
      // Only a sender waiting for room and the end wait for what is in flight; a wake-up per
      // message would cost a thread hop.
      if (room_waiters_ == 0 && (!closing_ || in_flight_ > 0)) return;
    }
    changed_.notify_all();
  }

  void connection_lost(const std::string& cause) {
    {
      std::lock_guard lock(mutex_);
      lost_connection_ = cause.empty() ? std::string("connection lost") : "connection lost: " + cause;
    }
    changed_.notify_all();
  }

  // Warns once per distinct text in a row; a delivery in between makes the next one new.
  void report(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      if (delivered_since_report_) last_.clear();
      delivered_since_report_ = false;
    }
    std::string text = fmt::format("MQTT broker {}: {}", broker_, what);
    if (text == last_) return;
    warn_(text);
    last_ = std::move(text);
  }

  // Waits for `tok` in short slices; false when the block asked the thread to stop first.
  // Throws the client's error when the operation failed.
  bool wait_token(const mqtt::token_ptr& tok) {
    while (!tok->wait_for(kStopSlice)) {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
    }
    return true;
  }

  // Sleeps the retry pause; false when stopped meanwhile.
  bool pause() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, kRetryPause, [&] { return stop_; });
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void connect(mqtt::async_client& client, const mqtt::connect_options& options);
  // Hands queued requests to the client.
  void send_some(mqtt::async_client& client);

  const MqttSettings settings_;
  const std::string broker_;
  const runtime::NodeLogFn warn_;
  std::string last_;  // connection thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  // The client while connected, and whether a thread is handing payloads to it: one at a time,
  // so that they reach it in their order.
  std::shared_ptr<mqtt::async_client> client_;
  bool sending_ = false;
  size_t in_flight_ = 0;
  uintptr_t generation_ = 0;  // one per connection made
  bool connected_ = false;
  bool delivered_since_report_ = false;
  std::optional<std::string> lost_connection_;
  bool closing_ = false;
  bool stop_ = false;
  bool ended_ = false;
  size_t room_waiters_ = 0;  // block threads waiting for room (a lossless run)
  uint64_t finished_ = 0;    // requests the client reported done, sent or not
  uint64_t accepted_ = 0;
  uint64_t dropped_ = 0;
  uint64_t lost_ = 0;
};

void MqttLink::connect(mqtt::async_client& client, const mqtt::connect_options& options) {
  const mqtt::token_ptr tok = client.connect(options);
  if (!wait_token(tok)) return;
  std::lock_guard lock(mutex_);
  connected_ = true;
  lost_connection_.reset();
  ++generation_;
  last_.clear();
}

void MqttLink::send_some(mqtt::async_client& client) {
  std::vector<std::string> batch;
  uintptr_t generation;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Counted in flight before the client can report them done.
    in_flight_ += batch.size();
    generation = generation_;
    sending_ = true;
  }
  struct Sent {
    MqttLink& link;
    ~Sent() {
      std::lock_guard lock(link.mutex_);
      link.sending_ = false;
    }
  } sent{*this};
  const int qos = settings_.qos1 ? 1 : 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      client.publish(mqtt::make_message(settings_.topic, batch[i], qos, false),
                     reinterpret_cast<void*>(generation), *this);
    } catch (const mqtt::exception& e) {
      // Not taken: these wait for the next try, in their order.
      const bool connection_gone = !client.is_connected();
      {
        std::lock_guard lock(mutex_);
        if (generation == generation_) in_flight_ -= batch.size() - i;
        for (size_t k = batch.size(); k-- > i;) queue_.push_front(std::move(batch[k]));
        if (connection_gone && !lost_connection_) lost_connection_ = e.what();
      }
      if (!connection_gone) {
        report(e.what());
        pause();
      }
      return;
    }
  }
}

void MqttLink::connection_loop(std::shared_ptr<mqtt::async_client> client) {
  client->set_connection_lost_handler([this](const std::string& cause) { connection_lost(cause); });
  {
    std::lock_guard lock(mutex_);
    client_ = client;
  }
  mqtt::connect_options options;
  options.set_mqtt_version(MQTTVERSION_3_1_1);
  options.set_keep_alive_interval(kKeepAlive);
  options.set_connect_timeout(kConnectTimeout);
  options.set_clean_session(true);

  for (;;) {
    bool connected;
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      connected = connected_;
      // Nothing left to send and no connection to close.
      if (!connected && closing_ && queue_.empty()) break;
    }
    if (!connected) {
      try {
        connect(*client, options);
      } catch (const mqtt::exception& e) {
        if (stopped()) break;
        report(e.what());
        if (!pause()) break;
      }
      continue;
    }

    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stop_ || lost_connection_ || (!queue_.empty() && !sending_) || (closing_ && in_flight_ == 0 && !sending_);
    });
    if (stop_) break;
    if (lost_connection_) {
      // What was under way on that connection is gone with it.
      lost_ += in_flight_;
      in_flight_ = 0;
      connected_ = false;
      ++generation_;
      const std::string what = *lost_connection_;
      lock.unlock();
      report(what);
      if (!pause()) break;
      continue;
    }
    if (!queue_.empty()) {
      lock.unlock();
      send_some(*client);
      continue;
    }
    // Closing, and everything was sent.
    lock.unlock();
    try {
      wait_token(client->disconnect());
    } catch (const mqtt::exception&) {
      // The connection is going anyway.
    }
    break;
  }

  // The link outlives the client, so its handlers may run until the client is gone.
  {
    std::lock_guard lock(mutex_);
    client_.reset();
  }
  client.reset();
  ended();
}

std::string trimmed(const runtime::ParamView& view, std::string_view key) {
  return std::string(trim_unicode(view.text(key)));
}

MqttSettings mqtt_settings(const runtime::BuildContext& b) {
  const runtime::ParamView& view = b.view();
  MqttSettings s;
  s.topic = trimmed(view, "topic");
  if (s.topic.empty() || s.topic.find_first_of("#+") != std::string::npos)
    throw Error("topic must be a plain topic name (no wildcards)");
  s.client_id = trimmed(view, "client_id");
  if (s.client_id.empty()) s.client_id = fmt::format("zorq-{}", b.node_id());
  s.host = trimmed(view, "host");
  s.port = static_cast<uint16_t>(std::clamp<int64_t>(view.integer("port"), 1, 65535));
  s.qos1 = view.text("qos") == "1";
  return s;
}

class MqttNode final : public runtime::Node {
 public:
  explicit MqttNode(MqttSettings settings) : settings_(std::move(settings)) {}

  void run(runtime::NodeContext& ctx) override {
    const runtime::QueuePtr events = ctx.input("events");
    std::unique_ptr<mqtt::async_client> client;
    try {
      // Nothing connects yet: the client only learns where to go.
      // The client's own buffer must never be the narrower one: this block's queue bounds what
      // it holds.
      client = std::make_unique<mqtt::async_client>(settings_.server_uri(), settings_.client_id,
                                                    mqtt::create_options(MQTTVERSION_3_1_1, kClientBuffer), nullptr);
    } catch (const mqtt::exception& e) {
      throw Error(fmt::format("MQTT broker {}: {}", settings_.broker(), e.what()));
    }
    auto link = std::make_shared<MqttLink>(settings_, runtime::forward_node_log(ctx.node_id, ctx.sink));
    std::thread thread;
    try {
      // The thread owns the client and shares the link, so it may outlive this block safely.
      thread = runtime::spawn_named_thread(
          fmt::format("mqtt:{}", ctx.node_id),
          [link, client = std::shared_ptr<mqtt::async_client>(std::move(client)), shared = ctx.shared,
           node = ctx.node_id]() mutable {
            try {
              link->connection_loop(std::move(client));
            } catch (const std::exception& e) {
              link->ended();
              runtime::record_node_error(*shared, node, e.what());
            }
          });
    } catch (const std::system_error& e) {
      throw Error(e.what());
    }

    uint64_t dropped = 0;
    // All that is queued at once: a sender held up on the full queue is woken once per batch,
    // not once per event.
    std::vector<Packet> packets;
    while (events->recv_some(packets, kBatch) > 0) {
      for (const Packet& packet : packets) handle(ctx, link, packet, dropped);
      packets.clear();
    }

    // End of input: what is queued goes out as the outputs' rule allows; a stop of the run
    // gives it only the moment every output gets.
    link->close();
    link->wait_for_end(ctx);
    link->stop();
    link->wait_ended(kOutputStopLetGo);
    if (link->has_ended())
      thread.join();
    else
      thread.detach();
    const MqttLink::Tally tally = link->tally();
    if (tally.unsent > 0)
      ctx.log_warn(fmt::format("MQTT: {} of {} could not be sent to broker {}", tally.unsent,
                               counted(tally.total, "event", "events"), link->broker()));
  }

 private:
  void handle(runtime::NodeContext& ctx, const std::shared_ptr<MqttLink>& link, const Packet& packet,
              uint64_t& dropped) {
    const auto in_hand = Steady::now();
    if (const auto* event = std::get_if<SharedEvent>(&packet)) {
      std::string payload;
      payload.reserve(128);
      event_json(**event, payload);
      // A flood of refusals would bury the log: one line at most every 500 ms, with the count.
      // What a stop refuses is only in the final count.
      if (std::optional<std::string> refused = link->publish(ctx, std::move(payload)); refused && !ctx.stopped())
        ctx.status_line(fmt::format("MQTT publish dropped: {}; {} dropped so far", *refused,
                                    counted(++dropped, "event", "events")),
                        runtime::LogLevel::Warn);
    }
    ctx.count_packet(in_hand);
  }

  MqttSettings settings_;
};

}  // namespace

NodeSpec out_mqtt_spec() {
  return NodeSpec::make("out.mqtt", NodeCategory::Output, "MQTT", "Publish each event to an MQTT broker")
      .input(PortSpec::required("events", PortKind::Event))
      .param(ParamSpec::text("host", "Broker host", "localhost"))
      .param(ParamSpec::integer("port", "Port", 1883, 1, 65535))
      .param(ParamSpec::text("topic", "Topic", "zorq/events"))
      .param(ParamSpec::select("qos", "QoS", "0", {"0", "1"}))
      .param(ParamSpec::text("client_id", "Client id", "").help("Empty = zorq-<node id>"));
}

runtime::NodeKind out_mqtt_kind() {
  return runtime::NodeKind::make(out_mqtt_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<MqttNode>(mqtt_settings(b));
  });
}

}  // namespace zorq::nodes
