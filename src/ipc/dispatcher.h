#pragma once
// The command table and the dispatcher: every invocation of the editor is matched by name,
// its arguments are read, and its body runs on the quick executor or on the task pool; the
// outcome comes back as one reply.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ipc/args.h"

namespace zorq::ipc {

class AppState;
class EventSink;

// The refusal of the graph commands: {"message", "node"} so the editor can select the block.
struct UiError {
  std::string message;
  std::optional<std::string> node;
  Json to_json() const;  // "node" always present, null when none
};

// Thrown by a body to refuse with a UiError instead of a text.
class UiRejection : public std::exception {
 public:
  explicit UiRejection(UiError error) : error_(std::move(error)) {}
  const UiError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  UiError error_;
};

// A reply that cannot be written as JSON (a path that is not UTF-8): "JSON error: {}".
class ReplyJsonError : public std::exception {
 public:
  explicit ReplyJsonError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A path as a JSON text; throws ReplyJsonError "path contains invalid UTF-8 characters".
Json path_json(const std::filesystem::path& path);

// What a body works with besides its arguments.
struct CommandContext {
  AppState& state;
  EventSink& events;
};

using CommandBody = std::function<Json(const Args& args, CommandContext& ctx)>;

enum class RunsOn { Handler, Task };

struct Command {
  std::string name;
  RunsOn runs = RunsOn::Handler;
  CommandBody body;
};

class CommandTable {
 public:
  // A name given twice is a Bug.
  void add(std::string name, RunsOn runs, CommandBody body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

struct Reply {
  bool ok = false;
  std::string json;  // compact JSON of the result, or of the rejection (a text, or a UiError object)
  Json value() const { return Json::parse(json); }
};

// Runs the body on the calling thread and encodes its outcome: results as they are, errors as
// their whole text, UiRejection as its object, argument errors as
// "invalid args `{}` for command `{}`: {}".
Reply run_command(const Command& command, const Json& args, CommandContext& ctx);

// A rejection with a text (written with invalid UTF-8 replaced).
Reply rejection(std::string_view text);
// "Command {} not found".
Reply command_not_found(std::string_view name);

using ReplyFn = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, CommandContext ctx, size_t task_threads = 64);
  // Waits for running commands; queued ones are dropped unanswered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when the name is not in the table (nothing is run or answered). Otherwise `reply`
  // is called exactly once, later, on the thread that ran the command.
  bool invoke(std::string_view name, Json args, ReplyFn reply);
  // As above, except that a quick command with no other one running or waiting comes back in
  // `run_here`, for the caller to run on its own thread once it has acknowledged the
  // invocation: one thread hop less. It keeps its place: quick commands invoked meanwhile wait
  // for it. The caller must run it.
  bool invoke(std::string_view name, Json args, ReplyFn reply, std::function<void()>& run_here);
  void shutdown();

 private:
  bool invoke(std::string_view name, Json args, ReplyFn reply, std::function<void()>* run_here);

  struct Executors;
  const CommandTable& table_;
  CommandContext ctx_;
  std::unique_ptr<Executors> executors_;
};

}  // namespace zorq::ipc
