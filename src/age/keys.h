// age v1 X25519 key material and its Bech32 text forms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace qiv::age {

class X25519Recipient {
 public:
  X25519Recipient() = default;
  explicit X25519Recipient(const crypto::Key32& pub) : pub_(pub) {}
  // "age1…" (lower-case Bech32). Errors name what is wrong.
  static base::Result<X25519Recipient> Parse(std::string_view s);
  std::string String() const;
  const crypto::Key32& Bytes() const { return pub_; }
  bool operator==(const X25519Recipient&) const = default;

 private:
  crypto::Key32 pub_{};
};

class X25519Identity {
 public:
  X25519Identity() = default;
  explicit X25519Identity(const crypto::Key32& secret);
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity();

  // 32 bytes from the system's random source.
  static X25519Identity Generate();
  // "AGE-SECRET-KEY-1…" (upper-case Bech32 only).
  static base::Result<X25519Identity> Parse(std::string_view s);
  std::string String() const;
  X25519Recipient Recipient() const { return X25519Recipient(pub_); }
  const crypto::Key32& Secret() const { return secret_; }

 private:
  crypto::Key32 secret_{};
  crypto::Key32 pub_{};
};

}  // namespace qiv::age
