#pragma once
// Runs a write in a child process that is killed (SIGKILL) at a chosen step of a folder swap,
// as a power cut or kill -9 would stop it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "core/folder_swap.h"

namespace zorq::test {

enum class ChildEnd { Killed, Finished };

// Kills the child at swap step `step` (1 = the first). Finished: the write ended before it.
inline ChildEnd write_killed_at_step(int step, const std::function<void()>& write) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    static int left;
    left = step;
    set_swap_step_hook([](std::string_view) {
      if (--left == 0) ::raise(SIGKILL);
    });
    try {
      write();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Finished;
  throw std::runtime_error("the writing child failed on its own");
}

}  // namespace zorq::test
