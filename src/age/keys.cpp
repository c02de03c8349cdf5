#include "age/keys.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "crypto/bech32.h"

namespace qiv::age {

namespace bech32 = crypto::bech32;

namespace {

constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";

}  // namespace

base::Result<X25519Recipient> X25519Recipient::Parse(std::string_view s) {
  auto d = bech32::Decode(s);
  if (!d) return base::FailWrap("malformed recipient: ", std::move(d.error()));
  if (d->upper) return base::Fail("malformed recipient: must be lower case");
  if (d->hrp != kRecipientHrp) return base::Fail("malformed recipient: not an X25519 recipient");
  if (d->data.size() != 32) {
    return base::Fail("malformed recipient: key is " + std::to_string(d->data.size()) +
                      " bytes, want 32");
  }
  crypto::Key32 pub;
  std::copy(d->data.begin(), d->data.end(), pub.begin());
  return X25519Recipient(pub);
}

std::string X25519Recipient::String() const { return bech32::Encode(kRecipientHrp, pub_); }

X25519Identity::X25519Identity(const crypto::Key32& secret)
    : secret_(secret), pub_(crypto::X25519Base(secret)) {}

X25519Identity::~X25519Identity() { crypto::Wipe(secret_); }

X25519Identity X25519Identity::Generate() {
  crypto::Key32 secret;
  crypto::RandomBytes(secret);
  X25519Identity id(secret);
  crypto::Wipe(secret);
  return id;
}

// Error texts never quote the input: it is a secret.
base::Result<X25519Identity> X25519Identity::Parse(std::string_view s) {
  auto d = bech32::Decode(s);
  if (!d) return base::FailWrap("malformed secret key: ", std::move(d.error()));
  if (!d->upper) return base::Fail("malformed secret key: must be upper case");
  if (d->hrp != kIdentityHrp) return base::Fail("malformed secret key: not an X25519 secret key");
  if (d->data.size() != 32) {
    return base::Fail("malformed secret key: key is " + std::to_string(d->data.size()) +
                      " bytes, want 32");
  }
  crypto::Key32 secret;
  std::copy(d->data.begin(), d->data.end(), secret.begin());
  X25519Identity id(secret);
  crypto::Wipe(secret);
  return id;
}

std::string X25519Identity::String() const {
  return base::UpperASCII(bech32::Encode(base::LowerASCII(kIdentityHrp), secret_));
}

}  // namespace qiv::age
