// A cancellation context: a deadline and/or a cancel flag, checked by long
// operations and by the HTTP client's progress callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace qiv::base {

struct ContextState;

// How far one exchange with a server has got, in bytes; a total is 0 while
// unknown. The last report of an exchange has `finished` set.
struct Progress {
  std::uint64_t sent = 0;
  std::uint64_t send_total = 0;
  std::uint64_t received = 0;
  std::uint64_t receive_total = 0;
  bool finished = false;
};
using ProgressFn = std::function<void(const Progress&)>;

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends unless cancelled.
  static Context Background();
  static Context WithTimeout(std::chrono::milliseconds d);
  // A child that ends when the parent ends or at its own deadline.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithCancel() const;
  // A child whose long transfers report their progress to `fn`, on the
  // thread that does the transfer.
  Context WithProgress(ProgressFn fn) const;
  // The nearest progress observer, or null.
  const ProgressFn* ProgressObserver() const;

  void Cancel() const;

  // Calls `fn` (on the cancelling thread) when this context or one of its
  // ancestors is cancelled, so a wait can end at once instead of polling.
  // Deadlines are not reported: waiters bound their waits by Deadline().
  // The registration lasts as long as the returned handle; `fn` may run
  // before OnCancel returns when the context is already cancelled, and more
  // than once when several levels are cancelled.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class Context;
    std::uint64_t id_ = 0;
    std::vector<std::shared_ptr<struct ContextState>> states_;
  };
  [[nodiscard]] Watch OnCancel(std::function<void()> fn) const;
  std::optional<SteadyTime> Deadline() const;
  // The reason the context ended ("context deadline exceeded" or
  // "context canceled"), or nothing while it runs.
  std::optional<Error> Err() const;

 private:
  using State = ContextState;
  std::shared_ptr<State> state_;
};

struct ContextState {
  std::atomic<bool> canceled{false};
  std::optional<Context::SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;
  std::shared_ptr<const ProgressFn> progress;
  std::mutex mu;  // guards watchers
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> watchers;
};

}  // namespace qiv::base
