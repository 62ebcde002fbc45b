#include "ipc/task_pool.h"

#include <fmt/format.h>

#include "platform/thread.h"

namespace zorq::ipc {

TaskPool::TaskPool(size_t max_threads, std::string name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), name_(std::move(name)) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  queue_.push_back(std::move(task));
  // A long task may hold its thread for minutes: start another one unless one is free.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    const size_t index = threads_.size();
    threads_.emplace_back([this, index] { worker(index); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shut down from one of its own tasks
    } else {
      t.join();
    }
  }
}

void TaskPool::worker(size_t index) {
  platform::set_current_thread_name(fmt::format("{}-{}", name_, index));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (closing_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zorq::ipc
