#pragma once
// Events to the editor: named "zorq://{topic}", each with one JSON payload, sent to every window.
#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace zorq::runtime {
struct RuntimeEvent;
}

namespace zorq::ipc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the event to every window. Never blocks and never fails the caller: an event that
  // cannot be written or delivered is dropped.
  virtual void emit(std::string_view event, const Json& payload) noexcept = 0;
};

// Drops everything (for commands that run where nobody listens).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// The payload of "zorq://run" for one report of a running graph: {"type", ...} with the
// variant's fields ("preview": node, image as a JPEG data URL, detections; "stats": nodes;
// "log": node, level, message; "port_values": values; "stopped": error, node), then "run": the
// number of the run that reported it, so a page can tell a replaced run's end from the current one's.
Json run_event_json(const runtime::RuntimeEvent& event, uint64_t run);

// Converts the report and emits it as "zorq://run"; never fails the caller.
void emit_run_event(EventSink& sink, uint64_t run, const runtime::RuntimeEvent& event) noexcept;

}  // namespace zorq::ipc
