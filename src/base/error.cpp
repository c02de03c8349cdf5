/*
 * Builds error chains by moving each cause into shared immutable storage, and searches them from
 * the outermost error inwards.
 */
#include "base/error.h"

namespace qiv::base {

Error Error::Wrap(std::string_view prefix, Error cause, const ErrorKind* kind) {
  std::string text(prefix);
  // The text must be taken before the cause is moved into the new error.
  text += cause.message_;
  Error e = WithCause(std::move(text), std::move(cause));
  e.kind_ = kind;
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error* Error::Find(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return e;
  }
  return nullptr;
}

bool Error::Is(const ErrorKind& kind) const { return Find(kind) != nullptr; }

}  // namespace qiv::base
