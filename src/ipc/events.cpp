/*
 * Turns a report of a running graph into a JSON payload and hands it to a sink. The kind of report
 * picks one overload of a visitor, which builds the object with its "type" and fields; the run
 * number is then added in one place. Nothing is kept between calls.
 */
#include "ipc/events.h"

#include "ipc/data_url.h"
#include "runtime/types.h"

namespace zorq::ipc {
namespace {

// An absent text becomes null rather than a missing key, so a "stopped" payload has both "error"
// and "node".
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

struct ToJson {
  Json operator()(const runtime::RuntimeEvent::Preview& p) const {
    Json j = Json::object();
    j["type"] = "preview";
    j["node"] = p.node;
    j["image"] = jpeg_data_url(p.jpeg);
    j["detections"] = uint64_t(p.detections);
    return j;
  }
  Json operator()(const runtime::RuntimeEvent::Stats& s) const {
    Json nodes = Json::array();
    for (const auto& n : s.nodes) {
      Json e = Json::object();
      e["node"] = n.node;
      e["frames"] = n.frames;
      e["fps"] = json_f32(n.fps);
      e["busy_ms"] = json_f32(n.busy_ms);
      e["skipped"] = n.skipped;
      e["queue_growths"] = n.queue_growths;
      nodes.push_back(std::move(e));
    }
    Json j = Json::object();
    j["type"] = "stats";
    j["nodes"] = std::move(nodes);
    return j;
  }
  Json operator()(const runtime::RuntimeEvent::Log& l) const {
    Json j = Json::object();
    j["type"] = "log";
    j["node"] = l.node;
    // Only Warn is told apart; another level is written as "info".
    j["level"] = l.level == runtime::LogLevel::Warn ? "warn" : "info";
    j["message"] = l.message;
    return j;
  }
  Json operator()(const runtime::RuntimeEvent::PortValues& p) const {
    Json values = Json::array();
    for (const auto& v : p.values) {
      Json e = Json::object();
      e["node"] = v.node;
      e["port"] = v.port;
      e["value"] = v.value;
      values.push_back(std::move(e));
    }
    Json j = Json::object();
    j["type"] = "port_values";
    j["values"] = std::move(values);
    return j;
  }
  Json operator()(const runtime::RuntimeEvent::Stopped& s) const {
    Json j = Json::object();
    j["type"] = "stopped";
    j["error"] = opt_text(s.error);
    j["node"] = opt_text(s.node);
    return j;
  }
};

}  // namespace

Json run_event_json(const runtime::RuntimeEvent& event, uint64_t run) {
  Json j = std::visit(ToJson{}, event.value);
  // Added after the visit, so no overload has to know about runs.
  j["run"] = run;
  return j;
}

void emit_run_event(EventSink& sink, uint64_t run, const runtime::RuntimeEvent& event) noexcept {
  // Building the payload can throw, for example when memory runs out, and an exception leaving a
  // noexcept function would end the program.
  try {
    sink.emit("zorq://run", run_event_json(event, run));
  } catch (...) {
    // an event that cannot be built is dropped; the run goes on
  }
}

}  // namespace zorq::ipc
