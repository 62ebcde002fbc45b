/*
 * Hands out one spdlog logger per name, sharing the default logger's sinks, and passes level
 * directives on to spdlog.
 */
#include "core/log.h"

#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

namespace zorq {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex m;
  // Without the lock two threads could both miss a new target and register it twice, which spdlog
  // refuses.
  std::lock_guard lock(m);
  if (auto l = spdlog::get(target)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  spdlog::initialize_logger(l);
  return l;
}

void set_log_filter(const std::string& directives) {
  spdlog::cfg::helpers::load_levels(directives);
}

}  // namespace zorq
