// Failures as values: an Error carries its text, an optional wrapped cause
// that stays inspectable, and an optional kind for identity checks.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::base {

// A kind is recognised by its address, never by its text.
struct ErrorKind {
  const char* name;
};

// The kinds base itself raises: a missing file (fs.h) and an ended context
// (context.h). A module's own kinds live in that module.
inline constexpr ErrorKind kNotExist{"file does not exist"};
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kDeadline{"deadline exceeded"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr, int status = 0)
      : message_(std::move(message)), kind_(kind), status_(status) {}

  // "prefix" + cause's message; the cause stays reachable through cause().
  static Error Wrap(std::string_view prefix, Error cause, const ErrorKind* kind = nullptr);
  // A new text with the cause attached (for "…: %w" forms whose text
  // continues after the cause, or replaces it).
  static Error WithCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  int status() const { return status_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first error in the chain (this one included) of the kind, or null.
  const Error* Find(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Dropping one unread is a
// compile error (the build sets -Werror=unused-result); where a failure truly
// does not matter, say so with Ignore(), which is what a reader can grep for.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}
};
using Status = Result<void>;

// Drops a result on purpose: the one sanctioned way to not look at an error.
template <typename T>
void Ignore(const Result<T>&) {}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace qiv::base
