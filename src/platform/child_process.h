#pragma once
// Console children of long jobs (the training environment's installer, training scripts): started
// by argument vector with an absolute program path, standard input on /dev/null, in a process
// group of their own, under a guard that ends every descendant with the child, and held by this
// program whatever they do to the guard; their output comes back line by line on the calling
// thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorq::platform {

struct ChildCommand {
  // An absolute path, or a bare name looked up on PATH before the child starts.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set in the child on top of this program's environment (a later entry wins).
  std::vector<std::pair<std::string, std::string>> set_env;
  // Left out of the child's environment (applied before set_env).
  std::vector<std::string> remove_env;
  std::optional<std::filesystem::path> cwd;
};

// The program a ChildCommand would start: a path when it names a file, a bare name by the
// first executable file of that name on PATH; none when there is no such file.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

// One output line without its line ending; true for standard output.
using ConsoleLineSink = std::function<void(std::string_view line, bool from_stdout)>;

struct ConsoleRunOptions {
  // With a stop file: how long a child may take to honour "stop" before it and all its
  // descendants are killed. Without one they are killed at once.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(60)};
};

struct ConsoleResult {
  std::optional<int> exit_code;  // none when the child ended by a signal
  bool stop_forced = false;      // the child ignored the stop file and was killed
};

// One read of a pipe: large enough that a chatty child is drained in few system calls.
inline constexpr size_t CONSOLE_READ_BUFFER = 64 * 1024;

// Runs the child to its end. Lines of both streams reach `on_line` on the calling thread in
// arrival order; bytes that are not UTF-8 are passed on lossily and the pipe keeps draining.
// The first time `cancel` reads true: with a stop file, "stop" is written into it once (errors
// ignored) and the child is killed after the grace period (or the program's end, see
// limit_console_stop_grace); without one, it is killed at once. The calling thread wakes at
// least every 200 ms. The child runs under "zorq-child-guard" beside this program, a child
// subreaper that kills every descendant once the child has ended or this program has died, and
// the run's end is the guard's, which ends the way the child did. This program holds the run's
// processes too (descendants.h): a guard that is stopped or gone ends the run at once, a kill
// ends every process of the run with SIGKILL, whatever session it left for, and what the
// guard could not end is ended when the run ends; orphans that come back here are reaped.
// Pipes still open 2 s after the guard's end are given up, so the run always ends. Readers stop
// reading while 4 MiB of lines wait for `on_line`, so a flooding child waits on its pipe.
// Throws Error with the system's text when the child cannot be started or waited for, and when
// the guard is missing.
ConsoleResult run_console_process(const ChildCommand& command, const std::atomic<bool>& cancel,
                                  const std::optional<std::filesystem::path>& stop_file,
                                  const ConsoleLineSink& on_line, const ConsoleRunOptions& options = {});

// Ends every console child still running with all its descendants (the program is ending).
// Also run at normal exit.
void kill_console_children() noexcept;

// The program is ending: from now on no console child gets more than `grace` from this call to
// honour its stop file before it is ended with its descendants.
void limit_console_stop_grace(std::chrono::milliseconds grace) noexcept;

}  // namespace zorq::platform
