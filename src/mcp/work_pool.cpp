#include "mcp/work_pool.h"

#include <chrono>
#include <system_error>

namespace qiv::mcp {
namespace {

void RunQuietly(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads, std::size_t max_queued_bytes)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_bytes_(max_queued_bytes) {}

WorkPool::~WorkPool() { Close(); }

bool WorkPool::Submit(std::size_t bytes, std::function<void()> task, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!closed_ && queued_bytes_ > 0 && queued_bytes_ + bytes > max_bytes_) {
    if (ctx.Err()) return false;
    // The context has no way to wake us; look at it now and then.
    space_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (closed_) {
    lock.unlock();
    RunQuietly(task);
    return true;
  }
  queue_.push_back({bytes, std::move(task)});
  queued_bytes_ += bytes;
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      return true;
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        // No thread at all: serve it here rather than never.
        Item item = std::move(queue_.back());
        queue_.pop_back();
        queued_bytes_ -= item.bytes;
        lock.unlock();
        RunQuietly(item.task);
        return true;
      }
    }
  }
  work_cv_.notify_one();
  return true;
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !closed_) {
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= item.bytes;
    space_cv_.notify_all();
    lock.unlock();
    RunQuietly(item.task);
    item.task = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
}

void WorkPool::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace qiv::mcp
