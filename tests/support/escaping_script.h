#pragma once
// A training script that tries to outlive its run, and the check that a process is gone for good.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace zorq::test {

// Python: finds the child guard among its ancestors by its name, leaves a grandchild in a
// session of its own (fork, setsid, fork; the middle exits), then sends the guard `signal`
// ("SIGKILL", "SIGSTOP" or "" for none), says "escaped" and sleeps for ever. The grandchild,
// having closed every descriptor when `closes_fds`, sleeps for ever too. The guard's, the
// script's and the grandchild's numbers land in the files "guard", "script" and "grandchild"
// of the folder given as the first argument, or of the run's work folder when run as a recipe.
inline std::string escaping_script(const std::string& signal, bool closes_fds) {
  return "CLOSES = " + std::string(closes_fds ? "True" : "False") + "\nSIGNAL = \"" + signal + "\"\n" + R"py(import json, os, signal, sys, time
if "--settings" in sys.argv:
    folder = json.load(open(sys.argv[sys.argv.index("--settings") + 1]))["work"]
else:
    folder = sys.argv[1]
def record(name, value):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as f:
        f.write(str(value))
    os.rename(path + ".tmp", path)
def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])
guard = os.getppid()
while not open("/proc/%d/comm" % guard).read().startswith("zorq-child-gua"):
    guard = parent_of(guard)
record("guard", guard)
record("script", os.getpid())
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        if CLOSES:
            os.closerange(0, 1 << 16)
        record("grandchild", os.getpid())
        while True:
            time.sleep(1)
    os._exit(0)
while not os.path.exists(os.path.join(folder, "grandchild")):
    time.sleep(0.01)
if SIGNAL:
    os.kill(guard, getattr(signal, SIGNAL))
print("escaped", flush=True)
while True:
    time.sleep(1)
)py";
}

// Whether the process is gone with nothing left of it, not even a zombie, polled until `limit`.
inline bool wait_process_reaped(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorq::test
