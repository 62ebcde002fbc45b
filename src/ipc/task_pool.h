#pragma once
// Threads for commands: one executor that runs quick commands one at a time in order, and a
// pool that grows up to a limit for long ones.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorq::ipc {

class TaskPool {
 public:
  // Up to `max_threads` threads named "{name}-{n}", started as work arrives; 1 gives a serial
  // executor that keeps the order of posting.
  TaskPool(size_t max_threads, std::string name);
  // Drops work not yet started and waits for the running tasks.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once the pool is shutting down (the task is dropped).
  bool post(std::function<void()> task);
  // A serial pool with nothing running or waiting hands the task back as a job for the caller
  // to run on its own thread; the pool counts it as running from now until it returns, so what
  // is posted meanwhile waits for it. Otherwise the task is posted and the result is empty. The
  // caller must run a job it gets. A job taken while nothing waited also runs, in order, what is
  // posted while it runs, before it returns.
  std::function<void()> post_or_take(std::function<void()> task);
  // Also waits for a taken job, unless called from it.
  void shutdown();

 private:
  void worker(size_t index);

  const size_t max_threads_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closing_ = false;
  bool taken_ = false;
  bool runs_successors_ = false;  // the taken job's thread runs what is posted meanwhile
  std::thread::id taken_by_;
};

}  // namespace zorq::ipc
