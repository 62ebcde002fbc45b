/*
 * Runs an outside program under a time limit, collects what it prints, and turns the first line of
 * that text into a GPU name and an architecture tag. The probe chains the two steps: output that
 * could not be obtained never reaches the parser, and either step reports failure as an empty
 * optional rather than by throwing an error of its own.
 */
#include "platform/gpu_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zorq::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> run_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Input and error output go to /dev/null, so the tool can neither read from the caller's
  // terminal nor print on it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The write end must be closed here before reading: while this process holds a copy, read never
  // reports end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // A hung tool must not hold the caller: read until end of output or the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and ends the loop too. A negative count must not
    // reach poll, which would then wait without limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    // Output beyond 1 MiB takes the same way out as a time-out: the tool is killed and its text
    // dropped.
    if (text.size() > (1u << 20)) {
      timed_out = true;
      break;
    }
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<GpuInfo> parse_gpu_line(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  GpuInfo g;
  g.name = std::string(trim(line.substr(0, comma)));
  // With "8.6" after the comma, '8' and '6' are appended and the dot is skipped, giving "sm86".
  g.arch = "sm";
  // A capability that is not digits and dots is not one the pack can match; treat as no GPU.
  for (char c : trim(line.substr(comma + 1))) {
    if (c >= '0' && c <= '9') {
      g.arch += c;
    } else if (c != '.') {
      return std::nullopt;
    }
  }
  // A length of 2 means that no digit followed "sm".
  if (g.arch.size() == 2 || g.name.empty()) return std::nullopt;
  return g;
}

std::optional<GpuInfo> nvidia_gpu_probe(std::chrono::milliseconds limit) {
  const auto out = run_for_output({"nvidia-smi", "--query-gpu=name,compute_cap", "--format=csv,noheader"}, limit);
  return out ? parse_gpu_line(*out) : std::nullopt;
}

}  // namespace zorq::platform
