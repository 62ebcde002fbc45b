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
};

}  // namespace zorq::ipc
