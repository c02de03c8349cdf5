// A cancellation context: a deadline and/or a cancel flag, checked by long
// operations and by the HTTP client's progress callback.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace qiv::base {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends unless cancelled.
  static Context Background();
  static Context WithTimeout(std::chrono::milliseconds d);
  // A child that ends when the parent ends or at its own deadline.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithCancel() const;

  void Cancel() const;
  std::optional<SteadyTime> Deadline() const;
  // The reason the context ended ("context deadline exceeded" or
  // "context canceled"), or nothing while it runs.
  std::optional<Error> Err() const;

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::optional<SteadyTime> deadline;
    std::shared_ptr<State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qiv::base
