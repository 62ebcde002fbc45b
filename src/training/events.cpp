/*
 * Turns lines printed by a training script into Event values, turns those values back into
 * one-line JSON, and folds metric events into a per-name summary. A raw line enters at
 * classify_script_line, which trims it and tries parse_event, the non-throwing wrapper of
 * decode_event; text that does not decode becomes plain output. The runner then passes the event
 * to update_metric_summary and on to its sink. Nothing here holds state: the metric table belongs
 * to the caller, who must serialise access to it.
 */
#include "training/events.h"

#include <cmath>

#include "core/overloaded.h"
#include "core/text.h"
#include "training/training_curves.h"

namespace zorq::training {
namespace {

std::string str(std::string_view text) { return dump_json(Json(std::string(text))); }

std::string opt_number(const std::optional<double>& v) { return v ? format_json_float(*v) : "null"; }

}  // namespace

// Works in two passes: the tag is found first, then the members are read with the fields that tag
// allows, so "event" may stand anywhere in the object.
Event decode_event(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  const JsonNode& root = doc.root();
  const JsonNode& tag_node = internal_tag(doc, root, "event", "internally tagged enum Event");
  const std::string& tag = tag_node.string;

  RecordReader rec(doc, root, "internally tagged enum Event");
  // The returned reader keeps a reference to `out`, which must outlive the read_with call it is
  // passed to.
  auto text_field = [&](std::string& out, const char* key) {
    return [&out, key, &doc](const JsonMember& m) {
      if (m.key != key) return false;
      out = doc.string(m.value);
      return true;
    };
  };
  // The tag member is accepted here because the record reader meets it again among the fields; a
  // false result means the key belongs to no field of this event.
  auto read_with = [&](const std::function<bool(const JsonMember&)>& fields) {
    rec.read([&](const JsonMember& m) { return m.key == "event" || fields(m); });
  };

  if (tag == "installing" || tag == "status" || tag == "error") {
    std::string message;
    read_with(text_field(message, "message"));
    rec.require("message");
    if (tag == "installing") return Event{Event::Installing{std::move(message)}};
    if (tag == "status") return Event{Event::Status{std::move(message)}};
    return Event{Event::Error{std::move(message)}};
  }
  // The skipped count is not taken from the text, so a decoded output has 0 there.
  if (tag == "output") {
    std::string line;
    read_with(text_field(line, "line"));
    rec.require("line");
    return Event{Event::Output{std::move(line)}};
  }
  // The label may be absent and is then empty; both numbers must be present.
  if (tag == "progress") {
    Event::Progress p;
    read_with([&](const JsonMember& m) {
      if (m.key == "done") p.done = doc.f64(m.value);
      else if (m.key == "total") p.total = doc.f64(m.value);
      else if (m.key == "label") p.label = doc.string(m.value);
      else return false;
      return true;
    });
    rec.require("done");
    rec.require("total");
    return Event{std::move(p)};
  }
  if (tag == "metric") {
    Event::Metric metric;
    read_with([&](const JsonMember& m) {
      if (m.key == "name") metric.name = doc.string(m.value);
      else if (m.key == "value") metric.value = doc.opt_f64(m.value);
      else if (m.key == "step") metric.step = doc.opt_f64(m.value);
      else return false;
      return true;
    });
    rec.require("name");
    return Event{std::move(metric)};
  }
  if (tag == "stopping") {
    read_with([](const JsonMember&) { return false; });
    return Event{Event::Stopping{}};
  }
  // Neither field is required: {"event":"done"} alone gives a null summary and stopped = false.
  if (tag == "done") {
    Event::Done done;
    read_with([&](const JsonMember& m) {
      if (m.key == "summary") done.summary = JsonText::to_json(m.value);
      else if (m.key == "stopped") done.stopped = doc.boolean(m.value);
      else return false;
      return true;
    });
    return Event{std::move(done)};
  }
  doc.unknown_variant(tag_node,
                      {"installing", "output", "status", "progress", "metric", "stopping", "done", "error"});
}

// Only a read error becomes none; other exceptions, such as running out of memory, pass through.
std::optional<Event> parse_event(std::string_view text) {
  try {
    return decode_event(text);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

// The text is joined by hand to fix the order of the fields; strings still go through str() for
// quoting and escaping.
std::string event_to_json(const Event& event) {
  return std::visit(
      Overloaded{
          [](const Event::Installing& e) { return "{\"event\":\"installing\",\"message\":" + str(e.message) + "}"; },
          [](const Event::Output& e) {
            std::string text = "{\"event\":\"output\",\"line\":" + str(e.line);
            // With 3 lines left out this gives {"event":"output","line":"x","skipped":3}; with 0
            // the key is absent.
            if (e.skipped) text += ",\"skipped\":" + std::to_string(e.skipped);
            return text + "}";
          },
          [](const Event::Status& e) { return "{\"event\":\"status\",\"message\":" + str(e.message) + "}"; },
          [](const Event::Progress& e) {
            return "{\"event\":\"progress\",\"done\":" + format_json_float(e.done) +
                   ",\"total\":" + format_json_float(e.total) + ",\"label\":" + str(e.label) + "}";
          },
          [](const Event::Metric& e) {
            return "{\"event\":\"metric\",\"name\":" + str(e.name) + ",\"value\":" + opt_number(e.value) +
                   ",\"step\":" + opt_number(e.step) + "}";
          },
          [](const Event::Stopping&) { return std::string("{\"event\":\"stopping\"}"); },
          [](const Event::Done& e) {
            return "{\"event\":\"done\",\"summary\":" + dump_json(e.summary) +
                   ",\"stopped\":" + (e.stopped ? "true" : "false") + "}";
          },
          [](const Event::Error& e) { return "{\"event\":\"error\",\"message\":" + str(e.message) + "}"; },
      },
      event.value);
}

std::optional<Event> classify_script_line(std::string_view line, bool from_stdout) {
  const std::string_view trimmed = trim_unicode(line);
  if (from_stdout) {
    if (auto event = parse_event(trimmed)) {
      // Those two kinds come from the runner itself, so a script's own copy falls through and is
      // shown as the raw text it printed.
      if (!event->as<Event::Installing>() && !event->as<Event::Output>()) return event;
    }
  }
  if (trimmed.empty()) return std::nullopt;
  // The untrimmed line is kept, so indentation survives in the log view.
  return Event{Event::Output{std::string(line)}};
}

void update_metric_summary(MetricTable& table, const Event& event) {
  const auto* metric = event.as<Event::Metric>();
  // A NaN stored first would stay as the best value for good, since every comparison with it is
  // false.
  if (!metric || !metric->value || !std::isfinite(*metric->value)) return;
  const double v = *metric->value;
  // The first value is last and best at once. For a lower-is-better metric, 0.5, 0.3, 0.4 ends as
  // last 0.4, best 0.3, count 3.
  auto [it, fresh] = table.try_emplace(metric->name, MetricSummary{v, v, 1});
  if (fresh) return;
  MetricSummary& s = it->second;
  s.last = v;
  s.best = lower_is_better_metric(metric->name) ? std::min(s.best, v) : std::max(s.best, v);
  ++s.count;
}

Json metric_table_json(const MetricTable& table) {
  Json out = Json::object();
  for (const auto& [name, s] : table) out[name] = Json{{"last", json_f64(s.last)}, {"best", json_f64(s.best)}, {"count", s.count}};
  return out;
}

}  // namespace zorq::training
