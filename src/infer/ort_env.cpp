#include "infer/ort_env.h"

#include <algorithm>
#include <thread>

namespace zorq::infer {

int shared_intra_op_threads() {
  // Past 8, three blocks at once ran slower than with 8 (more threads to keep busy per operator).
  return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

Ort::Env& ort_env() {
  // Created on first use and never destroyed: sessions may outlive static destruction order.
  // One pool for every session: one block alone gets all of its threads, several share them.
  // Its threads spin between a run's operators, which takes the next one without a wake-up;
  // since there is one set of them, blocks running at once do not starve each other's
  // spinning threads as per-session pools did.
  static Ort::Env* env = [] {
    Ort::ThreadingOptions threads;
    threads.SetGlobalIntraOpNumThreads(shared_intra_op_threads());
    threads.SetGlobalInterOpNumThreads(1);
    threads.SetGlobalSpinControl(1);
    return new Ort::Env(threads, ORT_LOGGING_LEVEL_WARNING, "zorq");
  }();
  return *env;
}

}  // namespace zorq::infer
