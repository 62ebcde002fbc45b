// Part Trigger: the time from an HTTP trigger request sent on loopback to the triggered frame
// leaving the block (one iteration is one trigger and its frame), with a camera-like feed of
// fresh frames every 200 us. The first peer is one bare HTTP exchange with cpp-httplib's server
// on the same loopback: the floor any trigger endpoint stands on. A trigger must wait for a
// frame taken after it, which no bare exchange does: the second peer adds just that (the same
// feed, a thread passing the first frame captured after the request, as the block must). Its
// extra over the first peer is the cost of that wait, about half a frame interval plus two
// thread wake-ups (the feed's 200 us sleep stretches under load); "http_us" and "frame_us"
// split our time into the exchange and the wait for the frame after the reply. The next trigger
// goes out as soon as a frame is in, so both sides keep step with the feed: an iteration takes
// one feed interval unless a wake-up or the feed's sleep runs long, and the mean follows those
// few long ones (the median_us, p90_us and max_us counters show them).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench_block.h"
#include "bench_cases.h"
#include "core/log.h"
#include "core/queue.h"
#include "nodes/library.h"
#include "nodes/source/part_trigger.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each iteration's time, so that a few long waits show beside the mean: the median, the 90th
// percentile and the longest, in microseconds.
class Spread {
 public:
  void add(Clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void report(benchmark::State& state, const std::string& prefix = "") {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    state.counters[prefix + "median_us"] = us_[us_.size() / 2];
    state.counters[prefix + "p90_us"] = us_[us_.size() * 9 / 10];
    state.counters[prefix + "max_us"] = us_.back();
  }

 private:
  std::vector<double> us_;
};

// A camera-like feed: a thread that makes a small fresh frame every 200 us.
class Feed {
 public:
  explicit Feed(std::shared_ptr<zorq::FrameQueue> to) : to_(std::move(to)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> px(64 * 48 * 3, 128);
      uint64_t seq = 0;
      while (!quit_) {
        to_->push(zorq::Packet(zorq::Frame::make("cam", seq++, 64, 48, 64 * 3, zorq::PixelFormat::Rgb8,
                                                 zorq::own_pixels(std::vector<uint8_t>(px)))));
        std::this_thread::sleep_for(200us);
      }
    });
  }
  ~Feed() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<zorq::FrameQueue> to_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The block running on its own thread, fed by the feed.
class TriggerRig {
 public:
  TriggerRig() {
    auto& ctx = built_.ctx;
    ctx.inputs["frames"] = in_;
    ctx.outputs["frames"] = {out_};
    block_ = std::thread([this] { built_.node->run(built_.ctx); });
    feed_.emplace(in_);
    // Up once it answers.
    httplib::Client client("127.0.0.1", port_);
    while (!client.Get("/ready")) std::this_thread::sleep_for(1ms);
  }
  ~TriggerRig() {
    feed_.reset();
    built_.ctx.shared->stop = true;
    in_->close();
    block_.join();
  }
  uint16_t port() const { return port_; }
  std::shared_ptr<zorq::FrameQueue> out() { return out_; }

 private:
  uint16_t port_ = zorq::test::closed_port();
  zorq::bench::BuiltBlock built_{"trig", "logic.trigger", zorq::Json{{"http_port", port_}}};
  std::shared_ptr<zorq::FrameQueue> in_ = zorq::FrameQueue::make(2, true);
  std::shared_ptr<zorq::FrameQueue> out_ = zorq::FrameQueue::make(64, false);
  std::thread block_;
  std::optional<Feed> feed_;
};

void trigger_to_frame_ours(benchmark::State& state) {
  TriggerRig rig;
  httplib::Client client("127.0.0.1", rig.port());
  client.set_keep_alive(false);
  int serial = 0;
  double http_us = 0, frame_us = 0;
  Spread whole, http;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = client.Get("/trigger?part=P" + std::to_string(serial++));
    const auto t1 = Clock::now();
    http_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    http.add(t1 - t0);
    if (!reply || reply->status != 200) {
      state.SkipWithError("the trigger was refused");
      break;
    }
    auto frame = rig.out()->recv_timeout(2s);
    if (!frame) {
      state.SkipWithError("no frame for the trigger");
      break;
    }
    const auto t2 = Clock::now();
    frame_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    whole.add(t2 - t0);
  }
  state.counters["http_us"] = http_us / state.iterations();
  state.counters["frame_us"] = frame_us / state.iterations();
  whole.report(state);
  http.report(state, "http_");
}

struct NoNote {
  void operator()() const {}
};

// The peers' bare trigger endpoint: cpp-httplib's server on loopback answering as the block
// does, `noted` called as each request comes in, and a client without keep-alive.
template <class Noted = NoNote>
class PeerEndpoint {
 public:
  explicit PeerEndpoint(Noted noted = {}) {
    server_.Get("/trigger", [noted](const httplib::Request& req, httplib::Response& res) {
      noted();
      res.set_content("{\"ok\":true,\"part\":\"" + req.get_param_value("part") + "\"}", "application/json");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    while (!server_.is_running()) std::this_thread::yield();
    client_->set_keep_alive(false);
  }
  ~PeerEndpoint() {
    server_.stop();
    serving_.join();
  }
  PeerEndpoint(const PeerEndpoint&) = delete;
  PeerEndpoint& operator=(const PeerEndpoint&) = delete;

  // One exchange with the next part name; false when the peer did not answer.
  bool trigger() {
    auto reply = client_->Get("/trigger?part=P" + std::to_string(serial_++));
    return reply && reply->status == 200;
  }

 private:
  httplib::Server server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
  int serial_ = 0;
};

void trigger_to_frame_peer(benchmark::State& state) {
  PeerEndpoint peer;
  Spread whole;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!peer.trigger()) {
      state.SkipWithError("the peer did not answer");
      break;
    }
    whole.add(Clock::now() - t0);
  }
  whole.report(state);
}


// The second peer: the bare exchange, its handler noting when the request came, and a thread
// that takes the feed's frames and passes the first one captured after a noted request.
void trigger_to_frame_peer_fresh_frame(benchmark::State& state) {
  auto in = zorq::FrameQueue::make(2, true);
  auto out = zorq::FrameQueue::make(64, false);
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> wanted;
  std::atomic<bool> quit{false};
  std::thread passer([&] {
    while (!quit) {
      auto packet = in->recv_timeout(20ms);
      if (!packet) continue;
      auto* frame = std::get_if<zorq::Frame>(&*packet);
      if (!frame) continue;
      std::lock_guard lock(m);
      if (wanted && frame->captured_at >= *wanted) {
        wanted.reset();
        out->push(std::move(*packet));
      }
    }
  });
  Feed feed(in);
  {
    PeerEndpoint peer([&] {
      std::lock_guard lock(m);
      wanted = std::chrono::steady_clock::now();
    });
    Spread whole, http;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      if (!peer.trigger()) {
        state.SkipWithError("the peer did not answer");
        break;
      }
      http.add(Clock::now() - t0);
      if (!out->recv_timeout(2s)) {
        state.SkipWithError("no frame for the trigger");
        break;
      }
      whole.add(Clock::now() - t0);
    }
    whole.report(state);
    http.report(state, "http_");
  }
  quit = true;
  passer.join();
}

const bool registered = [] {
  zorq::bench::add("trigger_to_frame/ours", trigger_to_frame_ours, benchmark::kMicrosecond);
  zorq::bench::add("trigger_to_frame/peer_httplib_roundtrip", trigger_to_frame_peer, benchmark::kMicrosecond);
  zorq::bench::add("trigger_to_frame/peer_httplib_fresh_frame", trigger_to_frame_peer_fresh_frame,
                   benchmark::kMicrosecond);
  return true;
}();

}  // namespace
