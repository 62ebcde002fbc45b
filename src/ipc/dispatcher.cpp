/*
 * Matches a command name to its body, runs the body on one of two pools and turns whatever comes
 * out into one reply. invoke looks the name up and posts a job; the job calls run_command, which
 * reads the arguments, encodes the result and maps each kind of exception to its rejection. The
 * table is held by reference and jobs keep pointers into it, so it must outlive the dispatcher.
 */
#include "ipc/dispatcher.h"

#include <fmt/format.h>

#include "core/error.h"
#include "ipc/task_pool.h"
#include "runtime/ui_error.h"

namespace zorq::ipc {

Json UiError::to_json() const {
  Json j = Json::object();
  j["message"] = message;
  j["node"] = node ? Json(*node) : Json(nullptr);
  return j;
}

Json path_json(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!valid_utf8(s)) throw ReplyJsonError("path contains invalid UTF-8 characters");
  return Json(s);
}

void CommandTable::add(std::string name, RunsOn runs, CommandBody body) {
  if (commands_.count(name)) throw Bug("command `" + name + "` is registered twice");
  // The name is copied here because the next line moves it into the key.
  Command c{name, runs, std::move(body)};
  commands_.emplace(std::move(name), std::move(c));
}

// The pointer stays valid when more commands are added, since map nodes do not move; queued jobs
// rely on that.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

Reply run_command(const Command& command, const Json& args, CommandContext& ctx) {
  // Nothing may escape to the pool's thread, or the invocation would stay unanswered. The specific
  // handlers must come before std::exception, which would otherwise catch UiRejection and lose its
  // node.
  try {
    Args reader(command.name, args);
    const Json result = command.body(reader, ctx);
    // Written as every other record is (shortest float digits); a reply that cannot be
    // written as it is becomes the rejection.
    std::optional<std::string> text = dump_json_exact(result);
    if (!text) throw ReplyJsonError("path contains invalid UTF-8 characters");
    return Reply{true, std::move(*text)};
  } catch (const ArgError& e) {
    return rejection(fmt::format("invalid args `{}` for command `{}`: {}", e.key(), command.name, e.reason()));
  } catch (const UiRejection& e) {
    return Reply{false, dump_json(e.error().to_json())};
  } catch (const runtime::UiError& e) {
    return Reply{false, dump_json(UiError{e.message(), e.node()}.to_json())};
  } catch (const ReplyJsonError& e) {
    return rejection(fmt::format("JSON error: {}", e.what()));
  } catch (const std::exception& e) {
    return rejection(error_text(e));
  } catch (...) {
    return rejection("unknown error");
  }
}

Reply rejection(std::string_view text) { return Reply{false, dump_json(Json(std::string(text)))}; }

Reply command_not_found(std::string_view name) { return rejection(fmt::format("Command {} not found", name)); }

struct Dispatcher::Executors {
  // One thread, so posted Handler commands do not overlap; a slow one holds up those behind it.
  TaskPool quick;
  TaskPool tasks;
  Executors(size_t task_threads) : quick(1, "zorq-quick"), tasks(task_threads, "zorq-task") {}
};

Dispatcher::Dispatcher(const CommandTable& table, CommandContext ctx, size_t task_threads)
    : table_(table), ctx_(ctx), executors_(std::make_unique<Executors>(task_threads)) {}

Dispatcher::~Dispatcher() { shutdown(); }

// May run twice, once by a direct call and again from the destructor, so the pools' shutdown has
// to bear repetition.
void Dispatcher::shutdown() {
  if (!executors_) return;
  executors_->quick.shutdown();
  executors_->tasks.shutdown();
}

bool Dispatcher::invoke(std::string_view name, Json args, ReplyFn reply) {
  return invoke(name, std::move(args), std::move(reply), nullptr);
}

bool Dispatcher::invoke(std::string_view name, Json args, ReplyFn reply, std::function<void()>& run_here) {
  return invoke(name, std::move(args), std::move(reply), &run_here);
}

bool Dispatcher::invoke(std::string_view name, Json args, ReplyFn reply, std::function<void()>* run_here) {
  const Command* command = table_.find(name);
  if (!command) return false;
  // Owns the arguments and the reply function, but holds the dispatcher and the command by plain
  // pointer.
  auto job = [this, command, args = std::move(args), reply = std::move(reply)]() {
    reply(run_command(*command, args, ctx_));
  };
  // A Task command leaves run_here untouched, so the caller should pass an empty function and test
  // it afterwards.
  if (command->runs == RunsOn::Task) {
    executors_->tasks.post(std::move(job));
  } else if (run_here) {
    *run_here = executors_->quick.post_or_take(std::move(job));
  } else {
    executors_->quick.post(std::move(job));
  }
  return true;
}

}  // namespace zorq::ipc
