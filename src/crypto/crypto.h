// Thin wrappers over OpenSSL's libcrypto. Nothing outside this module
// includes OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/unique.h"

// OpenSSL's context types as its own headers declare them, so that users of
// this module need not include OpenSSL.
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qiv::crypto {

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The system's random source. On failure the process ends with a message:
// callers never see an error.
void RandomBytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> RandomArray() {
  std::array<std::uint8_t, N> a;
  RandomBytes(a);
  return a;
}

void Wipe(std::span<std::uint8_t> b);
inline void Wipe(std::string& s) { Wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }

// A secret wiped when it goes: a key, a seed, a decoded secret, the text of
// a file that holds one. Moving it wipes what it leaves behind.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  explicit Wiped(T x) : v(std::move(x)) {}
  Wiped(Wiped&& o) noexcept : v(std::move(o.v)) { Wipe(o.v); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Wiped& operator=(Wiped&&) = delete;
  ~Wiped() { Wipe(v); }
};
bool ConstantTimeEqual(ByteView a, ByteView b);

Digest Sha256(ByteView data);
inline Digest Sha256(std::string_view s) { return Sha256(base::AsBytes(s)); }

// The owners of OpenSSL contexts; their free functions wrap OpenSSL's.
void FreeMdCtx(EVP_MD_CTX* c);
void FreeCipherCtx(EVP_CIPHER_CTX* c);
using MdCtx = base::UniquePtr<EVP_MD_CTX, FreeMdCtx>;
using CipherCtx = base::UniquePtr<EVP_CIPHER_CTX, FreeCipherCtx>;

class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(ByteView data);
  void Update(std::string_view s) { Update(base::AsBytes(s)); }
  Digest Final();

 private:
  MdCtx ctx_;
};

Digest HmacSha256(ByteView key, ByteView data);
// HKDF-SHA256 extract-and-expand into out.
void HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// X25519 scalar multiplication; nothing when the result is all zeros (a
// low-order point).
std::optional<Key32> X25519(const Key32& scalar, const Key32& point);
Key32 X25519Base(const Key32& scalar);

Key32 Ed25519PublicFromSeed(const Key32& seed);
// Pure Ed25519 with the key's 32-byte seed.
Signature Ed25519Sign(const Key32& seed, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// ChaCha20-Poly1305 (RFC 8439) with a reusable OpenSSL context, so chunked
// encryption does not allocate per chunk.
class ChaChaPoly {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kNonceSize = 12;
  explicit ChaChaPoly(const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // out must hold plaintext.size() + 16 bytes; may alias the plaintext.
  void Seal(const std::uint8_t nonce[kNonceSize], ByteView plaintext, std::uint8_t* out);
  // out must hold ciphertext.size() - 16 bytes; false when the tag fails.
  bool Open(const std::uint8_t nonce[kNonceSize], ByteView ciphertext, std::uint8_t* out);
  // Opens ciphertext||tag in place into its first size() - 16 bytes. On a
  // failed tag the buffer holds the ciphertext again, so a caller unsure of
  // the nonce (age's final-chunk flag) can try the other one.
  bool OpenInPlace(const std::uint8_t nonce[kNonceSize], std::span<std::uint8_t> sealed);

 private:
  CipherCtx enc_;
  CipherCtx dec_;
  Key32 key_;
};

}  // namespace qiv::crypto
