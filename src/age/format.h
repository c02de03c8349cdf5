// The pieces of the age v1 format that the streaming and in-memory paths
// share: the header (build, scan, parse, unwrap) and the STREAM chunk cipher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.h"
#include "age/keys.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace qiv::age::detail {

inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kTagSize = crypto::ChaChaPoly::kTagSize;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
// No real header comes near this; it bounds what a hostile stream can make
// a reader buffer before the header ends.
inline constexpr std::size_t kMaxHeaderSize = 1 << 20;

using FileKey = std::array<std::uint8_t, kFileKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

base::Error HeaderError(std::string detail);
base::Error PayloadError(std::string detail);
base::Error ChunkError();

// The whole header text, MAC line included.
base::Result<std::string> BuildHeader(std::span<const X25519Recipient> recipients, const FileKey& key);

// Finds the end of the header (just past the MAC line) in input that may
// still be arriving. Returns 0 while more input is needed; fails as soon as
// the bytes cannot start an age header, when they grow past
// kMaxHeaderSize, or at the end of input without a MAC line.
class HeaderScanner {
 public:
  base::Result<std::size_t> Scan(ByteView input, bool at_end);

 private:
  std::size_t line_start_ = 0;
};

// Parses the header, unwraps the file key with the first identity that
// opens an X25519 stanza, and checks the MAC.
base::Result<FileKey> OpenHeader(ByteView header, std::span<const X25519Identity> identities);

// Seals and opens the payload's chunks in order.
class ChunkCipher {
 public:
  ChunkCipher(const FileKey& file_key, const Nonce& nonce);
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // out holds plaintext.size() + 16 bytes and may alias the plaintext.
  void Seal(ByteView plaintext, bool last, std::uint8_t* out);

  // Opens the next chunk; true when it is the final chunk. A full-size chunk
  // may be either kind, so both flags are tried, the likely one first; a
  // shorter one must be final. An empty final chunk is refused unless it is
  // the only chunk.
  // In place: the plaintext lands at the start of sealed.
  base::Result<bool> Open(std::span<std::uint8_t> sealed, bool expect_final);
  // Out of place: out holds sealed.size() - 16 bytes.
  base::Result<bool> Open(ByteView sealed, std::uint8_t* out, bool expect_final);

  std::uint64_t chunks() const { return counter_; }

 private:
  template <typename TryOpen>
  base::Result<bool> OpenWith(std::size_t sealed_size, bool expect_final, TryOpen try_open);
  const std::uint8_t* NonceFor(bool last);

  crypto::ChaChaPoly aead_;
  std::uint64_t counter_ = 0;
  std::uint8_t nonce_[crypto::ChaChaPoly::kNonceSize] = {};
};

}  // namespace qiv::age::detail
