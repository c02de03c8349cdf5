/*
 * Wraps libcrypto's random source, hashes, key derivation, curve operations and AEAD cipher in
 * functions over spans and fixed-size arrays. Failures a caller could not act on go to Die and end
 * the process, while outcomes that depend on the input, such as a bad signature, a wrong tag or an
 * all-zero shared secret, come back as false or nullopt. The curve functions build their key
 * objects anew on every call. ChaChaPoly instead holds two keyed contexts and changes just the
 * nonce per message, so calls on one object alter shared state and must not overlap.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qiv::crypto {
namespace {

// The text is printed, so it must name an operation and hold no key material. The flush comes
// first because abort need not flush stdio streams.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qiv: fatal: %s failed\n", what);
  std::fflush(stderr);
  std::abort();
}

// Keys are made by algorithm name: the numeric-type path walks OpenSSL's
// legacy method tables first, which costs a short command most of its run.
EVP_PKEY* RawKey(int type, const std::uint8_t* key, bool is_private) {
  // A type other than X25519 is taken as Ed25519. Exactly 32 bytes are read from key with no
  // length check here, and the caller owns the result, which is null when OpenSSL refuses the key.
  const char* name = type == EVP_PKEY_X25519 ? "X25519" : "ED25519";
  EVP_PKEY* k = is_private ? EVP_PKEY_new_raw_private_key_ex(nullptr, name, nullptr, key, 32)
                           : EVP_PKEY_new_raw_public_key_ex(nullptr, name, nullptr, key, 32);
  return k;
}

using Pkey = base::UniquePtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = base::UniquePtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace

void FreeMdCtx(EVP_MD_CTX* c) { EVP_MD_CTX_free(c); }
void FreeCipherCtx(EVP_CIPHER_CTX* c) { EVP_CIPHER_CTX_free(c); }

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes counts in int, so one request must stay within 2^31 - 1 bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Die("random source");
}

void Wipe(std::span<std::uint8_t> b) {
  // A plain memset on memory about to be released may be optimised away; OPENSSL_cleanse is not.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Lengths are compared openly and so must not be secret. For equal lengths the time taken does
  // not tell where the bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Digest Sha256(ByteView data) {
  Digest d;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) Die("SHA-256");
  return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) Die("SHA-256");
}
void Sha256Hasher::Update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) Die("SHA-256");
}
// Ends the hash: the context is not set up again, so neither Update nor a second Final may follow.
Digest Sha256Hasher::Final() {
  Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) != 1) Die("SHA-256");
  return d;
}

Digest HmacSha256(ByteView key, ByteView data) {
  Digest d;
  unsigned int n = 0;
  // An empty span may carry a null pointer, so a valid address is passed along with length 0.
  static const std::uint8_t kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), d.data(), &n) ==
      nullptr)
    Die("HMAC-SHA-256");
  return d;
}

void HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  static const std::uint8_t kZero = 0;
  // len goes in as the room in out and comes back as the bytes written; a difference is fatal.
  // HKDF-SHA-256 yields at most 255 * 32 = 8160 bytes, so a longer out ends the process too.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &kZero : salt.data(),
                                  static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &kZero : ikm.data(),
                                 static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.empty() ? &kZero : info.data(),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
    Die("HKDF-SHA-256");
}

std::optional<Key32> X25519(const Key32& scalar, const Key32& point) {
  Pkey priv(RawKey(EVP_PKEY_X25519, scalar.data(), true));
  Pkey pub(RawKey(EVP_PKEY_X25519, point.data(), false));
  if (!priv || !pub) Die("X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  // Setup failures are fatal, but from the peer key on a failure is put down to the point given
  // and reported as nullopt.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) Die("X25519");
  // OpenSSL refuses a peer key that yields the all-zero shared secret.
  if (EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32)
    return std::nullopt;
  static const Key32 kZero{};
  // A second check for the all-zero secret, independent of the derive call's own refusal. The
  // comparison is constant-time because out is secret.
  if (CRYPTO_memcmp(out.data(), kZero.data(), 32) == 0) return std::nullopt;
  return out;
}

namespace {

// The public key of a private key (an X25519 scalar, an Ed25519 seed).
Key32 PublicOf(int type, const Key32& secret) {
  const bool x25519 = type == EVP_PKEY_X25519;
  const char* what = x25519 ? "X25519" : "Ed25519";
  // Building the private key object also derives its public half, which is then read back as raw
  // bytes.
  Pkey priv(RawKey(type, secret.data(), true));
  if (!priv) Die(x25519 ? "X25519 key" : "Ed25519 key");
  Key32 out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != 32) Die(what);
  return out;
}

}  // namespace

Key32 X25519Base(const Key32& scalar) { return PublicOf(EVP_PKEY_X25519, scalar); }

Key32 Ed25519PublicFromSeed(const Key32& seed) { return PublicOf(EVP_PKEY_ED25519, seed); }

Signature Ed25519Sign(const Key32& seed, ByteView message) {
  Pkey priv(RawKey(EVP_PKEY_ED25519, seed.data(), true));
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  size_t len = sig.size();
  static const std::uint8_t kEmpty = 0;
  // The digest argument is null because Ed25519 does its own hashing, and the message goes through
  // the one-shot call since the scheme needs it whole.
  if (!priv || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, priv.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kEmpty : message.data(),
                     message.size()) != 1 ||
      len != 64)
    Die("Ed25519 signing");
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  // The sizes are checked first because RawKey reads 32 bytes whatever the span holds. Unlike in
  // signing, every failure here returns false, as key and signature may come from a stranger.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey pub(RawKey(EVP_PKEY_ED25519, public_key.data(), false));
  if (!pub) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  static const std::uint8_t kEmpty = 0;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          message.empty() ? &kEmpty : message.data(), message.size()) == 1;
}

ChaChaPoly::ChaChaPoly(const Key32& key)
    : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()), key_(key) {
  // Cipher and key are set without a nonce; later Init calls pass null for both and so keep them.
  // The encrypting context also serves OpenInPlace, which needs it to undo a failed attempt.
  if (!enc_ || !dec_ ||
      EVP_EncryptInit_ex(enc_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    Die("ChaCha20-Poly1305 setup");
}

ChaChaPoly::~ChaChaPoly() { Wipe(key_); }

void ChaChaPoly::Seal(const std::uint8_t nonce[kNonceSize], ByteView plaintext, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = enc_.get();
  int len = 0;
  int fin = 0;
  // Setting the nonce starts a new message; the caller must not repeat one under the same key, or
  // the key stream repeats. The tag can be fetched only after Final and goes right behind the
  // text: 100 bytes of plaintext fill out[0..99] and the tag out[100..115].
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) != 1)
    Die("ChaCha20-Poly1305 seal");
}

bool ChaChaPoly::Open(const std::uint8_t nonce[kNonceSize], ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = dec_.get();
  // Exactly 16 bytes of input give n = 0, an empty message whose tag is still checked.
  const std::size_t n = ciphertext.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) Die("ChaCha20-Poly1305 open");
  if (n > 0 && EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // Update has already written plaintext to out before the tag is checked here, so a mismatch
  // wipes it. The output counts for nothing until true is returned.
  if (EVP_DecryptFinal_ex(c, out + len, &fin) != 1) {
    Wipe({out, n});
    return false;
  }
  return true;
}

bool ChaChaPoly::OpenInPlace(const std::uint8_t nonce[kNonceSize], std::span<std::uint8_t> sealed) {
  if (sealed.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = dec_.get();
  const std::size_t n = sealed.size() - kTagSize;
  std::uint8_t* data = sealed.data();
  int len = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) Die("ChaCha20-Poly1305 open");
  if (n > 0 && EVP_DecryptUpdate(c, data, &len, data, static_cast<int>(n)) != 1) Die("ChaCha20-Poly1305 open");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + n) != 1) Die("ChaCha20-Poly1305 open");
  if (EVP_DecryptFinal_ex(c, data + len, &fin) == 1) return true;
  // The same key stream applied again restores the ciphertext; the tag
  // bytes were never written.
  EVP_CIPHER_CTX* e = enc_.get();
  // The nonce must be the one just used for decryption. No Final follows, as the tag this context
  // could compute is not wanted; the next Init starts it afresh.
  if (EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce) != 1 ||
      (n > 0 && EVP_EncryptUpdate(e, data, &len, data, static_cast<int>(n)) != 1))
    Die("ChaCha20-Poly1305 open");
  return false;
}

}  // namespace qiv::crypto
