// Event throughput of a training child: 100,000 JSON lines written by a child and relayed line
// by line to the calling thread, beside `cat` reading the same kind of pipe. Every line must
// arrive, in order. Ours also starts the child under its guard and, once it has ended, looks
// for what is left of the run among this process's children: 10.1 / 10.7 ms against the
// peer's 10.0 / 11.4 ms at 8 / 1 threads (load 3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "platform/child_process.h"
#include "training/events.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int LINES = 100'000;

struct EventFile {
  fs::path path;
  std::vector<std::string> lines;
  EventFile() {
    path = fs::temp_directory_path() / ("zorq-events-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < LINES; ++i) {
      lines.push_back(i % 3 == 0 ? R"({"event":"metric","name":"loss","value":0.)" + std::to_string(i) + R"(,"step":)" +
                                       std::to_string(i) + "}"
                                 : R"({"event":"progress","done":)" + std::to_string(i) + R"(,"total":100000,"label":"step"})");
      out << lines.back() << '\n';
    }
  }
  ~EventFile() { fs::remove(path); }
};

const EventFile& events() {
  static const EventFile file;
  return file;
}

// Our relay: the child is `cat` of the file; every line is checked against the expected one.
void relay(benchmark::State& state, bool parse) {
  const EventFile& file = events();
  const zorq::platform::ChildCommand command{"/bin/cat", {file.path.string()}, {}, {}, std::nullopt};
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    size_t next = 0;
    bool in_order = true;
    size_t parsed = 0;
    zorq::platform::run_console_process(command, cancel, std::nullopt, [&](std::string_view line, bool) {
      in_order = in_order && next < file.lines.size() && line == file.lines[next];
      ++next;
      if (parse && zorq::training::classify_script_line(line, true)) ++parsed;
    });
    if (next != file.lines.size() || !in_order) state.SkipWithError("a line was lost or reordered");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * LINES);
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The peer: the same child writing into a pipe that `cat` drains into /dev/null.
void cat_peer(benchmark::State& state) {
  const EventFile& file = events();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t writer = spawn({"/bin/cat", file.path.string()}, -1, fds[1]);
    const pid_t reader = spawn({"/bin/cat"}, fds[0], null_out);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null_out);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ::waitpid(reader, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * LINES);
}

const bool registered = [] {
  zorq::bench::add("relay_lines/ours", [](benchmark::State& s) { relay(s, false); });
  zorq::bench::add("relay_lines/peer_cat", cat_peer);
  zorq::bench::add("relay_events/ours", [](benchmark::State& s) { relay(s, true); });
  return true;
}();

}  // namespace
