// Events per second from a producer to a subscriber through one local mosquitto, QoS 0: the
// MQTT block fed as a graph feeds it, beside mosquitto_pub started once per message,
// mosquitto_pub -l reading lines from its standard input, and Paho's own async client, called
// directly and fed through the graph's queue.
// Every case counts an event only once the subscriber has it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "bench_block.h"
#include "bench_cases.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/queue.h"
#include "nodes/library.h"
#include "nodes/output/output.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr size_t kBurst = 200;  // events per iteration, below the block's queue of 256
constexpr auto kDeadline = 10s;

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One broker for the whole program, stopped by its process id at exit; a subscriber that
// counts the messages of each topic.
class Broker {
 public:
  Broker() : port_(zorq::test::closed_port()) {
    dir_ = std::filesystem::temp_directory_path() / ("zorq-mqtt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "broker.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                        << "persistence false\n";
    pid_ = spawn({"mosquitto", "-c", (dir_ / "broker.conf").string()});
    const auto end = Steady::now() + kDeadline;
    while (pid_ > 0 && !accepts(port_) && Steady::now() < end) std::this_thread::sleep_for(1ms);
    sub_ = std::make_unique<mqtt::async_client>(uri(), "bench-sub", mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
    sub_->set_message_callback([this](mqtt::const_message_ptr m) {
      {
        std::lock_guard lock(mutex_);
        ++counts_[m->get_topic()];
      }
      changed_.notify_all();
    });
    mqtt::connect_options o;
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    sub_->connect(o)->wait();
    sub_->subscribe("bench/#", 0)->wait();
  }
  ~Broker() {
    try {
      sub_->disconnect()->wait();
    } catch (...) {
    }
    sub_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  uint64_t count(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return counts_[topic];
  }
  // Waits until the subscriber has `n` messages of the topic.
  bool wait(const std::string& topic, uint64_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return counts_[topic] >= n; });
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
  std::unique_ptr<mqtt::async_client> sub_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, uint64_t> counts_;
};

Broker& broker() {
  static Broker b;
  return b;
}

zorq::Packet sample_event() {
  return std::make_shared<const zorq::NodeEvent>(zorq::NodeEvent::make(
      "judge", "fail", zorq::share_text("cam"), 42, {{"part", "A-1042"}, {"boxes", 2}, {"score", 0.91}}));
}

std::string sample_payload() {
  std::string out;
  zorq::nodes::event_json(*std::get<zorq::SharedEvent>(sample_event()), out);
  return out;
}

// The block on its own thread with a blocking input queue of 4, as a graph feeds it.
class BlockRun {
 public:
  explicit BlockRun(const std::string& topic)
      : built_("mq", "out.mqtt", {{"host", "127.0.0.1"}, {"port", broker().port()}, {"topic", topic}}) {
    auto& ctx = built_.ctx;
    ctx.sink = [this](const zorq::runtime::RuntimeEvent& e) {
      if (auto* l = e.as<zorq::runtime::RuntimeEvent::Log>(); l && l->level == zorq::runtime::LogLevel::Warn)
        ++warnings_;
    };
    queue_ = zorq::FrameQueue::make(4, false);
    ctx.inputs["events"] = queue_;
    thread_ = std::thread([this] { built_.node->run(built_.ctx); });
  }
  ~BlockRun() {
    queue_->close();
    thread_.join();
  }
  // Waits like a graph's sender when the queue is full.
  void push(const zorq::Packet& p) { queue_->push(p); }
  uint64_t warnings() const { return warnings_; }

 private:
  zorq::bench::BuiltBlock built_;
  std::shared_ptr<zorq::FrameQueue> queue_;
  std::atomic<uint64_t> warnings_{0};
  std::thread thread_;
};

void ours(benchmark::State& state) {
  const std::string topic = "bench/ours";
  BlockRun block(topic);
  const zorq::Packet event = sample_event();
  uint64_t target = broker().count(topic);
  Steady::duration pushing{};
  // Connected before the clock runs.
  block.push(event);
  if (!broker().wait(topic, ++target)) state.SkipWithError("the block did not connect");
  for (auto _ : state) {
    const auto t0 = Steady::now();
    for (size_t i = 0; i < kBurst; ++i) block.push(event);
    pushing += Steady::now() - t0;
    target += kBurst;
    if (!broker().wait(topic, target)) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
  state.counters["graph_us_per_event"] =
      std::chrono::duration<double, std::micro>(pushing).count() / double(std::max<int64_t>(1, state.iterations() * kBurst));
  state.counters["warnings"] = double(block.warnings());
}

void peer_mosquitto_pub(benchmark::State& state) {
  const std::string topic = "bench/pub";
  const std::string payload = sample_payload();
  uint64_t target = broker().count(topic);
  // A burst a round, as every other case, so the rounds' times compare.
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) {
      const pid_t pid = spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker().port()), "-t", topic,
                               "-q", "0", "-m", payload});
      if (pid <= 0) {
        state.SkipWithError("cannot start mosquitto_pub");
        return;
      }
      ::waitpid(pid, nullptr, 0);
      if (!broker().wait(topic, ++target)) {
        state.SkipWithError("events did not arrive");
        return;
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
}

void peer_mosquitto_pub_lines(benchmark::State& state) {
  const std::string topic = "bench/lines";
  std::string lines;
  for (size_t i = 0; i < kBurst; ++i) lines += sample_payload() + "\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t pid = spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker().port()), "-t", topic,
                           "-q", "0", "-l"},
                          fds[0]);
  ::close(fds[0]);
  uint64_t target = broker().count(topic);
  for (auto _ : state) {
    for (size_t done = 0; done < lines.size();) {
      const ssize_t n = ::write(fds[1], lines.data() + done, lines.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    target += kBurst;
    if (!broker().wait(topic, target)) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  ::close(fds[1]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
}

void peer_paho_async(benchmark::State& state) {
  const std::string topic = "bench/paho";
  const std::string payload = sample_payload();
  mqtt::async_client client(broker().uri(), "bench-paho", mqtt::create_options(MQTTVERSION_3_1_1, 4 * kBurst),
                            nullptr);
  mqtt::connect_options o;
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  client.connect(o)->wait();
  uint64_t target = broker().count(topic);
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) client.publish(topic, payload.data(), payload.size(), 0, false);
    target += kBurst;
    if (!broker().wait(topic, target)) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  client.disconnect()->wait();
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
}

// Paho's async client fed as the block is fed: the events cross the same 4-place queue to a
// thread of their own, which takes what is queued, writes each one's JSON and publishes it.
// What this costs beyond peer_paho_async is the graph's hand-over and the encoding, not the
// block's own work. The hand-over is what a 4-place queue between two threads must pay: at
// least one wake-up of the held-up sender per (up to) 4 events, and the woken sender often
// preempts the receiver on its CPU; Paho's send thread, fed a few events at a time rather than
// 200 at once, then sleeps and is woken far more often too. On a machine at load 8-15 that
// made 200 events take about 25 ms here against 13 ms for peer_paho_async.
void peer_paho_async_queued(benchmark::State& state) {
  const std::string topic = "bench/paho-queued";
  mqtt::async_client client(broker().uri(), "bench-paho-queued", mqtt::create_options(MQTTVERSION_3_1_1, 4 * kBurst),
                            nullptr);
  mqtt::connect_options o;
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  client.connect(o)->wait();
  auto queue = zorq::FrameQueue::make(4, false);
  std::thread publisher([&] {
    std::vector<zorq::Packet> batch;
    while (queue->recv_some(batch, 64) > 0) {
      for (const zorq::Packet& p : batch) {
        std::string payload;
        zorq::nodes::event_json(*std::get<zorq::SharedEvent>(p), payload);
        client.publish(topic, payload.data(), payload.size(), 0, false);
      }
      batch.clear();
    }
  });
  const zorq::Packet event = sample_event();
  uint64_t target = broker().count(topic);
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) queue->push(event);
    target += kBurst;
    if (!broker().wait(topic, target)) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  queue->close();
  publisher.join();
  client.disconnect()->wait();
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
}

const bool registered = [] {
  zorq::bench::add("mqtt_publish/ours", ours);
  zorq::bench::add("mqtt_publish/peer_mosquitto_pub", peer_mosquitto_pub);
  zorq::bench::add("mqtt_publish/peer_mosquitto_pub_lines", peer_mosquitto_pub_lines);
  zorq::bench::add("mqtt_publish/peer_paho_async", peer_paho_async);
  zorq::bench::add("mqtt_publish/peer_paho_async_queued", peer_paho_async_queued);
  return true;
}();

}  // namespace
