// A bounded pool of threads with a queue bounded by bytes: callers that
// would push the queue past its budget wait, so a client that pipelines
// without limit costs neither a thread nor unbounded memory per request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace qiv::mcp {

class WorkPool {
 public:
  // Threads start on demand, up to max_threads, and live until Close.
  WorkPool(std::size_t max_threads, std::size_t max_queued_bytes);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a task that holds about `bytes` until it starts. Waits while the
  // queue is not empty and the task would take it past its budget; returns
  // false without queuing if `ctx` ends meanwhile. A task that throws is
  // dropped quietly, so tasks answer their own failures.
  bool Submit(std::size_t bytes, std::function<void()> task, const base::Context& ctx);
  // Runs everything queued, then stops the threads. Further submissions run
  // on the caller's thread.
  void Close();

 private:
  struct Item {
    std::size_t bytes;
    std::function<void()> task;
  };
  void Work();

  const std::size_t max_threads_;
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable space_cv_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qiv::mcp
