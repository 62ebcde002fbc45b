#pragma once
// An application state over a temporary data folder, a command table and an event sink that
// keeps what it is given, for driving commands as the editor does.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "support/test_util.h"

namespace zorq::ipc::test {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view name, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  // Waits (at most 20 s) until `done` holds for the events so far; returns them.
  template <class Pred>
  std::vector<Event> wait(Pred done) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_); });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class CommandFixture {
 public:
  explicit CommandFixture(runtime::NodeLibrary registry = {})
      : registry_(std::move(registry)), state(AppPaths{dir.path(), dir / "gpu-runtime", {}, {}, false}, registry_) {
    add_standard_commands(table);
  }
  Reply call(const std::string& name, const Json& args = Json::object()) {
    const Command* c = table.find(name);
    if (!c) return command_not_found(name);
    CommandContext ctx{state, events};
    return run_command(*c, args, ctx);
  }
  // The result of a call that must succeed.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    const Reply r = call(name, args);
    if (!r.ok) throw std::runtime_error(name + " was refused: " + r.json);
    return r.value();
  }
  // The rejection of a call that must fail.
  Json refused(const std::string& name, const Json& args = Json::object()) {
    const Reply r = call(name, args);
    if (r.ok) throw std::runtime_error(name + " succeeded: " + r.json);
    return r.value();
  }

  zorq::test::TempDir dir;

 private:
  runtime::NodeLibrary registry_;

 public:
  AppState state;
  RecordingSink events;
  CommandTable table;
};

}  // namespace zorq::ipc::test
