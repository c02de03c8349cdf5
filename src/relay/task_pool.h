// A fixed set of threads that answer requests, so that no event thread
// ever waits on a disk commit or a network round trip.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qiv::relay {

class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  // At most `max_queued` tasks wait for a thread; more are refused.
  TaskPool(int threads, std::size_t max_queued);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the queue is full or the pool has stopped; the task is then
  // dropped unrun.
  bool Post(Task task);
  // Drops what is queued unrun (nothing of it has been answered yet, and a
  // fetch run now could burn a blob whose answer has nowhere to go), lets
  // the running tasks finish and joins the threads. Idempotent.
  void Stop();

 private:
  void Run();

  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qiv::relay
