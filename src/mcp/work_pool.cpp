/*
 * Runs submitted closures on worker threads under a byte budget. Submit queues a task or refuses
 * it, Work takes the lowest ticket and runs it unlocked, and Withdraw pulls out one still waiting.
 * mu_ guards the queue and the counters; Close lets the workers drain the queue before it joins
 * them.
 */
#include "mcp/work_pool.h"

#include <system_error>
#include <utility>

namespace qiv::mcp {
namespace {

// An exception escaping a worker thread would end the process through std::terminate.
void RunQuietly(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads, std::size_t max_bytes)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_bytes_(max_bytes) {}

WorkPool::~WorkPool() { Close(); }

std::optional<WorkPool::Ticket> WorkPool::Submit(std::size_t bytes, std::function<void()> task) {
  std::unique_lock lock(mu_);
  const Ticket ticket = next_ticket_++;
  if (closed_) {
    lock.unlock();
    RunQuietly(task);
    return ticket;
  }
  // The second test catches wraparound of the sum. With a budget of 100 and 60 held, a 50-byte
  // task is refused (110); with 0 held, even 500 is accepted.
  if (held_bytes_ > 0 && (held_bytes_ + bytes > max_bytes_ || held_bytes_ + bytes < bytes)) return std::nullopt;
  queue_.emplace(ticket, Item{bytes, std::move(task)});
  held_bytes_ += bytes;
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      return ticket;
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        // No thread at all: serve it here rather than never.
        auto node = queue_.extract(ticket);
        lock.unlock();
        RunQuietly(node.mapped().task);
        node.mapped().task = nullptr;
        lock.lock();
        held_bytes_ -= bytes;
        return ticket;
      }
    }
  }
  work_cv_.notify_one();
  return ticket;
}

std::function<void()> WorkPool::Withdraw(Ticket ticket) {
  std::lock_guard lock(mu_);
  auto node = queue_.extract(ticket);
  if (node.empty()) return nullptr;
  held_bytes_ -= node.mapped().bytes;
  return std::move(node.mapped().task);
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !closed_) {
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
    // Still empty after the wait loop means closed, so the worker may exit.
    if (queue_.empty()) return;
    auto node = queue_.extract(queue_.begin());
    lock.unlock();
    RunQuietly(node.mapped().task);
    // Whatever the task holds goes before its bytes stop counting, and
    // before the lock is taken again.
    node.mapped().task = nullptr;
    lock.lock();
    held_bytes_ -= node.mapped().bytes;
  }
}

void WorkPool::Close() {
  // Joined outside the lock, since workers need mu_ to finish; a second Close finds the vector
  // empty.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace qiv::mcp
