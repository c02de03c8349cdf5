/*
 * Derives a payload key from the file key and nonce, then seals or opens chunks under nonces that
 * encode position and finality, so a chunk moved to another position fails to authenticate. The
 * counter ties each call to the next: chunks must be passed in stream order. One ChunkCipher
 * therefore serves one pass in one direction.
 */
#include "age/format.h"

namespace qiv::age::detail {
namespace {

crypto::Wiped<crypto::Key32> PayloadKey(const FileKey& file_key, const Nonce& nonce) {
  crypto::Wiped<crypto::Key32> key;
  crypto::HkdfSha256(file_key, nonce, base::AsBytes("payload"), key.v);
  return key;
}

}  // namespace

ChunkCipher::ChunkCipher(const FileKey& file_key, const Nonce& nonce)
    : aead_(PayloadKey(file_key, nonce).v) {}

// 11-byte big-endian chunk counter, then the final-chunk flag.
const std::uint8_t* ChunkCipher::NonceFor(bool last) {
  // Counter 258 gives nonce_[9] = 1 and nonce_[10] = 2; bytes 0 to 2 stay zero.
  for (int i = 0; i < 8; ++i) nonce_[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  nonce_[11] = last ? 1 : 0;
  return nonce_;
}

void ChunkCipher::Seal(ByteView plaintext, bool last, std::uint8_t* out) {
  aead_.Seal(NonceFor(last), plaintext, out);
  ++counter_;
}

template <typename TryOpen>
base::Result<bool> ChunkCipher::OpenWith(std::size_t sealed_size, bool expect_final, TryOpen try_open) {
  if (sealed_size < kTagSize) return base::Fail(ChunkError());
  bool final = true;
  if (sealed_size == kSealedChunkSize) {
    // The second attempt reads the same bytes, so an in-place open that fails must leave them
    // unchanged.
    if (try_open(NonceFor(expect_final))) {
      final = expect_final;
    } else if (try_open(NonceFor(!expect_final))) {
      final = !expect_final;
    } else {
      return base::Fail(ChunkError());
    }
  } else if (!try_open(NonceFor(true))) {
    return base::Fail(ChunkError());
  }
  // Sixteen bytes are a tag alone: accepted as chunk 0, the empty payload, but refused once
  // counter_ is above 0.
  if (final && sealed_size == kTagSize && counter_ > 0)
    return base::Fail(PayloadError("final payload chunk is empty, file may be corrupted or tampered with"));
  ++counter_;
  return final;
}

base::Result<bool> ChunkCipher::Open(std::span<std::uint8_t> sealed, bool expect_final) {
  return OpenWith(sealed.size(), expect_final,
                  [&](const std::uint8_t* nonce) { return aead_.OpenInPlace(nonce, sealed); });
}

base::Result<bool> ChunkCipher::Open(ByteView sealed, std::uint8_t* out, bool expect_final) {
  return OpenWith(sealed.size(), expect_final,
                  [&](const std::uint8_t* nonce) { return aead_.Open(nonce, sealed, out); });
}

}  // namespace qiv::age::detail
