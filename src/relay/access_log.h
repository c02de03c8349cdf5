// The request log: one line per answer, "TIME METHOD ROUTE STATUS BYTES
// DURATION", written by a thread of its own so that a slow or stuck
// standard error never holds up a request. Past a backlog, lines are
// counted and dropped, and the count is logged with the next lines written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qiv::relay {

class AccessLog {
 public:
  // Null `out`: standard error.
  explicit AccessLog(std::ostream* out, std::size_t max_backlog = 1 << 16);
  // Writes what is queued, then stops.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // `route` must outlive the log (the server's route patterns do); only a
  // known method name is kept, anything else becomes "-".
  void Add(std::string_view method, std::string_view route, int status, std::size_t bytes, double ms);
  // Writes what is queued and stops taking lines. Idempotent.
  void Close();

 private:
  struct Entry {
    std::int64_t unix_seconds;
    std::string_view method;
    std::string_view route;
    int status;
    std::size_t bytes;
    double ms;
  };
  void Run();
  void Write(const std::vector<Entry>& batch, std::size_t dropped);

  // Each thread adds to one of several queues, so that event threads
  // logging at once do not wait for each other.
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Entry> queue;
    std::size_t dropped = 0;
  };
  static constexpr std::size_t kShards = 8;

  std::ostream* out_;
  const std::size_t max_backlog_;  // per shard
  Shard shards_[kShards];
  std::mutex mu_;  // closing_, and the writer's sleep
  std::condition_variable cv_;
  std::atomic<bool> closing_{false};
  std::thread writer_;
  // The formatted time of the last second written, reused within it.
  std::int64_t cached_second_ = -1;
  std::string cached_time_;
};

}  // namespace qiv::relay
