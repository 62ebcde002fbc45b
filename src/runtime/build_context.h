#pragma once
// What a kind's factory and hooks get: the node as the document holds it, its parameters,
// the run's options with the folders relative paths are looked up in, and, on a running
// graph, the run's event sink so slow build steps can say what they are doing.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/descriptor.h"
#include "core/graph.h"
#include "runtime/params.h"
#include "runtime/types.h"

namespace zorq::runtime {

class BuildContext {
 public:
  // Refers to the instance, spec and options (which must outlive it); a fresh NodeParams,
  // no sink and no detection services.
  static BuildContext make(const NodeInstance& instance, const NodeSpec& spec, const RunOptions& options);

  const NodeInstance& instance() const noexcept { return *instance_; }
  const std::string& node_id() const noexcept { return instance_->id; }
  const ParamView& view() const noexcept { return view_; }
  const RunOptions& options() const noexcept { return *options_; }

  NodeParams params;
  EventSink sink;  // empty outside a node thread
  std::shared_ptr<DetectionServices> detection_services;

  // A log line (always at info, target zorq_runtime::node) and, with a sink, a log event at
  // `level`. Secrets are taken out of the text first.
  void log(LogLevel level, std::string_view text) const;

  // Runs a slow build step. The editor sees "{text}…" at once and, while it lasts, the same
  // line with the whole seconds so far every 5 s.
  template <class Work>
  decltype(auto) busy(std::string_view text, Work&& work) const {
    BusyTicker ticker(*this, text);
    return std::forward<Work>(work)();
  }

  // A text parameter resolved as a path.
  std::filesystem::path path_param(std::string_view key) const;
  // An absolute text as it is; a relative one in the project folder or the first search
  // folder where it exists, else where it would be in the project folder.
  std::filesystem::path resolve_path(std::string_view text) const;

 private:
  BuildContext(const NodeInstance& instance, const NodeSpec& spec, const RunOptions& options);

  class BusyTicker {
   public:
    BusyTicker(const BuildContext& ctx, std::string_view text);
    ~BusyTicker();
    BusyTicker(const BusyTicker&) = delete;
    BusyTicker& operator=(const BusyTicker&) = delete;

   private:
    std::shared_ptr<Wakeup> done_;
    std::thread thread_;
  };

  const NodeInstance* instance_;
  ParamView view_;
  const RunOptions* options_;
};

}  // namespace zorq::runtime
