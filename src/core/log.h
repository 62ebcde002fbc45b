#pragma once
// Structured logging: one spdlog logger per target, named after the module.
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zorq {

// The logger of a target such as "zorq_runtime::node"; created on first use with the
// process's sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Applies filter directives such as "info" or "warn,zorq_media=debug" to every logger,
// present and future.
void set_log_filter(const std::string& directives);

}  // namespace zorq
