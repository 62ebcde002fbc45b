// Console children: lines of both streams, the stop file or a kill, process groups, scripts that
// signal their guard, orphans of detached programs, and bytes that are not UTF-8.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/escaping_script.h"
#include "support/test_util.h"

namespace zorq::platform {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string text;
  bool out;
  bool operator==(const Line&) const = default;
};

struct ChildRun {
  ConsoleResult result;
  std::vector<Line> lines;
};

ChildRun run_sh(const std::string& script, std::atomic<bool>* cancel = nullptr,
           std::optional<std::filesystem::path> stop_file = std::nullopt, ConsoleRunOptions options = {},
           std::function<void(const Line&)> each = {}) {
  std::atomic<bool> never{false};
  ChildRun run;
  ChildCommand command{"/bin/sh", {"-c", script}, {}, {}, std::nullopt};
  run.result = run_console_process(command, cancel ? *cancel : never, stop_file,
                                   [&](std::string_view text, bool out) {
                                     run.lines.push_back({std::string(text), out});
                                     if (each) each(run.lines.back());
                                   },
                                   options);
  return run;
}

TEST(ConsoleProcess, RelaysLinesOfBothStreams) {
  struct Case {
    const char* script;
    std::vector<Line> lines;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"printf 'a\\r\\nb'", {{"a", true}, {"b", true}}, 0},
      {"exit 3", {}, 3},
      {"printf 'x\\n\\ny\\n' >&2", {{"x", false}, {"", false}, {"y", false}}, 0},
      // One stray byte is passed on lossily and the pipe keeps draining.
      {"printf 'ok\\nbad \\377 byte\\nafter\\n'; exit 1", {{"ok", true}, {"bad \xEF\xBF\xBD byte", true}, {"after", true}}, 1},
      // Standard input is the null device: reading it ends at once.
      {"cat; echo read-done", {{"read-done", true}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ChildRun run = run_sh(c.script);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.result.exit_code, c.code);
    EXPECT_FALSE(run.result.stop_forced);
  }
}

TEST(ConsoleProcess, LongLinesAndManyLinesKeepTheirOrder) {
  const ChildRun run = run_sh("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done; head -c 20000 /dev/zero | tr '\\0' x; echo");
  ASSERT_EQ(run.lines.size(), 3001u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(run.lines[static_cast<size_t>(i)].text, "line" + std::to_string(i));
  EXPECT_EQ(run.lines.back().text, std::string(20000, 'x'));
}

// The lines of a stream as they are plainly defined: split at each line feed, a carriage return
// before it removed, an unended last line kept, each line made UTF-8 on its own.
std::vector<Line> reference_lines(const std::string& bytes) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    const bool open = nl == std::string::npos;
    size_t end = open ? bytes.size() : nl;
    if (!open && end > start && bytes[end - 1] == '\r') --end;
    lines.push_back({lossy_utf8(std::string_view(bytes).substr(start, end - start)), true});
    start = open ? bytes.size() : nl + 1;
  }
  return lines;
}

// Streams cut into reads at every kind of place: lines across reads, a line longer than two
// reads, a carriage return at the end of one read, many reads (buffers handed back and used
// again), bytes that are not UTF-8 and an unended last line.
TEST(ConsoleProcess, LinesAcrossReadsMatchAPlainSplit) {
  const size_t read = CONSOLE_READ_BUFFER;
  std::string many;
  for (int i = 0; many.size() < 3 * read * 20; ++i) {
    many += std::string(size_t(i * 37 % 301), char('a' + i % 26)) + (i % 5 == 0 ? "\r\n" : "\n");
    if (i % 97 == 0) many += "\n";
  }
  const std::string cases[] = {
      std::string(read - 1, 'a') + "\n" + std::string(10, 'b') + "\n",
      std::string(read, 'a') + "\nb\n",
      std::string(read - 1, 'a') + "\r\nnext\r\n",
      std::string(2 * read + 17, 'l') + "\nshort\n" + std::string(read + 3, 'm'),
      "x\n" + std::string(read - 3, 'y') + "\xC3\xA9\xFF\nz",
      many,
      many + "tail without a line feed",
  };
  test::TempDir dir;
  const auto file = dir.path() / "stream";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::write_file(file, cases[i]);
    const ChildRun run = run_sh("cat '" + file.string() + "'");
    const std::vector<Line> expected = reference_lines(cases[i]);
    ASSERT_EQ(run.lines.size(), expected.size());
    EXPECT_TRUE(run.lines == expected);
    EXPECT_EQ(run.result.exit_code, 0);
  }
}

TEST(ConsoleProcess, RunsInItsOwnProcessGroupAndFolder) {
  zorq::test::TempDir dir;
  ChildCommand command{"sh", {"-c", "echo $$ $(ps -o pgid= -p $$) $(pwd); echo $ZQ_A $ZQ_B"},
                       {{"ZQ_A", "set"}}, {"ZQ_B"}, dir.path()};
  setenv("ZQ_B", "secret", 1);
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
  const ConsoleResult result =
      run_console_process(command, cancel, std::nullopt, [&](std::string_view l, bool) { lines.emplace_back(l); });
  unsetenv("ZQ_B");
  ASSERT_EQ(lines.size(), 2u);
  std::istringstream first(lines[0]);
  std::string pid, pgid, cwd;
  first >> pid >> pgid >> cwd;
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(cwd, std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(lines[1], "set");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ConsoleProcess, AProgramThatCannotStartIsAnError) {
  std::atomic<bool> cancel{false};
  for (const char* program : {"/no/such/program", "no-such-program-zorq"}) {
    ChildCommand command{program, {}, {}, {}, std::nullopt};
    EXPECT_THROW(run_console_process(command, cancel, std::nullopt, [](std::string_view, bool) {}), Error);
  }
}

TEST(ConsoleProcess, StopWithoutAStopFileKillsTheGroup) {
  std::atomic<bool> cancel{false};
  // The grandchild holds the pipes too: only a kill of the whole group ends the run.
  const ChildRun run = run_sh("sleep 1000 & echo started; wait", &cancel, std::nullopt, {}, [&](const Line& l) {
    if (l.text == "started") cancel = true;
  });
  EXPECT_EQ(run.result.exit_code, std::nullopt);
}

TEST(ConsoleProcess, AStopFileIsWrittenOnceAndTheChildEndsByItself) {
  zorq::test::TempDir dir;
  const auto stop = dir / "stop";
  std::atomic<bool> cancel{false};
  const std::string script = "echo waiting; while [ ! -f '" + stop.string() +
                             "' ]; do sleep 0.02; done; echo saw $(cat '" + stop.string() + "'); exit 5";
  const ChildRun run = run_sh(script, &cancel, stop, {}, [&](const Line& l) {
    if (l.text == "waiting") cancel = true;
  });
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1].text, "saw stop");
  EXPECT_EQ(zorq::test::read_file(stop), "stop");
  EXPECT_EQ(run.result.exit_code, 5);
  EXPECT_FALSE(run.result.stop_forced);
}

TEST(ConsoleProcess, AChildIgnoringTheStopFileIsEndedAfterTheGrace) {
  zorq::test::TempDir dir;
  std::atomic<bool> cancel{true};
  ConsoleRunOptions options;
  options.stop_grace = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const ChildRun run = run_sh("trap '' TERM; sleep 1000 & echo ignoring; wait", &cancel, dir / "stop", options);
  EXPECT_TRUE(run.result.stop_forced);
  EXPECT_EQ(run.result.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ConsoleProcess, AStopFileInAMissingFolderIsIgnored) {
  zorq::test::TempDir dir;
  std::atomic<bool> cancel{true};
  const ChildRun run = run_sh("echo done", &cancel, dir / "missing" / "stop");
  EXPECT_EQ(run.lines, (std::vector<Line>{{"done", true}}));
  EXPECT_EQ(run.result.exit_code, 0);
}

TEST(ConsoleProcess, LeftoverChildrenOfTheGroupAreEndedWithTheRun) {
  zorq::test::TempDir dir;
  const auto pid_file = dir / "pid";
  // The grandchild lets go of the pipes and outlives its parent: the run ends it.
  const ChildRun run = run_sh("sleep 1000 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'");
  const pid_t pid = static_cast<pid_t>(std::stol(zorq::test::read_file(pid_file)));
  EXPECT_TRUE(zorq::test::wait_process_ended(pid));
  EXPECT_EQ(run.result.exit_code, 0);
}

// A grandchild in a session of its own, holding the output pipe or having let go of it: the run
// still ends once the child has ended or been stopped, and takes the grandchild with it.
TEST(ConsoleProcess, AGrandchildInItsOwnSessionCannotHoldTheRunOpen) {
  enum class Stop { none, file, kill };
  struct Case {
    const char* name;
    const char* child_tail;  // what the child does once the grandchild runs
    Stop stop;
    bool lets_go;  // the grandchild's output goes to the null device
  };
  const char* ignore_stop = "trap '' TERM; while :; do sleep 1; done";
  const Case cases[] = {
      {"the child exits", "exit 4", Stop::none, false},
      {"the child ignores the stop file", ignore_stop, Stop::file, false},
      {"the child exits, the grandchild let go of the pipes", "exit 4", Stop::none, true},
      {"the child ignores the stop file, the grandchild let go of the pipes", ignore_stop, Stop::file, true},
      {"the stop kills at once, the grandchild let go of the pipes", ignore_stop, Stop::kill, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorq::test::TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    const std::string script = "setsid sh -c 'echo $$ > \"" + pid_file + ".tmp\"; mv \"" + pid_file + ".tmp\" \"" +
                               pid_file + "\"; exec sleep 1000' " + (c.lets_go ? ">/dev/null 2>&1 " : "") +
                               "& while [ ! -f '" + pid_file + "' ]; do sleep 0.01; done; " + c.child_tail;
    std::atomic<bool> cancel{c.stop != Stop::none};
    ConsoleRunOptions options;
    options.stop_grace = 300ms;
    std::optional<std::filesystem::path> stop_file;
    if (c.stop == Stop::file) stop_file = dir / "stop";
    auto run = std::async(std::launch::async, [&] { return run_sh(script, &cancel, stop_file, options); });
    const bool finished = run.wait_for(60s) == std::future_status::ready;
    const pid_t grandchild = static_cast<pid_t>(std::stol(zorq::test::read_file(pid_file)));
    if (!finished) ::kill(grandchild, SIGKILL);  // lets the run end so the test can report
    ASSERT_TRUE(finished) << "the run waited for the grandchild";
    const ChildRun result = run.get();
    EXPECT_EQ(result.result.stop_forced, c.stop == Stop::file);
    if (c.stop == Stop::none) {
      EXPECT_EQ(result.result.exit_code, 4);
    } else {
      EXPECT_EQ(result.result.exit_code, std::nullopt);
    }
    const bool gone = zorq::test::wait_process_ended(grandchild, 30s);
    EXPECT_TRUE(gone);
    if (!gone) ::kill(grandchild, SIGKILL);
  }
}

// The child and a grandchild in a session of its own that let go of the pipes, however the
// program ends.
TEST(ConsoleProcess, NoChildOutlivesTheProgram) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the program is killed" : "the program exits");
    zorq::test::TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    const std::string grandchild_file = (dir / "grandchild").string();
    const pid_t program = ::fork();
    if (program == 0) {
      // The "program": a job thread runs a child, and the program ends while it runs.
      std::thread([&] {
        std::atomic<bool> cancel{false};
        const std::string script = "setsid sh -c 'echo $$ > \"" + grandchild_file + ".tmp\"; mv \"" + grandchild_file +
                                   ".tmp\" \"" + grandchild_file + "\"; exec sleep 1000' >/dev/null 2>&1 & echo $$ > '" +
                                   pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; exec sleep 1000";
        ChildCommand command{"/bin/sh", {"-c", script}, {}, {}, std::nullopt};
        run_console_process(command, cancel, std::nullopt, [](std::string_view, bool) {});
      }).detach();
      while (!std::filesystem::exists(pid_file) || !std::filesystem::exists(grandchild_file)) std::this_thread::yield();
      if (killed) ::kill(::getpid(), SIGKILL);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    for (const std::string& file : {pid_file, grandchild_file}) {
      SCOPED_TRACE(file);
      const pid_t pid = static_cast<pid_t>(std::stol(zorq::test::read_file(file)));
      const bool gone = zorq::test::wait_process_ended(pid, 30s);
      EXPECT_TRUE(gone);
      if (!gone) ::kill(pid, SIGKILL);
    }
  }
}

// A script that signals its guard and leaves a grandchild in a session of its own: whatever the
// guard becomes, the run ends by itself (or by its stop) and nothing of it is left, not even a
// zombie of an orphan that came back to this process.
TEST(ConsoleProcess, AScriptCannotOutliveItsRunBySignallingItsGuard) {
  struct Case {
    const char* name;
    const char* signal;  // sent by the script to its guard
    bool closes_fds;     // the grandchild closes every descriptor, the pipes too
    bool stop;           // the run is stopped once the script has done its part
  };
  const Case cases[] = {
      {"the script kills its guard", "SIGKILL", false, false},
      {"the script kills its guard, the grandchild closed every descriptor", "SIGKILL", true, false},
      {"the script stops its guard", "SIGSTOP", false, false},
      {"the script stops its guard, the grandchild closed every descriptor", "SIGSTOP", true, false},
      {"the script leaves a grandchild and ignores the stop file", "", false, true},
      {"the script leaves a grandchild that closed every descriptor and ignores the stop file", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorq::test::TempDir dir;
    test::write_file(dir / "train.py", zorq::test::escaping_script(c.signal, c.closes_fds));
    std::atomic<bool> cancel{false};
    ConsoleRunOptions options;
    // Only a stop ends a run by its grace; a guard that is stopped or gone ends it at once.
    options.stop_grace = c.signal[0] ? std::chrono::milliseconds(1h) : std::chrono::milliseconds(300ms);
    ChildCommand command{zorq::test::system_python(), {(dir / "train.py").string(), dir.path().string()}, {}, {}, std::nullopt};
    auto run = std::async(std::launch::async, [&] {
      return run_console_process(command, cancel, dir / "stop", [&](std::string_view line, bool) {
        if (line == "escaped" && c.stop) cancel = true;
      }, options);
    });
    const bool finished = run.wait_for(60s) == std::future_status::ready;
    std::vector<pid_t> pids;
    for (const char* file : {"guard", "script", "grandchild"}) {
      if (std::filesystem::exists(dir / file)) pids.push_back(static_cast<pid_t>(std::stol(test::read_file(dir / file))));
    }
    ASSERT_EQ(pids.size(), 3u) << "the script did not get to do its part";
    if (!finished) {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);  // lets the run end so the test can report
    }
    ASSERT_TRUE(finished) << "the run did not end";
    const ConsoleResult result = run.get();
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.stop_forced, c.stop);
    for (size_t i = 0; i < pids.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the guard" : i == 1 ? "the script" : "the grandchild");
      const bool gone = zorq::test::wait_process_reaped(pids[i]);
      EXPECT_TRUE(gone);
      if (!gone) ::kill(pids[i], SIGKILL);
    }
  }
}

// Orphans of a program started detached come back to this process once it has run a console
// child: they are reaped when they end, and the end of a run leaves them alone.
TEST(ConsoleProcess, OrphansOfADetachedProgramAreReapedAndNotEndedWithARun) {
  run_sh("true");  // this process now holds its descendants
  zorq::test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  spawn_detached({"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t orphan = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
  const auto parent_of = [](pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return static_cast<pid_t>(std::stol(stat.substr(stat.rfind(')') + 4)));
  };
  while (parent_of(orphan) != ::getpid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(parent_of(orphan), ::getpid()) << "the orphan did not come back to this process";
  // A run's end looks for what is left of it among this process's descendants.
  EXPECT_EQ(run_sh("sleep 1000 >/dev/null 2>&1 & exit 0").result.exit_code, 0);
  EXPECT_EQ(::kill(orphan, 0), 0) << "the detached program's orphan was ended with the run";
  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(zorq::test::wait_process_reaped(orphan)) << "the orphan was left a zombie";
}

}  // namespace
}  // namespace zorq::platform
