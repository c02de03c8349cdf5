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

void Context::Cancel() const {
  if (state_) state_->canceled = true;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled) return Error("context canceled", &kCanceled);
  }
  if (const auto d = Deadline(); d && std::chrono::steady_clock::now() >= *d)
    return Error("context deadline exceeded", &kDeadline);
  return std::nullopt;
}

}  // namespace qiv::base
