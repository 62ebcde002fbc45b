#pragma once
// The session marker "session.json": present while a run goes on, so a start that finds one
// knows the previous run did not end cleanly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorq::app {

struct Session {
  std::string session;  // the run's start as Unix milliseconds, in decimal
  uint32_t pid = 0;
};

// The current time as a session id ("0" before 1970).
std::string new_session_id();

// {"session":"…","pid":…} without blanks or a final line feed.
std::string session_json(const Session& s);
// A leading byte-order mark is skipped; both keys required, others ignored; a repeated key or
// anything after the object makes it invalid (none).
std::optional<Session> parse_session(std::string_view text);

}  // namespace zorq::app
