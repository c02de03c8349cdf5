// A bounded pool of threads for tasks that each hold an estimated amount of
// memory from the moment they are queued until they have run. A task that
// would take the pool past its budget is refused at once rather than
// waited for, so whoever submits (a session's reader) never blocks, and a
// client that pipelines without limit costs neither a thread nor unbounded
// memory per request. A task that has not started can be withdrawn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qiv::mcp {

class WorkPool {
 public:
  using Ticket = std::uint64_t;

  // Threads start on demand, up to max_threads, and live until Close.
  WorkPool(std::size_t max_threads, std::size_t max_bytes);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a task that holds about `bytes` until it has run (queued and
  // running tasks both count). Refuses it, returning nothing, when the pool
  // holds other tasks and this one would take it past max_bytes; a task
  // larger than the whole budget still runs, alone. Tasks start in the
  // order they were queued. A task that throws is dropped quietly, so tasks
  // answer their own failures. After Close, tasks run on the caller's
  // thread.
  std::optional<Ticket> Submit(std::size_t bytes, std::function<void()> task);
  // Takes a task that has not started out of the queue and hands it back,
  // so that the caller destroys it outside its own locks; the task will not
  // run and its bytes no longer count. Empty when the task has started or
  // was never queued.
  std::function<void()> Withdraw(Ticket ticket);
  // Runs everything queued, then stops the threads.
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
  std::map<Ticket, Item> queue_;  // tickets rise, so this is first come, first served
  Ticket next_ticket_ = 1;
  std::size_t held_bytes_ = 0;  // by queued and running tasks
  std::size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qiv::mcp
