/*
 * Turns a comma-separated filter text into one normalised string and points spdlog's loggers at a
 * single size-bounded file. start_logging settles the filter first, then opens the sink, and only
 * then installs the logger, pattern and flush level, with the filter applied last. If the sink
 * cannot be built, a null sink and the filter "off" take its place, so the program goes on without
 * a log.
 */
#include "app/logging.h"

#include <algorithm>
#include <fstream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

namespace zorq::app {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

bool is_level(std::string_view s) {
  const std::string l = lower(s);
  return l == "trace" || l == "debug" || l == "info" || l == "warn" || l == "error" || l == "off";
}

bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_log_directives(std::string_view text) {
  std::string global;
  std::string targets;
  size_t start = 0;
  // The "<=" lets an empty text or the part after a final comma through once as a blank directive,
  // which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view d = text.substr(start, end - start);
    start = end + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tested first because a word such as "info" would also pass is_target. With
      // several bare levels the last one wins.
      if (is_level(d)) {
        global = lower(d);
      } else if (is_target(d)) {
        targets += "," + std::string(d) + "=trace";
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = d.substr(0, eq), level = d.substr(eq + 1);
    // One bad directive refuses the whole text. In "a=b=debug" the level part is "b=debug", which
    // is no level.
    if (!is_target(target) || !is_level(level)) return std::nullopt;
    targets += "," + std::string(target) + "=" + lower(level);
  }
  if (global.empty() && targets.empty()) return std::nullopt;
  // Each entry in `targets` brings its own leading comma: "warn,zorq_media=DEBUG" gives
  // "warn,zorq_media=debug", and "zorq_media" alone gives "off,zorq_media=trace".
  return (global.empty() ? std::string("off") : global) + targets;
}

void start_logging(const std::filesystem::path& log_file, const char* directives, bool empty_first,
                   size_t max_bytes) {
  std::string filter = "info";
  if (directives) {
    if (auto parsed = parse_log_directives(directives)) filter = *parsed;
  }
  spdlog::sink_ptr sink;
  try {
    // The temporary stream empties the file and closes at once, because the sink itself opens it
    // for appending.
    if (empty_first) std::ofstream(log_file, std::ios::trunc);
    // A block that warns for every frame runs for months: the file is bounded while running.
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), std::max<size_t>(max_bytes, 1),
                                                                  1);
  } catch (const std::exception&) {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    filter = "off";
  }
  auto main_logger = std::make_shared<spdlog::logger>("zorq", sink);
  spdlog::set_default_logger(main_logger);
  // Loggers created before this call hold sink lists of their own, so replacing the default logger
  // would not redirect them.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  // Registered loggers take the registry's formatter, so it is set there.
  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc));
  // Every line reaches the disk at once: the crash handler reads the file's tail.
  spdlog::flush_on(spdlog::level::trace);
  set_log_filter(filter);
}

}  // namespace zorq::app
