// The store's health for /healthz, asked of a thread of its own: an answer
// never waits behind requests at the store or in the request pool, and a
// store that does not answer a probe within a moment is reported down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "relay/store.h"

namespace qiv::relay {

class StoreHealth {
 public:
  using Done = std::move_only_function<void(const base::Status&)>;

  // `patience`: how long an ask waits for its probe before it is answered
  // "unavailable".
  StoreHealth(Store& store, std::chrono::milliseconds patience);
  ~StoreHealth();
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  void Start();
  // Asks still waiting are answered "unavailable".
  void Stop();
  // Answers `done`, from another thread, with the result of a probe begun
  // after this call (one probe serves every ask that came before it began).
  void Ask(Done done);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Done done;
    Clock::time_point since;
    std::uint64_t after;  // probes begun before it came
  };
  void ProbeLoop();
  void AnswerLoop();

  Store& store_;
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable probe_cv_, answer_cv_;
  std::vector<Waiter> waiting_;
  std::uint64_t begun_ = 0, finished_ = 0;
  base::Status last_;
  bool running_ = false, stopping_ = false;
  std::thread prober_, answerer_;
};

}  // namespace qiv::relay
