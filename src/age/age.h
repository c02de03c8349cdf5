// age v1 (unarmoured, X25519 recipients): a streaming writer and reader,
// and the in-memory Encrypt/Decrypt built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "age/keys.h"
#include "base/error.h"
#include "base/text.h"

namespace qiv::age {

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kChunkSize = 64 * 1024;

// Bytes a Writer emits after its header for `plaintext` bytes: the
// plaintext and one 16-byte tag per chunk (an empty plaintext is one chunk).
constexpr std::size_t PayloadSize(std::size_t plaintext) {
  const std::size_t chunks = plaintext == 0 ? 1 : (plaintext + kChunkSize - 1) / kChunkSize;
  return plaintext + chunks * 16;
}

// What went wrong in a decryption, for callers and tests that tell the
// cases apart (Error::Is).
inline constexpr base::ErrorKind kErrHeader{"age: malformed header"};
inline constexpr base::ErrorKind kErrNoMatch{"age: no identity matched"};
inline constexpr base::ErrorKind kErrHeaderMAC{"age: bad header MAC"};
// A chunk that fails to authenticate, or a truncated or extended payload.
inline constexpr base::ErrorKind kErrPayload{"age: bad payload"};

// Receives encrypted output in order; an error stops the writer.
using Sink = std::function<base::Status(ByteView)>;
// Fills up to buf.size() bytes; returns how many, 0 at the end of input.
using Source = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;

// Encrypts a stream: Write any number of times, then Close to seal the
// last chunk. One chunk buffer is reused for the whole stream.
class Writer {
 public:
  static base::Result<std::unique_ptr<Writer>> Open(std::span<const X25519Recipient> recipients, Sink sink);
  virtual ~Writer() = default;
  virtual base::Status Write(ByteView data) = 0;
  virtual base::Status Close() = 0;
};

// Decrypts a stream. Read releases plaintext only from chunks that have
// authenticated; a truncated or extended file is an error at the end.
class Reader {
 public:
  static base::Result<std::unique_ptr<Reader>> Open(Source source, std::span<const X25519Identity> identities);
  virtual ~Reader() = default;
  // Returns bytes placed in out, 0 at a verified end of the stream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
};

base::Result<Bytes> Encrypt(ByteView plaintext, std::span<const X25519Recipient> recipients);
base::Result<Bytes> Decrypt(ByteView ciphertext, std::span<const X25519Identity> identities);

}  // namespace qiv::age
