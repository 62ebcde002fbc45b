#pragma once
// Shared by the tests of the source blocks: a sink block that records frames, a sink for a
// run's events, a media clock whose sleeps the test hands out one by one, and a small graph
// runner over a library of the blocks under test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spng.h>
#include <turbojpeg.h>

#include <filesystem>
#include <stdexcept>

#include "core/graph.h"
#include "core/validate.h"
#include "media/clock.h"
#include "media/media_test_util.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"
#include "support/test_util.h"

namespace zorq::nodes::source_test {

using namespace std::chrono_literals;
using media::test::error_of;

// Generous: only reached when something is broken.
constexpr auto kDeadline = std::chrono::seconds(30);

template <class Cond>
bool eventually(Cond cond, std::chrono::steady_clock::duration limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records a run's events.
class Events {
 public:
  runtime::EventSink sink() {
    return [state = state_](const runtime::RuntimeEvent& e) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(e);
    };
  }
  std::vector<runtime::RuntimeEvent::Log> logs() const {
    std::lock_guard lock(state_->mutex);
    std::vector<runtime::RuntimeEvent::Log> out;
    for (const auto& e : state_->events)
      if (auto* l = e.as<runtime::RuntimeEvent::Log>()) out.push_back(*l);
    return out;
  }
  std::vector<std::string> lines(runtime::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : logs())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  std::vector<std::string> warnings() const { return lines(runtime::LogLevel::Warn); }
  std::vector<std::string> infos() const { return lines(runtime::LogLevel::Info); }
  bool has_line(const std::string& text) const {
    for (const auto& l : logs())
      if (l.message == text) return true;
    return false;
  }
  bool wait_line(const std::string& text) const {
    return eventually([&] { return has_line(text); });
  }
  std::optional<runtime::RuntimeEvent::Stopped> stopped() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events)
      if (auto* s = e.as<runtime::RuntimeEvent::Stopped>()) return *s;
    return std::nullopt;
  }
  bool wait_stopped() const {
    return eventually([&] { return stopped().has_value(); });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<runtime::RuntimeEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Frames that reached the recording sinks, by node id.
struct Received {
  std::mutex mutex;
  std::map<std::string, std::vector<Frame>> frames;

  std::vector<Frame> of(const std::string& node) {
    std::lock_guard lock(mutex);
    return frames[node];
  }
  size_t count(const std::string& node) {
    std::lock_guard lock(mutex);
    return frames[node].size();
  }
  bool wait_count(const std::string& node, size_t n) {
    return eventually([&] { return count(node) >= n; });
  }
};

// "test.collect": records every frame of input "in"; with `take` > 0 it closes its input
// after that many and ends.
class Collect final : public runtime::Node {
 public:
  explicit Collect(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  void run(runtime::NodeContext& ctx) override {
    auto in = ctx.input("in");
    const int64_t take = ctx.integer("take");
    int64_t n = 0;
    while (auto p = in->recv()) {
      if (auto* f = std::get_if<Frame>(&*p)) {
        std::lock_guard lock(received_->mutex);
        received_->frames[ctx.node_id].push_back(*f);
      }
      if (take > 0 && ++n >= take) {
        in->close();  // stops listening: senders see it at once
        return;
      }
    }
  }

 private:
  std::shared_ptr<Received> received_;
};

// Its input takes 16-bit frames as they are.
inline runtime::NodeKind collect_kind(std::shared_ptr<Received> received) {
  runtime::NodeKind kind = runtime::NodeKind::make(
      NodeSpec::make("test.collect", NodeCategory::Output, "Collect", "")
          .input(PortSpec::required("in", PortKind::Frame))
          .param(ParamSpec::integer("take", "Take", 0, 0, 1000000)),
      [received](runtime::BuildContext&) { return std::make_unique<Collect>(received); });
  kind.raw16_inputs = {"in"};
  return kind;
}

// A media clock that is not the machine's: `now` moves only with the sleeps. Free, a sleep
// passes at once; held, each sleep waits for a step the test hands out (or the stop).
class StepClock final : public media::Clock {
 public:
  explicit StepClock(bool held = false) : held_(held) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_for(duration d, const std::function<bool()>& stop) override {
    std::unique_lock lock(mutex_);
    if (stop && stop()) return true;
    ++sleeping_;
    changed_.notify_all();
    while (held_ && steps_ == 0) {
      if (stop && stop()) {
        --sleeping_;
        changed_.notify_all();
        return true;
      }
      changed_.wait_for(lock, 1ms);
    }
    if (held_) --steps_;
    --sleeping_;
    now_ += d;
    sleeps_.push_back(d);
    changed_.notify_all();
    return stop && stop();
  }

  // Lets `n` more sleeps end and waits until they have.
  void step(size_t n = 1) {
    std::unique_lock lock(mutex_);
    const size_t target = sleeps_.size() + n;
    steps_ += n;
    changed_.notify_all();
    changed_.wait_for(lock, kDeadline, [&] { return sleeps_.size() >= target; });
  }
  // Waits until a sleep is waiting for its step.
  bool wait_sleeping() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return sleeping_ > 0; });
  }
  void set_held(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1)};
  bool held_;
  size_t steps_ = 0;
  size_t sleeping_ = 0;
  std::vector<duration> sleeps_;
};

// Builds a graph in code and runs it over `library`.
struct Graph {
  zorq::Graph graph;
  Graph() { graph.version = 1; }
  Graph& node(const std::string& id, const std::string& kind, Json params = Json::object()) {
    NodeInstance n;
    n.id = id;
    n.kind = kind;
    n.params = std::move(params);
    graph.nodes.push_back(std::move(n));
    return *this;
  }
  Graph& edge(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
    graph.edges.push_back(Edge{{from, from_port}, {to, to_port}});
    return *this;
  }
  runtime::RunningGraph start(const runtime::NodeLibrary& library, const runtime::RunOptions& options,
                              runtime::EventSink sink, const runtime::ThreadSpawner& spawner = {}) const {
    const auto order = validate_graph_against_registry(graph, library.specs());
    return runtime::start_run(graph, order, library, options, std::move(sink), spawner);
  }
};

// Holds the thread of one block at its start until released, so that a test can queue node
// commands before the block looks at them.
class HoldBlock {
 public:
  explicit HoldBlock(std::string node) : thread_name_("node:" + std::move(node)) {}

  runtime::ThreadSpawner spawner() {
    return [this](const std::string& name, std::function<void()> body) {
      if (name != thread_name_) return runtime::spawn_named_thread(name, std::move(body));
      return runtime::spawn_named_thread(name, [this, body = std::move(body)] {
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return released_; });
        }
        body();
      });
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  ~HoldBlock() { release(); }

 private:
  std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// ---- pictures for the tests ----

// An 8-bit PNG (gray, gray+alpha, RGB or RGBA by `channels`) or a 16-bit gray PNG.
inline void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h, uint8_t channels,
                      const void* samples, size_t bytes, uint8_t bit_depth = 8) {
  static constexpr uint8_t kTypes[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                       SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  media::test::write_png(path, w, h, samples, bytes, {kTypes[channels], bit_depth, std::nullopt});
}

// A w x h RGB PNG filled with one level.
inline void write_level_png(const std::filesystem::path& path, uint8_t level, uint32_t w = 8, uint32_t h = 4) {
  const std::vector<uint8_t> rgb(size_t(w) * h * 3, level);
  write_png(path, w, h, 3, rgb.data(), rgb.size());
}

inline void write_gray16_png(const std::filesystem::path& path, uint32_t w, uint32_t h,
                             const std::vector<uint16_t>& values) {
  write_png(path, w, h, 1, values.data(), values.size() * 2, 16);
}

// A JPEG of RGB samples (quality 90, 4:2:0) as bytes.
inline std::string jpeg_bytes(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), int(w), 0, int(h), TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(tj));
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

}  // namespace zorq::nodes::source_test
