#pragma once
// The vocabulary every thread of a run shares: the block interface, the options of a run,
// the state shared by its threads, the per-block counters and the events a run reports.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/frame.h"
#include "core/json.h"
#include "core/packet.h"
#include "core/queue.h"
#include "runtime/clock.h"

namespace zorq::runtime {

class NodeContext;

// A running block. run returns when its inputs have ended or the run stops, or throws the
// error that stops the run; threads it starts are joined before it returns.
class Node {
 public:
  virtual ~Node() = default;
  virtual void run(NodeContext& ctx) = 0;
};

// The stored dataset-hub credentials. Only the blocks that download datasets get them; they
// have no text form on purpose, so they cannot end up in a log line.
struct KaggleAuth {
  struct ApiToken {
    std::string token;
  };
  struct UserKey {
    std::string username;
    std::string key;
  };
  std::variant<ApiToken, UserKey> value;
};

// Where the training tools are.
struct TrainingEnv {
  std::filesystem::path tools;  // the tools folder
  std::filesystem::path uv;     // the `uv` program
  std::filesystem::path data;   // the training data folder
};

// A folder of training recipes and where it comes from: "project" or "built-in".
struct RecipeRoot {
  std::filesystem::path folder;
  std::string source;
};

struct TrainingSetup {
  TrainingEnv env;
  std::vector<RecipeRoot> recipes;
  // The store of confirmed project scripts, the one the commands keep; without it a project's
  // script never runs.
  std::optional<std::filesystem::path> confirmations = std::nullopt;
};

// The settings of one run; every node thread gets its own copy.
struct RunOptions {
  std::filesystem::path project = ".";
  std::vector<std::filesystem::path> roots;  // further folders for relative paths, in order
  std::optional<TrainingSetup> training;
  std::optional<std::filesystem::path> datasets;
  std::optional<KaggleAuth> kaggle_auth;  // handed only to the kinds that use it
  uint64_t start_ns = 0;                  // media time before which taps preview nothing
  float preview_fps = 15.0f;
  uint32_t preview_width = 960;
  uint32_t tap_width = 320;
  bool lower_priority = false;
  // What the queues of a finite run may hold in pictures before it ends with an error rather
  // than growing further; 0: a quarter of the machine's memory.
  size_t queue_budget_bytes = 0;
  // The time the run's rate limits, ticks and time-outs follow.
  std::shared_ptr<RunClock> clock = system_clock();

  static RunOptions make() { return RunOptions{}; }
};

enum class LogLevel : uint8_t { Info = 0, Warn = 1 };

// The limit on a block's per-packet status lines: at most one every 500 ms. A line that comes
// sooner is kept (a newer one replaces it; one equal to the last line sent clears it) and sent
// once the interval has passed, so the last line of a burst still shows even when no packet
// follows it.
class StatusLines {
 public:
  static constexpr std::chrono::milliseconds kInterval{500};
  using Send = std::function<void(std::string_view text, LogLevel level)>;

  // Sends the line now when the interval has passed since the last one sent (or none was),
  // else keeps it; true when sent.
  bool offer(SteadyTime now, std::string_view text, LogLevel level, const Send& send);
  // Sends the kept line when the interval has passed, or at once with `now_anyway` (the run has
  // ended). When a line is still kept: the time it is due.
  std::optional<SteadyTime> send_kept(SteadyTime now, bool now_anyway, const Send& send);

 private:
  std::mutex mutex_;  // held while sending, so lines leave in the order they were accepted
  std::optional<SteadyTime> last_;
  std::string last_text_;
  LogLevel last_level_ = LogLevel::Info;
  std::optional<std::pair<std::string, LogLevel>> kept_;
};

// Per-block counters, read by the monitor without a lock.
struct NodeStatus {
  std::atomic<uint64_t> frames{0};   // packets handled
  std::atomic<uint64_t> busy_ns{0};  // nanoseconds of work on them
  // Packets the block let go: pictures without a partner, and (live runs only) packets dropped
  // at its inputs or from what it kept waiting, for want of time.
  std::atomic<uint64_t> skipped{0};
  // Of those, dropped for want of time: pictures and other packets.
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> dropped_other{0};
  std::atomic<bool> finished{false};
  // Packets the run's Stop let go from its inputs before the block took them.
  std::atomic<uint64_t> stopped_frames{0};
  std::atomic<uint64_t> stopped_other{0};
  // Times the stall watch grew one of its input queues.
  std::atomic<uint64_t> queue_growths{0};
  StatusLines lines;

  // One packet dropped for want of time.
  void count_drop(bool frame) noexcept {
    skipped.fetch_add(1, std::memory_order_relaxed);
    (frame ? dropped_frames : dropped_other).fetch_add(1, std::memory_order_relaxed);
  }

  // One packet handled in `busy`.
  void count(std::chrono::nanoseconds busy) noexcept {
    frames.fetch_add(1, std::memory_order_relaxed);
    busy_ns.fetch_add(busy.count() > 0 ? uint64_t(busy.count()) : 0, std::memory_order_relaxed);
  }
};

struct NodeStats {
  std::string node;
  uint64_t frames = 0;  // total handled
  float fps = 0.f;      // since the previous statistics
  float busy_ms = 0.f;  // average work per packet since the previous statistics
  uint64_t skipped = 0;  // total let go (NodeStatus::skipped)
  uint64_t queue_growths = 0;  // total (NodeStatus::queue_growths)
};

struct PortValue {
  std::string node;
  std::string port;
  Json value;  // packet_summary of the port's latest packet
};

// What a run reports.
struct RuntimeEvent {
  struct Preview {
    std::optional<uint64_t> media_pts;
    std::string node;
    std::vector<uint8_t> jpeg;
    size_t detections = 0;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  struct Stats {
    std::vector<NodeStats> nodes;
  };
  struct Log {
    std::string node;
    std::string message;
    LogLevel level = LogLevel::Info;
  };
  struct PortValues {
    std::vector<PortValue> values;
  };
  struct Stopped {
    std::optional<std::string> error;
    std::optional<std::string> node;
  };

  std::variant<Preview, Stats, Log, PortValues, Stopped> value;

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
};

// Receives a run's events; called from any thread of the run, possibly at the same moment.
using EventSink = std::function<void(const RuntimeEvent&)>;

// Hands the event to the sink (when there is one). A failing sink is ignored: reporting
// never stops a block.
void emit(const EventSink& sink, const RuntimeEvent& event) noexcept;

// The last previewed frame of each block, read by the pixel and area probes.
class ProbeFrames {
 public:
  void set(const std::string& node, const Frame& frame);
  std::optional<Frame> get(std::string_view node) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Frame, std::less<>> frames_;
};

// The run's shared detection services: AI blocks of one run share a loaded model through
// it. Its values belong to the inference layer, which knows their type.
struct DetectionServices {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<void>> services;
};

// State shared by every thread of one run. Each map has its own lock, held only to store or
// take one value; nothing here holds two locks at once.
class RunShared {
 public:
  static std::shared_ptr<RunShared> make(std::vector<std::shared_ptr<FrameQueue>> queues,
                                         std::shared_ptr<ProbeFrames> probe_frames,
                                         std::shared_ptr<RunClock> clock = system_clock());

  // The blocking queues' standstill watch; its members are the blocks' threads.
  const std::shared_ptr<StallWatch> stall = StallWatch::make();
  // Every queue of the run: input queues in the order made, then the tap queues.
  const std::vector<std::shared_ptr<FrameQueue>> queues;
  const std::shared_ptr<ProbeFrames> probe_frames;
  const std::shared_ptr<RunClock> clock;
  std::atomic<bool> stop{false};
  // A Stop of the run's handle has begun, and has counted what it let go of in the queues.
  std::atomic<bool> stopping{false};
  std::atomic<bool> let_go_counted{false};
  // True when no source has a rate of its own (folders, datasets): the queues make senders
  // wait and nothing of the run may be dropped anywhere. Set before the threads start.
  bool lossless = false;
  // Notified when a block has finished, so the monitor reports the end without delay.
  Wakeup node_finished;
  // One per preview tap, which sleeps between two previews; set before the threads start.
  std::vector<std::shared_ptr<Wakeup>> tap_wakeups;

  // Queues may have closed (a block finished, an error, a stop): wakes the monitor and the
  // sleeping taps.
  void notify_closing();

  // Keeps the pair when it is the run's first error; true when it was.
  bool set_first_error(const std::string& node, std::string text);
  std::optional<std::pair<std::string, std::string>> first_error() const;

  // The latest packet of a port (not frames), replacing the one before.
  void store_port_value(std::string_view node, std::string_view port, const Packet& packet);
  // Takes every stored value out, ordered by node and then port.
  std::map<std::pair<std::string, std::string>, Packet> take_port_values();

  void push_command(const std::string& node, std::string text);
  std::vector<std::string> take_commands(std::string_view node);

  RunShared(std::vector<std::shared_ptr<FrameQueue>> queues, std::shared_ptr<ProbeFrames> probe_frames,
            std::shared_ptr<RunClock> clock);
  RunShared(const RunShared&) = delete;
  RunShared& operator=(const RunShared&) = delete;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::pair<std::string, std::string>> first_error_;
  std::mutex values_mutex_;
  std::map<std::pair<std::string, std::string>, Packet> port_values_;
  std::mutex mail_mutex_;
  std::map<std::string, std::deque<std::string>, std::less<>> mailboxes_;
};

}  // namespace zorq::runtime
