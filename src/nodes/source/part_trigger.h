#pragma once
// The Part Trigger block ("logic.trigger"): one frame per part out of a continuous stream,
// triggered by an event on its input or by an HTTP request to its own small endpoint.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec logic_trigger_spec();
runtime::NodeKind logic_trigger_kind();

// Triggers waiting for their picture, counted from the request to the frame that serves it.
// Beyond this many the endpoint refuses new ones (503) and trigger events are dropped: a
// stalled camera must not let a PLC's retries grow memory without end.
inline constexpr size_t kMaxPendingTriggers = 64;
// One whole request (headers included) must arrive within this time.
inline constexpr std::chrono::milliseconds kTriggerRequestDeadline{2000};
inline constexpr size_t kMaxTriggerRequest = 16383;
// Connections served at once; a new one beyond this ends the oldest that has not sent its
// whole request, so clients that connect and send nothing cannot lock the endpoint out.
inline constexpr size_t kMaxTriggerConnections = 64;

// The serial of a `part` query value: "+" and %XX decoded, control characters dropped, at
// most 100 characters, trimmed, and every character that is not safe in a file name (only
// ASCII letters, digits, "-", "_" and "." inside the name are) replaced by "_". None when
// empty.
std::optional<std::string> trigger_serial_from_query(std::string_view query);
// A serial from elsewhere (a trigger event) limited the same way.
std::optional<std::string> safe_part_serial(std::string_view text);

// A trigger taken in by the endpoint: when the request was read, and its serial.
struct HttpTrigger {
  std::chrono::steady_clock::time_point at;
  SharedText serial;  // null: none
};

// Between the endpoint's thread and the block: the triggers it took in, and the count of
// triggers still waiting for their frame.
class TriggerChannel {
 public:
  // False (nothing queued) when kMaxPendingTriggers are already waiting.
  bool push(HttpTrigger trigger);
  std::deque<HttpTrigger> take_all();
  // Counts a trigger that arrived another way (an event); false when full.
  bool reserve();
  // One waiting trigger got its frame (or was dropped).
  void release(size_t n = 1);
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<HttpTrigger> queue_;
  size_t waiting_ = 0;
};

// The endpoint: a listening socket on 127.0.0.1 (or every interface in network mode) and a
// thread "trigger:{node}" that serves every open connection from one poll loop, so a slow
// client never holds up another.
class TriggerServer {
 public:
  using LogFn = std::function<void(std::string_view)>;
  // Throws "cannot listen on port {} (is another program using it?)" over the system's error.
  TriggerServer(uint16_t port, bool network, std::string node_id, TriggerChannel& channel, LogFn warn);
  ~TriggerServer();
  TriggerServer(const TriggerServer&) = delete;
  TriggerServer& operator=(const TriggerServer&) = delete;

  // Stops accepting, ends a request in hand, and joins the thread.
  void stop();
  uint16_t port() const noexcept { return port_; }

 private:
  struct Connection;
  void serve();
  void accept_waiting(std::vector<Connection>& conns, std::chrono::steady_clock::time_point& paused_until);
  void step(Connection& c);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool network_ = false;
  TriggerChannel& channel_;
  LogFn warn_;
  std::thread thread_;
};

// The whole HTTP reply to one request's bytes. A trigger request calls `take` with its serial;
// `take` returns false when no more triggers can wait (the reply is then 503). With a
// `loopback_port` (not in network mode), a Host header must name this computer at that port.
std::string answer_trigger_request(std::string_view request, std::optional<uint16_t> loopback_port,
                                   const std::function<bool(const std::optional<std::string>&)>& take);

}  // namespace zorq::nodes
