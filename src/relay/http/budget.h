// A process-wide allowance of buffered bytes, shared by every connection:
// request bodies take their share before they are read, answers when they
// are queued, and both give it back when done.
//
// No one can take it all: a part of it (the reserve) is kept for small
// bodies and answers, each peer's large ones may hold at most its share,
// and a peer whose small ones hold a quarter of the reserve gets no more of
// it, so a few greedy clients cannot leave everyone else with 503s.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

namespace qiv::relay::http {

// A lease of at most this many bytes in all is small: it may use the
// reserve (up to a quarter of it per peer), and no peer's share bounds it.
inline constexpr std::size_t kSmallLease = 64 << 10;

// One client address: what it holds of the budget and its open connections.
struct Peer {
  std::atomic<std::size_t> held{0};
  // The part of held taken by small leases.
  std::atomic<std::size_t> small{0};
  std::atomic<std::size_t> connections{0};
};

class Budget {
 public:
  // `largest`: the largest body taken; the budget is saturated when no
  // longer room for one (or for a quarter of what is not reserved).
  explicit Budget(std::size_t limit, std::size_t reserve = 0,
                  std::size_t per_peer = std::numeric_limits<std::size_t>::max(),
                  std::size_t largest = std::numeric_limits<std::size_t>::max())
      : limit_(limit),
        reserve_(std::min(reserve, limit)),
        per_peer_(per_peer),
        peer_reserve_(reserve_ / 4),
        headroom_(std::max(kSmallLease, std::min(largest, (limit_ - reserve_) / 4))) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t reserve() const { return reserve_; }
  std::size_t per_peer() const { return per_peer_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Room left for a large body or answer (the reserve is not theirs).
  std::size_t available() const {
    const std::size_t u = used();
    return u + reserve_ < limit_ ? limit_ - reserve_ - u : 0;
  }
  // The largest body could not be taken now.
  bool saturated() const { return available() < headroom_; }

  // Takes n bytes if they fit: into a lease that holds `before` bytes
  // already, for `peer` (null: no one's in particular). Small (see
  // IsSmall) when before + n is.
  bool TryTake(std::size_t n, std::size_t before = 0, Peer* peer = nullptr) {
    const bool small = IsSmall(n, before);
    if (peer != nullptr && !small) {
      std::size_t held = peer->held.load(std::memory_order_relaxed);
      do {
        if (n > per_peer_ || held > per_peer_ - n) return false;
      } while (!peer->held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    } else if (peer != nullptr) {
      peer->held.fetch_add(n, std::memory_order_relaxed);
      peer->small.fetch_add(n, std::memory_order_relaxed);
    }
    const auto undo = [&] {
      if (peer == nullptr) return;
      peer->held.fetch_sub(n, std::memory_order_relaxed);
      if (small) peer->small.fetch_sub(n, std::memory_order_relaxed);
    };
    // Outside the reserve if there is room; a small one may go into it,
    // unless its peer's small ones (this one too) pass their quarter.
    if (Add(n, limit_ - reserve_)) return true;
    if (!small || (peer != nullptr && peer->small.load(std::memory_order_relaxed) > peer_reserve_) ||
        !Add(n, limit_)) {
      undo();
      return false;
    }
    return true;
  }
  // Gives back n bytes, `small` of them taken by small leases.
  void Give(std::size_t n, Peer* peer = nullptr, std::size_t small = 0) {
    if (peer != nullptr) {
      peer->held.fetch_sub(n, std::memory_order_relaxed);
      peer->small.fetch_sub(small, std::memory_order_relaxed);
    }
    used_.fetch_sub(n, std::memory_order_relaxed);
  }
  static bool IsSmall(std::size_t n, std::size_t before) { return before + n <= kSmallLease; }

  // The peer whose request the calling thread is answering, for leases
  // taken while it does (a handler that makes room for a large answer);
  // set for a scope by Charging.
  static const std::shared_ptr<Peer>& Current() { return current(); }
  class Charging {
   public:
    explicit Charging(std::shared_ptr<Peer> p) : saved_(std::exchange(current(), std::move(p))) {}
    ~Charging() { current() = std::move(saved_); }
    Charging(const Charging&) = delete;
    Charging& operator=(const Charging&) = delete;

   private:
    std::shared_ptr<Peer> saved_;
  };

 private:
  // Adds n to what is used if the sum stays within cap.
  bool Add(std::size_t n, std::size_t cap) {
    std::size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || cur > cap - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }

  static std::shared_ptr<Peer>& current() {
    thread_local std::shared_ptr<Peer> p;
    return p;
  }

  const std::size_t limit_;
  const std::size_t reserve_;
  const std::size_t per_peer_;
  const std::size_t peer_reserve_;
  const std::size_t headroom_;
  std::atomic<std::size_t> used_{0};
};

// Bytes held from a Budget for one peer, given back when the lease ends.
class Lease {
 public:
  Lease() = default;
  // Bytes already taken (TryTake) for `peer`.
  Lease(Budget* b, std::size_t n, std::shared_ptr<Peer> peer = nullptr)
      : budget_(b), peer_(std::move(peer)), n_(n) {}
  Lease(Lease&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)),
        peer_(std::move(o.peer_)),
        n_(std::exchange(o.n_, 0)),
        small_(std::exchange(o.small_, 0)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      peer_ = std::move(o.peer_);
      n_ = std::exchange(o.n_, 0);
      small_ = std::exchange(o.small_, 0);
    }
    return *this;
  }
  ~Lease() { Release(); }

  std::size_t size() const { return n_; }
  // The peer an empty lease will charge (otherwise the thread's current one).
  void ChargeTo(std::shared_ptr<Peer> peer) {
    if (n_ == 0) peer_ = std::move(peer);
  }
  // Grows the lease by n bytes if they fit.
  bool Grow(Budget& b, std::size_t n) {
    if (budget_ != nullptr && budget_ != &b) return false;
    if (n_ == 0 && peer_ == nullptr) peer_ = Budget::Current();
    if (!b.TryTake(n, n_, peer_.get())) return false;
    if (Budget::IsSmall(n, n_)) small_ += n;
    budget_ = &b;
    n_ += n;
    return true;
  }
  // Gives back all but n bytes (the part taken last first).
  void Shrink(std::size_t n) {
    if (budget_ == nullptr || n >= n_) return;
    const std::size_t small = small_ > n ? small_ - n : 0;
    budget_->Give(n_ - n, peer_.get(), small);
    small_ -= small;
    n_ = n;
  }
  void Release() {
    if (budget_ != nullptr && n_ > 0) budget_->Give(n_, peer_.get(), small_);
    budget_ = nullptr;
    n_ = 0;
    small_ = 0;
  }

 private:
  Budget* budget_ = nullptr;
  std::shared_ptr<Peer> peer_;
  std::size_t n_ = 0;
  std::size_t small_ = 0;  // the part taken while the lease was small
};

}  // namespace qiv::relay::http
