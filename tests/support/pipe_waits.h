#pragma once
// Calls that might sit in opening a named pipe, run so that a test fails instead of hanging.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

namespace zorq::test {

template <class T>
struct Unblocked {
  T value;
  bool waited;  // still running at the deadline
};

// Runs `op` on a thread of its own. Should it still run once `deadline` has passed (say, stuck
// opening the named pipe `pipe` for reading, which waits for a writer), writers that come and
// go let it on until it ends, and `waited` tells.
template <class Op>
auto run_unblocking_pipe(Op op, const std::filesystem::path& pipe, std::chrono::seconds deadline) {
  auto running = std::async(std::launch::async, std::move(op));
  const bool waited = running.wait_for(deadline) != std::future_status::ready;
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return Unblocked<decltype(running.get())>{running.get(), waited};
}

}  // namespace zorq::test
