#pragma once
// The run's log: "zorq.log" in the logs folder, emptied at every start, filtered by the
// directives of ZORQ_LOG, and bounded in size while running.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorq::app {

// The directives in the logging library's form ("info", "off,zorq_media=debug"), or none when
// the text is not a valid filter. A directive is a level (trace, debug, info, warn, error,
// off), a target, or target=level; a filter without a bare level shows only its targets.
std::optional<std::string> parse_log_directives(std::string_view text);

// Opens (empties) the log file and sends every logger there with the filter of `directives`
// ("info" when missing or not valid). Without a file nothing is logged at all. Lines carry a
// UTC time, the level, the target, a colon and the message; no colours.
// `empty_first` false appends instead, for a log that could not be kept aside.
// A line that would take the file past `max_bytes` first moves it to "{stem}.1{ext}" (replacing
// the one there) and starts it again, so the two files never hold much more than twice that.
constexpr size_t LOG_FILE_LIMIT = size_t{10} << 20;
void start_logging(const std::filesystem::path& log_file, const char* directives, bool empty_first = true,
                   size_t max_bytes = LOG_FILE_LIMIT);

}  // namespace zorq::app
