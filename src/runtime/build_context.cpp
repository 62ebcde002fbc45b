/*
 * Gives a node's build code its parameters, logging, progress messages and path lookup. Log text
 * passes through redaction before it goes to the log file and, when a sink is set, to the editor.
 * A slow step is announced once through the log, then repeated by a helper thread that lives as
 * long as the ticker object.
 */
#include "runtime/build_context.h"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"

namespace zorq::runtime {

BuildContext::BuildContext(const NodeInstance& instance, const NodeSpec& spec, const RunOptions& options)
    : params(NodeParams::make(spec, instance.params)),
      instance_(&instance),
      view_(spec, instance.params),
      options_(&options) {}

BuildContext BuildContext::make(const NodeInstance& instance, const NodeSpec& spec, const RunOptions& options) {
  return BuildContext(instance, spec, options);
}

void BuildContext::log(LogLevel level, std::string_view text) const {
  std::string clean = redact_secrets(text);
  logger("zorq_runtime::node")->info("{} node={}", clean, node_id());
  if (sink) emit(sink, RuntimeEvent{RuntimeEvent::Log{node_id(), std::move(clean), level}});
}

BuildContext::BusyTicker::BusyTicker(const BuildContext& ctx, std::string_view text) {
  ctx.log(LogLevel::Info, fmt::format("{}\u2026", text));
  // Without a sink no thread starts, and the destructor finds nothing to join.
  if (!ctx.sink) return;
  done_ = std::make_shared<Wakeup>();
  auto clock = ctx.options().clock ? ctx.options().clock : system_clock();
  try {
    // The thread holds its own copies and a share of the wake-up. The text is redacted here
    // because the repeats bypass log().
    thread_ = std::thread([done = done_, clock, sink = ctx.sink, node = ctx.node_id(),
                           line = redact_secrets(text), start = clock->now()] {
      // The repeats go to the editor only, not to the log file.
      try {
        // A false result means that 5 s passed without a notice, so another line is due; a notice
        // ends the loop.
        while (!clock->wait_until(clock->now() + std::chrono::seconds(5), done.get())) {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count();
          emit(sink, RuntimeEvent{RuntimeEvent::Log{node, fmt::format("{}\u2026 {} s", line, secs), LogLevel::Info}});
        }
      } catch (...) {
        // the ticker only reports; the build step goes on without it
      }
    });
  } catch (const std::system_error&) {
    throw Bug("failed to spawn thread");
  }
}

BuildContext::BusyTicker::~BusyTicker() {
  if (!thread_.joinable()) return;
  // The notice cuts the 5 s wait short and is kept if the thread is not waiting yet. Joining
  // ensures that no progress line follows the end of the step.
  done_->notify();
  thread_.join();
}

std::filesystem::path BuildContext::path_param(std::string_view key) const { return resolve_path(view_.text(key)); }

std::filesystem::path BuildContext::resolve_path(std::string_view text) const {
  const RunOptions& o = *options_;
  const std::filesystem::path in_project = normalize_join(o.project, text);
  if (std::filesystem::path(std::string(text)).is_absolute()) return in_project;
  std::error_code ec;
  // With an error code, a folder that cannot be examined counts as not having the file instead of
  // throwing.
  if (std::filesystem::exists(in_project, ec)) return in_project;
  for (const auto& root : o.roots) {
    std::filesystem::path candidate = normalize_join(root, text);
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return in_project;
}

}  // namespace zorq::runtime
