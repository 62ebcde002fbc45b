/*
 * Turns one sample of each kind of runtime report into the JSON sent to the editor and compares
 * the text exactly, so key order, number format and nulls are pinned along with the values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ipc/events.h"
#include "runtime/types.h"

namespace zorq::ipc {
namespace {

using runtime::RuntimeEvent;

TEST(RunEvent, EachReportBecomesItsTaggedObject) {
  RuntimeEvent preview{RuntimeEvent::Preview{std::nullopt, "cam", {0xff, 0xd8, 0xff}, 0, 4, 3}};
  // NaN has no JSON form and must become null, as `busy_ms` does for `cam`. Counters left out of
  // the initialiser come out as 0.
  RuntimeEvent stats{RuntimeEvent::Stats{{{"cam", 42, 25.5f, std::nanf(""), 3}, {"det", 0, 0.f, 0.f}}}};
  RuntimeEvent log{RuntimeEvent::Log{"det", "model missing", runtime::LogLevel::Warn}};
  RuntimeEvent values{RuntimeEvent::PortValues{{{"det", "detections", Json{{"type", "detections"}, {"count", 3}}}}}};
  RuntimeEvent clean{RuntimeEvent::Stopped{std::nullopt, std::nullopt}};
  RuntimeEvent failed{RuntimeEvent::Stopped{"det: boom", "det"}};
  // The table points at the events above, so they must stay alive through the loop.
  const std::pair<const RuntimeEvent*, std::string> cases[] = {
      {&preview, R"({"type":"preview","node":"cam","image":"data:image/jpeg;base64,/9j/","detections":0})"},
      {&stats,
       R"({"type":"stats","nodes":[{"node":"cam","frames":42,"fps":25.5,"busy_ms":null,"skipped":3,"queue_growths":0},{"node":"det","frames":0,"fps":0.0,"busy_ms":0.0,"skipped":0,"queue_growths":0}]})"},
      {&log, R"({"type":"log","node":"det","level":"warn","message":"model missing"})"},
      {&values, R"({"type":"port_values","values":[{"node":"det","port":"detections","value":{"type":"detections","count":3}}]})"},
      {&clean, R"({"type":"stopped","error":null,"node":null})"},
      {&failed, R"({"type":"stopped","error":"det: boom","node":"det"})"},
  };
  // Every payload ends with the number of the run that sent it.
  for (const auto& [event, json] : cases) {
    // Cuts the closing brace off the expected text and appends the run: `{"a":1}` would become
    // `{"a":1,"run":7}`.
    EXPECT_EQ(dump_json(run_event_json(*event, 7)), json.substr(0, json.size() - 1) + R"(,"run":7})");
  }
}

}  // namespace
}  // namespace zorq::ipc
