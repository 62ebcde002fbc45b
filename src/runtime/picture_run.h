#pragma once
// One picture of one block, fetched without the live run: only the block that delivers
// pictures to it and what feeds that block are started, until the first preview at or
// after the media time asked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/graph.h"
#include "runtime/registry.h"
#include "runtime/types.h"

namespace zorq::runtime {

struct PictureResult {
  std::vector<uint8_t> jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string from;                   // the picture source's node id
  std::optional<double> at_seconds;  // the picture's media time, when it had one
};

// The nearest block upstream of `target` (breadth-first) with a picture output, passing
// over detection blocks; none when there is none.
std::optional<std::string> find_picture_source(const Graph& graph, const NodeLibrary& library,
                                               std::string_view target);

// What the picture run's sink passes on: the first usable preview of the source or the
// reason there will be none. Only the first message counts.
class PictureChannel {
 public:
  struct Picture {
    std::vector<uint8_t> jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<uint64_t> media_pts;
  };
  void send_picture(Picture picture);
  void send_error(std::string text);
  // Waits on `clock` until a message arrives or `deadline`; the first message, if any.
  std::optional<std::variant<Picture, std::string>> wait(RunClock& clock, SteadyTime deadline);

 private:
  std::mutex mutex_;
  std::optional<std::variant<Picture, std::string>> first_;
  Wakeup arrived_;
};

// The event sink of a picture run: previews of `source` at or after `at_ns` (or without a
// media time) become the picture; a stopped run becomes its reason.
EventSink picture_sink(std::shared_ptr<PictureChannel> channel, std::string source, std::chrono::nanoseconds at);

// Throws GraphError when the part of the graph to run is invalid, Error otherwise.
PictureResult run_for_picture(const Graph& graph, const NodeLibrary& library, std::string_view target,
                              RunOptions options, std::chrono::nanoseconds at, std::chrono::nanoseconds timeout);

}  // namespace zorq::runtime
