// A process-wide allowance of buffered bytes, shared by every connection:
// request bodies take their share before they are read, answers when they
// are queued, and both give it back when done.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace qiv::relay::http {

class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t available() const {
    const std::size_t u = used();
    return u < limit_ ? limit_ - u : 0;
  }

  // Takes n bytes if they fit.
  bool TryTake(std::size_t n) {
    std::size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes held from a Budget, given back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Budget* b, std::size_t n) : budget_(b), n_(n) {}
  Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Lease() { Release(); }

  std::size_t size() const { return n_; }
  // Grows the lease by n bytes if they fit.
  bool Grow(Budget& b, std::size_t n) {
    if (budget_ != nullptr && budget_ != &b) return false;
    if (!b.TryTake(n)) return false;
    budget_ = &b;
    n_ += n;
    return true;
  }
  // Gives back all but n bytes.
  void Shrink(std::size_t n) {
    if (budget_ == nullptr || n >= n_) return;
    budget_->Give(n_ - n);
    n_ = n;
  }
  void Release() {
    if (budget_ != nullptr && n_ > 0) budget_->Give(n_);
    budget_ = nullptr;
    n_ = 0;
  }

 private:
  Budget* budget_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace qiv::relay::http
