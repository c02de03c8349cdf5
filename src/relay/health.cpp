/*
 * Answers health asks with the result of a store ping that began after the ask arrived. Two
 * threads share one mutex-guarded list of waiters: one pings while some waiter has no probe begun
 * for it, the other completes waiters whose probe has finished or whose patience ran out, so a
 * hanging ping cannot hold up answers. Asks queued before Start wait for the threads; Stop joins
 * both and then fails whoever is left.
 */
#include "relay/health.h"

#include <algorithm>

namespace qiv::relay {

StoreHealth::StoreHealth(Store& store, std::chrono::milliseconds patience) : store_(store), patience_(patience) {}

StoreHealth::~StoreHealth() { Stop(); }

void StoreHealth::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  prober_ = std::thread([this] { ProbeLoop(); });
  answerer_ = std::thread([this] { AnswerLoop(); });
}

void StoreHealth::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  probe_cv_.notify_all();
  answer_cv_.notify_all();
  // The answerer goes at once; the prober once its probe returns (the
  // store's own timeouts bound it).
  if (answerer_.joinable()) answerer_.join();
  if (prober_.joinable()) prober_.join();
  std::vector<Waiter> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
  }
  const base::Status down = base::Fail(base::Error("store: stopping", &kStoreUnavailable));
  for (auto& w : left) w.done(down);
}

void StoreHealth::Ask(Done done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      waiting_.push_back({std::move(done), Clock::now(), begun_});
      done = nullptr;
    }
  }
  if (done) return done(base::Fail(base::Error("store: stopping", &kStoreUnavailable)));
  probe_cv_.notify_one();
  answer_cv_.notify_one();
}

void StoreHealth::ProbeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    probe_cv_.wait(lock, [&] {
      // A waiter that came when begun_ was 3 holds after = 3. It calls for probe 4, and once
      // begun_ is 4 it triggers no further one.
      return stopping_ || std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.after >= begun_; });
    });
    if (stopping_) return;
    ++begun_;
    // Unlocked during the ping, so Ask and the answering thread can go on.
    lock.unlock();
    base::Status st = store_.Ping();
    lock.lock();
    last_ = std::move(st);
    finished_ = begun_;
    answer_cv_.notify_one();
  }
}

void StoreHealth::AnswerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::vector<std::pair<Done, base::Status>> ready;
    auto next = Clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (finished_ > it->after) {
        ready.emplace_back(std::move(it->done), last_);
      } else if (now - it->since >= patience_) {
        ready.emplace_back(std::move(it->done),
                           base::Fail(base::Error("store: no answer to a health probe", &kStoreUnavailable)));
      } else {
        next = std::min(next, it->since + patience_);
        ++it;
        continue;
      }
      it = waiting_.erase(it);
    }
    if (!ready.empty()) {
      // Callbacks run without the lock, so one may call Ask. The list may have changed meanwhile,
      // hence the rescan.
      lock.unlock();
      for (auto& [done, st] : ready) done(st);
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      answer_cv_.wait(lock);
    } else {
      answer_cv_.wait_until(lock, next);
    }
  }
}

}  // namespace qiv::relay
