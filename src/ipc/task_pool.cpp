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
  if (runs_successors_) return true;  // the taken job's thread runs it next
  // A long task may hold its thread for minutes: start another one unless one is free.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    const size_t index = threads_.size();
    threads_.emplace_back([this, index] { worker(index); });
  } else {
    cv_.notify_one();
  }
  return true;
}

std::function<void()> TaskPool::post_or_take(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return {};
    if (max_threads_ == 1 && !taken_ && queue_.empty() && idle_ == threads_.size()) {
      taken_ = true;
      return [this, task = std::move(task)]() mutable {
        std::unique_lock lock(mutex_);
        taken_by_ = std::this_thread::get_id();
        // Nothing waited for it: what is posted while it runs follows it on this thread, which
        // is running already, instead of waking (or starting) the pool's thread for it.
        runs_successors_ = queue_.empty();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        while (runs_successors_ && !closing_ && !queue_.empty()) {
          auto next = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          next();
          next = nullptr;
          lock.lock();
        }
        runs_successors_ = false;
        taken_ = false;
        taken_by_ = {};
        // Only work posted meanwhile or a shut-down waits for it: an idle worker is not woken.
        // Under the lock: a shut-down may end the pool as soon as it is released.
        if (closing_ || !queue_.empty()) cv_.notify_all();
      };
    }
  }
  post(std::move(task));
  return {};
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
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !taken_ || taken_by_ == std::this_thread::get_id(); });
}

void TaskPool::worker(size_t index) {
  platform::set_current_thread_name(fmt::format("{}-{}", name_, index));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closing_ || (!queue_.empty() && !taken_); });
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
