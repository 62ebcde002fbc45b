#pragma once
// The event language of a recipe run: one JSON object per line, tagged by "event", and the
// per-metric summary a run keeps.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace zorq::training {

struct Event {
  struct Installing {
    std::string message;
  };
  struct Output {
    std::string line;
    // Lines left out before this one when output came faster than the page is sent it; the
    // log keeps them.
    uint64_t skipped = 0;
  };
  struct Status {
    std::string message;
  };
  struct Progress {
    double done = 0;
    double total = 0;
    std::string label;
  };
  struct Metric {
    std::string name;
    std::optional<double> value;
    std::optional<double> step;
  };
  struct Stopping {};
  struct Done {
    Json summary;  // null when none
    bool stopped = false;
  };
  struct Error {
    std::string message;
  };
  using Variant = std::variant<Installing, Output, Status, Progress, Metric, Stopping, Done, Error>;
  Variant value;

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
};

struct MetricSummary {
  double last = 0;
  double best = 0;  // lowest when lower is better, else highest
  uint64_t count = 0;
};

// Ordered by the bytes of the names.
using MetricTable = std::map<std::string, MetricSummary>;

using EventSink = std::function<void(const Event&)>;

// Decodes one JSON text; throws JsonReadError at the first fault.
Event decode_event(std::string_view text);
// decode_event, or none when the text is not exactly one event.
std::optional<Event> parse_event(std::string_view text);

// Compact: "event" first, then every field in declared order (absent numbers as null); an
// output's "skipped" only when lines were left out.
std::string event_to_json(const Event& event);

// One line of a script's output: an event, an Output event for a plain line (also an
// "installing" or "output" object the script wrote itself), or none for a blank line. Lines
// from standard error are never parsed.
std::optional<Event> classify_script_line(std::string_view line, bool from_stdout);

// Counts a metric event that has a finite value; other events leave the table as it is.
void update_metric_summary(MetricTable& table, const Event& event);

// {"name": {"last", "best", "count"}, ...}
Json metric_table_json(const MetricTable& table);

}  // namespace zorq::training
