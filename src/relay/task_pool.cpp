/*
 * Starts posted tasks in queue order on threads that share one queue and one stop flag under a
 * mutex. Post adds a task and wakes a thread, Run calls it with the mutex released, and Stop ends
 * both.
 */
#include "relay/task_pool.h"

namespace qiv::relay {

TaskPool::TaskPool(int threads, std::size_t max_queued) : max_queued_(max_queued) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock, since a task's destructor may run code of its own, as the Job in
  // Waiters::Dispatch does.
  dropped.clear();
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void TaskPool::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins even when tasks are queued.
      if (stopping_ || queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace qiv::relay
