/*
 * Collects request lines in memory and has one background thread write them, so that request
 * threads do not wait for the output. A thread that calls Add keeps to one shard, each with its
 * own lock and bounded queue; Run empties the shards in turn, sorts the batch and hands it to
 * Write. Close, which the destructor also calls, wakes the writer for a last pass and joins it.
 */
#include "relay/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/timefmt.h"
#include "relay/routes.h"

namespace qiv::relay {
namespace {

// How often the writer wakes to write what has queued.
constexpr auto kWriteEvery = std::chrono::milliseconds(50);

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    // An interrupted write is retried and a partial one continues with the rest; any other failure
    // gives up on the remaining text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The backlog is shared out evenly, so one busy shard can drop lines while others have room. A
// max_backlog below kShards divides to 0 and is raised to 1.
AccessLog::AccessLog(std::ostream* out, std::size_t max_backlog)
    : out_(out), max_backlog_(std::max<std::size_t>(1, max_backlog / kShards)) {
  writer_ = std::thread([this] { Run(); });
}

AccessLog::~AccessLog() { Close(); }

void AccessLog::Add(std::string_view method, std::string_view route, int status, std::size_t bytes, double ms) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  static std::atomic<std::size_t> next_shard{0};
  thread_local const std::size_t mine = next_shard.fetch_add(1) % kShards;
  if (closing_.load(std::memory_order_relaxed)) return;
  Shard& shard = shards_[mine];
  std::lock_guard lock(shard.mu);
  if (shard.queue.size() >= max_backlog_) {
    ++shard.dropped;
    return;
  }
  shard.queue.push_back({secs, CanonicalMethod(method), route.empty() ? "-" : route, status, bytes, ms});
}

void AccessLog::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void AccessLog::Run() {
  std::vector<Entry> batch, taken;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kWriteEvery, [this] { return closing_.load(); });
      // Read before the shards are emptied, so what was queued by then still goes out in the final
      // pass.
      last = closing_;
    }
    std::size_t dropped = 0;
    for (Shard& shard : shards_) {
      {
        std::lock_guard lock(shard.mu);
        // Swapping with an empty vector keeps the lock short; copying into batch happens after it
        // is released.
        taken.swap(shard.queue);
        dropped += shard.dropped;
        shard.dropped = 0;
      }
      batch.insert(batch.end(), taken.begin(), taken.end());
      taken.clear();
    }
    // Lines of one thread keep their order; across threads, by time.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Entry& a, const Entry& b) { return a.unix_seconds < b.unix_seconds; });
    Write(batch, dropped);
    batch.clear();
    if (last) return;
  }
}

void AccessLog::Write(const std::vector<Entry>& batch, std::size_t dropped) {
  if (batch.empty() && dropped == 0) return;
  std::string text;
  text.reserve(batch.size() * 72);
  for (const Entry& e : batch) {
    // Entries arrive sorted by second, so each distinct second in a batch is formatted once.
    if (e.unix_seconds != cached_second_) {
      cached_second_ = e.unix_seconds;
      cached_time_ = base::FormatRFC3339Seconds(e.unix_seconds);
    }
    char tail[96];
    const int n = std::snprintf(tail, sizeof tail, " %d %zu %.3fms\n", e.status, e.bytes, e.ms);
    text += cached_time_;
    text += ' ';
    text += e.method;
    text += ' ';
    text += e.route;
    text.append(tail, static_cast<std::size_t>(std::max(n, 0)));
  }
  if (dropped > 0) text += "qiv-relay: " + std::to_string(dropped) + " request log lines dropped (log too slow)\n";
  if (out_ != nullptr) {
    *out_ << text << std::flush;
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

}  // namespace qiv::relay
