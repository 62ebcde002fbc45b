#pragma once
// Processes: starting programs by argument vector (never through a shell), showing a folder in
// the desktop's file manager, ending on a hang-up, and restarting this program.
#include <filesystem>
#include <string>
#include <vector>

namespace zorq::platform {

// Keeps the command line this process was started with, for restart_program.
void set_program_arguments(int argc, char** argv);
std::vector<std::string> program_arguments();

// Starts `argv[0]` (searched on PATH) with the given arguments, detached: the call does not
// wait and the child is never left as a zombie. Throws Error with the system's text when the
// program cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// Opens the folder in the desktop's file manager ("xdg-open" with the folder as its only
// argument). Throws Error "cannot open {folder}: {reason}".
void open_in_file_manager(const std::filesystem::path& folder);

// From now on SIGHUP (the terminal of a program without a window closed, the desktop session
// ended) asks this process to end as SIGTERM does, through whatever handles SIGTERM then.
void end_on_hangup();

// Replaces this process with a fresh run of its own executable with the same arguments and
// environment. Every descriptor is closed on the way (the server's port and the instance lock
// must be free for the new run) and the signal mask is cleared. Returns only on failure, by
// throwing Error.
[[noreturn]] void restart_program();

}  // namespace zorq::platform
