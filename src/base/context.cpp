/*
 * Contexts form a chain of shared states linked from child to parent, so a child keeps its
 * ancestors alive while a parent knows nothing of its children. Deadlines are settled when a child
 * is made, whereas cancellation and progress observers are found by walking up the chain. Watchers
 * are therefore registered at each level and removed by their handle.
 */
#include "base/context.h"

namespace qiv::base {

Context Context::Background() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

Context Context::WithTimeout(std::chrono::milliseconds d) {
  return Background().WithDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->parent = state_;
  const auto parent = Deadline();
  // The earlier one wins: under a parent ending in 5 s, a child asking for 10 s gets 5 s.
  c.state_->deadline = parent && *parent < deadline ? *parent : deadline;
  return c;
}

Context Context::WithCancel() const {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->parent = state_;
  c.state_->deadline = Deadline();
  return c;
}

Context Context::WithProgress(ProgressFn fn) const {
  Context c = WithCancel();
  c.state_->progress = std::make_shared<const ProgressFn>(std::move(fn));
  return c;
}

const ProgressFn* Context::ProgressObserver() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->progress) return s->progress.get();
  }
  return nullptr;
}

void Context::Cancel() const {
  if (!state_) return;
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->canceled.exchange(true)) return;
    for (auto& [id, fn] : state_->watchers) fns.push_back(fn);
  }
  // Run outside the lock, since a callback that drops its Watch takes the same mutex.
  for (const auto& fn : fns) (*fn)();
}

Context::Watch Context::OnCancel(std::function<void()> fn) const {
  static std::atomic<std::uint64_t> next_id{1};
  Watch w;
  w.id_ = next_id++;
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  bool fired = false;
  // Registered on every level, since cancelling an ancestor does not visit
  // its descendants.
  for (auto s = state_; s; s = s->parent) {
    std::lock_guard lock(s->mu);
    s->watchers.emplace_back(w.id_, shared);
    w.states_.push_back(s);
    // Read under the lock Cancel holds while it sets the flag, so a concurrent cancel either finds
    // the watcher or is seen here.
    fired = fired || s->canceled;
  }
  if (fired) (*shared)();
  return w;
}

Context::Watch::~Watch() {
  for (const auto& s : states_) {
    std::lock_guard lock(s->mu);
    std::erase_if(s->watchers, [&](const auto& e) { return e.first == id_; });
  }
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled) return Error("context canceled", &kCanceled);
  }
  // The own deadline suffices, as it already includes the ancestors'; a cancelled context past its
  // deadline reports the cancellation.
  if (const auto d = Deadline(); d && std::chrono::steady_clock::now() >= *d)
    return Error("context deadline exceeded", &kDeadline);
  return std::nullopt;
}

}  // namespace qiv::base
