/*
 * Builds and serializes node events and answers two questions about any packet: which source it
 * came from and which sequence number it has. make reads the clock and leaves the rest to make_at,
 * which takes the time as an argument and so gives repeatable results. The packet functions visit
 * the variant and treat a null shared pointer as having no answer.
 */
#include "core/packet.h"

namespace zorq {

uint64_t NodeEvent::unix_millis(std::chrono::system_clock::time_point t) noexcept {
  const auto since = t.time_since_epoch();
  // A time before 1970 gives 0; cast to unsigned, a negative count would become a huge number.
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

NodeEvent NodeEvent::make_at(std::chrono::system_clock::time_point now, std::string node, std::string kind,
                             SharedText source, uint64_t frame, Json data) {
  NodeEvent e;
  e.node = std::move(node);
  e.kind = std::move(kind);
  e.data = std::move(data);
  // Events made here get an empty text in place of a null source; to_json still checks for null,
  // since the field can be set in other ways.
  e.source = source ? std::move(source) : share_text("");
  e.timestamp_ms = unix_millis(now);
  e.frame = frame;
  return e;
}

NodeEvent NodeEvent::make(std::string node, std::string kind, SharedText source, uint64_t frame, Json data) {
  return make_at(std::chrono::system_clock::now(), std::move(node), std::move(kind), std::move(source), frame,
                 std::move(data));
}

Json NodeEvent::to_json() const {
  Json j = Json::object();
  j["node"] = node;
  j["kind"] = kind;
  j["timestamp_ms"] = timestamp_ms;
  j["source"] = source ? *source : std::string();
  j["frame"] = frame;
  j["data"] = data;
  return j;
}

SharedText packet_source(const Packet& packet) {
  struct Visit {
    SharedText operator()(const Frame& f) const { return f.source; }
    SharedText operator()(const SharedDetections& d) const { return d ? d->source : nullptr; }
    SharedText operator()(const SharedEvent& e) const { return e ? e->source : nullptr; }
    // Models carry neither a source nor a sequence number here, so callers have to expect null,
    // and nullopt from packet_seq.
    SharedText operator()(const SharedModel&) const { return nullptr; }
    SharedText operator()(const Progress& p) const { return p.source; }
  };
  return std::visit(Visit{}, packet);
}

std::optional<uint64_t> packet_seq(const Packet& packet) {
  struct Visit {
    std::optional<uint64_t> operator()(const Frame& f) const { return f.seq; }
    std::optional<uint64_t> operator()(const SharedDetections& d) const {
      return d ? std::optional<uint64_t>(d->seq) : std::nullopt;
    }
    std::optional<uint64_t> operator()(const SharedEvent& e) const {
      // An event's number is its `frame` field, which takes the place of seq.
      return e ? std::optional<uint64_t>(e->frame) : std::nullopt;
    }
    std::optional<uint64_t> operator()(const SharedModel&) const { return std::nullopt; }
    std::optional<uint64_t> operator()(const Progress& p) const { return p.seq; }
  };
  return std::visit(Visit{}, packet);
}

}  // namespace zorq
