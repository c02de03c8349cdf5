/*
 * Converts X25519 recipients and identities to and from their Bech32 text. Both Parse functions go
 * through keyOf, which checks encoding, letter case, prefix and length in that order before a key
 * byte is copied out. An identity built from a secret derives its public half at construction, and
 * its destructor wipes the secret.
 */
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

// The 32-byte key of a Bech32 string with the given prefix, all in upper or
// all in lower case. `what` names the key in errors, which never quote the
// input: it may be a secret.
base::Status keyOf(std::string_view s, std::string_view hrp, bool upper, std::string_view what, crypto::Key32& out) {
  const std::string malformed = "malformed " + std::string(what) + ": ";
  auto d = bech32::Decode(s);
  if (!d) return base::FailWrap(malformed, std::move(d.error()));
  // Case is tested before the prefix, so a secret key typed in lower case is reported as a case
  // error and not as a foreign key.
  if (d->upper != upper) return base::Fail(malformed + (upper ? "must be upper case" : "must be lower case"));
  if (d->hrp != hrp) return base::Fail(malformed + "not an X25519 " + std::string(what));
  if (d->data.size() != out.size())
    return base::Fail(malformed + "key is " + std::to_string(d->data.size()) + " bytes, want 32");
  std::copy(d->data.begin(), d->data.end(), out.begin());
  return {};
}

}  // namespace

base::Result<X25519Recipient> X25519Recipient::Parse(std::string_view s) {
  crypto::Key32 pub;
  if (auto k = keyOf(s, kRecipientHrp, false, "recipient", pub); !k) return base::Fail(std::move(k.error()));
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
  // The identity keeps its own copy, so the local one is wiped separately.
  crypto::Wipe(secret);
  return id;
}

base::Result<X25519Identity> X25519Identity::Parse(std::string_view s) {
  crypto::Wiped<crypto::Key32> secret;
  if (auto k = keyOf(s, kIdentityHrp, true, "secret key", secret.v); !k) return base::Fail(std::move(k.error()));
  return X25519Identity(secret.v);
}

std::string X25519Identity::String() const {
  // Encoded in lower case first, because the Bech32 checksum is computed over the lower-case
  // prefix, then upper-cased as a whole.
  return base::UpperASCII(bech32::Encode(base::LowerASCII(kIdentityHrp), secret_));
}

}  // namespace qiv::age
