/*
 * Makes session ids from the clock and converts the session record to and from JSON. session_json
 * writes the same two keys that parse_session requires, so both must change together.
 */
#include "app/session.h"

#include <chrono>

#include "core/json.h"

namespace zorq::app {

std::string new_session_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ms > 0 ? ms : 0);
}

std::string session_json(const Session& s) {
  Json j = Json::object();
  j["session"] = s.session;
  j["pid"] = s.pid;
  return dump_json(j);
}

std::optional<Session> parse_session(std::string_view text) {
  try {
    JsonReadOptions options;
    options.skip_byte_order_marks = true;
    const JsonText doc = JsonText::parse(text, options);
    Session s;
    RecordReader reader(doc, doc.root(), "struct Session");
    reader.read([&](const JsonMember& m) {
      if (m.key == "session") {
        s.session = doc.string(m.value);
      } else if (m.key == "pid") {
        s.pid = doc.u32(m.value);
      } else {
        // Reports the key as not taken, so an additional key does not count as a session field.
        return false;
      }
      return true;
    });
    // Checked after the whole object is read, because the keys may come in either order.
    reader.require("session");
    reader.require("pid");
    return s;
  } catch (const std::exception&) {
    // Malformed text and missing keys end alike, so callers have one case to handle.
    return std::nullopt;
  }
}

}  // namespace zorq::app
