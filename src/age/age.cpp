/*
 * Encrypts to X25519 recipients and decrypts with X25519 identities, either whole in memory or as
 * a stream. The output is a header that carries a fresh file key for the recipients, then a nonce,
 * then the plaintext in sealed chunks, the last one marked final. Both directions run a
 * ChunkCipher made from the file key and nonce; it is given no chunk index, so chunks must pass
 * through it once each and in order. The streaming writer has to be closed to produce the final
 * chunk, and the streaming reader has to be read until it returns 0 to confirm that chunk and the
 * end of input.
 */
#include "age/age.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "age/format.h"

namespace qiv::age {
namespace {

using detail::ChunkCipher;
using detail::FileKey;
using detail::kNonceSize;
using detail::kSealedChunkSize;
using detail::kTagSize;
using detail::Nonce;

using WipedFileKey = crypto::Wiped<FileKey>;

// Called before a key is drawn or the sink is touched, so a refused call leaves no output behind.
base::Status CheckRecipients(std::span<const X25519Recipient> recipients) {
  if (recipients.empty()) return base::Fail("no recipients");
  return {};
}

// The payload's chunk count: an empty plaintext still has its one (empty)
// final chunk.
std::size_t ChunkCount(std::size_t plaintext_size) {
  // Rounds up: 65536 bytes make one chunk, 65537 make two.
  return plaintext_size == 0 ? 1 : (plaintext_size + kChunkSize - 1) / kChunkSize;
}

// Gathers plaintext into chunks and passes each to the sink once sealed. Destroying the writer
// wipes the buffer but does not close the stream, so without Close the output lacks its final
// chunk and readers reject it as truncated.
class WriterImpl final : public Writer {
 public:
  WriterImpl(Sink sink, const FileKey& key, const Nonce& nonce)
      : sink_(std::move(sink)), cipher_(key, nonce), buf_(kSealedChunkSize) {}
  ~WriterImpl() override { crypto::Wipe(buf_); }

  // Data may arrive in pieces of any size. Output lags behind input: exactly one chunk written to
  // a new writer sends nothing until more data or Close follows.
  base::Status Write(ByteView data) override {
    if (auto s = Usable(); !s) return s;
    while (!data.empty()) {
      // A full chunk is sealed only once more data shows it is not the last.
      if (len_ == kChunkSize) {
        // Seals over its own input; the buffer is one tag longer than a chunk to leave room for
        // this.
        cipher_.Seal(ByteView(buf_).first(kChunkSize), false, buf_.data());
        len_ = 0;
        if (auto s = Emit(kSealedChunkSize); !s) return s;
      }
      // Whole chunks skip the copy into buf_. The comparison is strict because a remainder of
      // exactly one chunk may be the last. Writing 131072 bytes to a new writer seals the first
      // 65536 here and leaves the other 65536 waiting in buf_.
      if (len_ == 0 && data.size() > kChunkSize) {
        cipher_.Seal(data.first(kChunkSize), false, buf_.data());
        data = data.subspan(kChunkSize);
        if (auto s = Emit(kSealedChunkSize); !s) return s;
        continue;
      }
      const std::size_t n = std::min(kChunkSize - len_, data.size());
      std::memcpy(buf_.data() + len_, data.data(), n);
      len_ += n;
      data = data.subspan(n);
    }
    return {};
  }

  base::Status Close() override {
    if (auto s = Usable(); !s) return s;
    // len_ is 0 here only if no data was ever written, because Write always leaves at least one
    // byte pending. An empty final chunk therefore stands for an empty plaintext and nothing else.
    cipher_.Seal(ByteView(buf_).first(len_), true, buf_.data());
    closed_ = true;
    auto s = Emit(len_ + kTagSize);
    crypto::Wipe(buf_);
    return s;
  }

 private:
  base::Status Usable() const {
    // Tested before closed_, so after a Close that failed the caller still gets the sink's error.
    if (error_) return base::Fail(*error_);
    if (closed_) return base::Fail("age writer is closed");
    return {};
  }

  base::Status Emit(std::size_t n) {
    auto s = sink_(ByteView(buf_).first(n));
    // The cipher has already moved past this chunk, so the failure is kept for good: going on
    // would leave a gap in the output.
    if (!s) error_ = s.error();
    return s;
  }

  Sink sink_;
  ChunkCipher cipher_;
  base::Bytes buf_;  // plaintext of the pending chunk, sealed in place
  // Plaintext bytes waiting in buf_, from 0 to kChunkSize inclusive.
  std::size_t len_ = 0;
  bool closed_ = false;
  std::optional<base::Error> error_;
};

// Uses one buffer for input read ahead and for the chunk being handed out. Start must succeed
// before the first Read, since it creates the cipher that opening a chunk needs.
class ReaderImpl final : public Reader {
 public:
  explicit ReaderImpl(Source source) : source_(std::move(source)), buf_(kSealedChunkSize) {}
  ~ReaderImpl() override { crypto::Wipe(buf_); }

  base::Status Start(std::span<const X25519Identity> identities) {
    detail::HeaderScanner scanner;
    std::size_t header_end = 0;
    for (;;) {
      // A result of 0 means the header is not complete yet. Once eof_ is set the scan has to give
      // a length or an error, because ReadSome then adds nothing and another 0 would loop forever.
      auto end = scanner.Scan(ByteView(buf_).first(raw_end_), eof_);
      if (!end) return base::Fail(std::move(end.error()));
      if (*end > 0) {
        header_end = *end;
        break;
      }
      if (raw_end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      if (auto s = ReadSome(); !s) return s;
    }
    auto key = detail::OpenHeader(ByteView(buf_).first(header_end), identities);
    if (!key) return base::Fail(std::move(key.error()));
    // The key moves into the wiping holder, and the copy left in the result is erased at once
    // instead of lingering until return.
    WipedFileKey file_key{*key};
    crypto::Wipe(*key);

    // Reading ahead may have gone past the header; those bytes are the nonce and payload, so
    // consumption starts right behind it.
    raw_off_ = header_end;
    if (auto s = Fill(kNonceSize); !s) return s;
    if (raw_end_ - raw_off_ < kNonceSize) return base::Fail(detail::HeaderError("payload nonce is truncated"));
    Nonce nonce;
    std::memcpy(nonce.data(), buf_.data() + raw_off_, kNonceSize);
    raw_off_ += kNonceSize;
    cipher_.emplace(file_key.v, nonce);
    return {};
  }

  // Returns at least one byte, or 0 at the end; an empty out also gets 0, which says nothing about
  // the end. Chunks are handed out as they are opened, so the caller knows the file is complete
  // only when a read into a non-empty span returns 0.
  base::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (error_) return base::Fail(*error_);
    if (out.empty()) return 0;
    for (;;) {
      if (pt_off_ < pt_end_) {
        const std::size_t n = std::min(out.size(), pt_end_ - pt_off_);
        std::memcpy(out.data(), buf_.data() + pt_off_, n);
        pt_off_ += n;
        return n;
      }
      if (done_) return 0;
      // Runs only after the last plaintext has been handed out, because CheckEnd reads into the
      // buffer from its start.
      if (final_seen_) {
        if (auto s = CheckEnd(); !s) return Failed(s.error());
        done_ = true;
        crypto::Wipe(buf_);
        return 0;
      }
      auto n = NextChunk(out);
      if (!n) return Failed(n.error());
      // Zero means the chunk was opened in place, to be copied out on the next pass, or that it
      // was empty.
      if (*n > 0) return *n;
    }
  }

 private:
  base::Result<std::size_t> Failed(base::Error e) {
    // Drops opened plaintext not yet handed out and keeps the error, so each later Read repeats
    // it.
    crypto::Wipe(buf_);
    pt_off_ = pt_end_ = 0;
    error_ = e;
    return base::Fail(std::move(e));
  }

  // Reads once into the free end of the buffer, making room first: asked
  // for nothing, a source answers 0, which reads as the end of input.
  base::Status ReadSome() {
    if (eof_) return {};
    // Space already consumed is reclaimed first; the buffer grows only when all of it is still
    // needed.
    if (raw_end_ == buf_.size()) {
      if (raw_off_ > 0) {
        std::memmove(buf_.data(), buf_.data() + raw_off_, raw_end_ - raw_off_);
        raw_end_ -= raw_off_;
        raw_off_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    std::span<std::uint8_t> free = std::span(buf_).subspan(raw_end_);
    auto n = source_(free);
    if (!n) return base::Fail(std::move(n.error()));
    // A larger count would push raw_end_ past the buffer.
    if (*n > free.size()) return base::Fail("age: source returned more bytes than asked for");
    if (*n == 0) eof_ = true;
    raw_end_ += *n;
    return {};
  }

  // Reads until `want` unconsumed bytes are buffered or the input ends.
  base::Status Fill(std::size_t want) {
    // Running out of input is not an error here, so callers must check how much they got.
    while (raw_end_ - raw_off_ < want && !eof_) {
      if (auto s = ReadSome(); !s) return s;
    }
    return {};
  }

  // Opens the next chunk: straight into out when it fits, otherwise in
  // place for later Reads. Returns the bytes placed in out.
  base::Result<std::size_t> NextChunk(std::span<std::uint8_t> out) {
    // The previous chunk's plaintext is used up by now and may be overwritten. Moving the rest to
    // the front makes the next chunk start at offset 0, as the code below assumes.
    if (raw_off_ > 0) {
      std::memmove(buf_.data(), buf_.data() + raw_off_, raw_end_ - raw_off_);
      raw_end_ -= raw_off_;
      raw_off_ = 0;
    }
    if (auto s = Fill(kSealedChunkSize); !s) return base::Fail(std::move(s.error()));
    // Less than a full sealed chunk is possible only at the end of input; anything beyond one is
    // read-ahead for the next call.
    const std::size_t size = std::min(raw_end_, kSealedChunkSize);
    if (size == 0) {
      if (cipher_->chunks() == 0) return base::Fail(detail::PayloadError("payload is missing, file is truncated"));
      return base::Fail(detail::PayloadError("final payload chunk is missing, file is truncated"));
    }
    raw_off_ = size;
    // The size test comes first because the subtraction would wrap for a piece shorter than a tag.
    // Such a piece goes the in-place way, where the code after it relies on Open refusing it.
    const bool direct = size >= kTagSize && out.size() >= size - kTagSize;
    auto final = direct ? cipher_->Open(ByteView(buf_).first(size), out.data(), false)
                        : cipher_->Open(std::span(buf_).first(size), false);
    if (!final) return base::Fail(std::move(final.error()));
    // Decrypt works out the last chunk from the total size; here the result of Open tells.
    final_seen_ = *final;
    if (direct) return size - kTagSize;
    pt_off_ = 0;
    pt_end_ = size - kTagSize;
    return 0;
  }

  // After the final chunk the input must end.
  base::Status CheckEnd() {
    // Extra input may already be buffered, or still be in the source. Both are checked, and
    // emptying the buffer in between gives the source room, so that a 0 from it really means the
    // end.
    if (raw_end_ > raw_off_) return base::Fail(detail::PayloadError("trailing data after the final payload chunk"));
    raw_off_ = raw_end_ = 0;
    if (auto s = ReadSome(); !s) return s;
    if (raw_end_ > 0) return base::Fail(detail::PayloadError("trailing data after the final payload chunk"));
    return {};
  }

  Source source_;
  base::Bytes buf_;  // input read ahead, then each chunk opened in place
  // While a chunk is being handed out, its plaintext lies below raw_off_ and the read-ahead from
  // raw_off_ on, so the two never overlap.
  std::size_t raw_off_ = 0, raw_end_ = 0;  // unconsumed input in buf_
  std::size_t pt_off_ = 0, pt_end_ = 0;    // opened plaintext not yet handed out
  bool eof_ = false;
  bool final_seen_ = false;
  bool done_ = false;
  std::optional<ChunkCipher> cipher_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(std::span<const X25519Recipient> recipients, Sink sink) {
  if (auto s = CheckRecipients(recipients); !s) return base::Fail(std::move(s.error()));
  WipedFileKey key{crypto::RandomArray<detail::kFileKeySize>()};
  auto header = detail::BuildHeader(recipients, key.v);
  if (!header) return base::Fail(std::move(header.error()));
  const Nonce nonce = crypto::RandomArray<kNonceSize>();
  header->append(nonce.begin(), nonce.end());
  // The sink gets header and nonce before any Write; if it fails, no writer is returned.
  if (auto s = sink(base::AsBytes(*header)); !s) return base::Fail(std::move(s.error()));
  return std::make_unique<WriterImpl>(std::move(sink), key.v, nonce);
}

base::Result<std::unique_ptr<Reader>> Reader::Open(Source source, std::span<const X25519Identity> identities) {
  auto r = std::make_unique<ReaderImpl>(std::move(source));
  // Already reads from the source, so a bad header or a missing identity shows up here and payload
  // errors show up in Read.
  if (auto s = r->Start(identities); !s) return base::Fail(std::move(s.error()));
  return r;
}

// The output size is known up front, so each chunk is sealed straight into
// its final place: no whole-size temporary, no second pass.
base::Result<Bytes> Encrypt(ByteView plaintext, std::span<const X25519Recipient> recipients) {
  if (auto s = CheckRecipients(recipients); !s) return base::Fail(std::move(s.error()));
  WipedFileKey key{crypto::RandomArray<detail::kFileKeySize>()};
  auto header = detail::BuildHeader(recipients, key.v);
  if (!header) return base::Fail(std::move(header.error()));
  const Nonce nonce = crypto::RandomArray<kNonceSize>();
  ChunkCipher cipher(key.v, nonce);

  const std::size_t chunks = ChunkCount(plaintext.size());
  Bytes out;
  // This is the exact final size, one tag per chunk, so the resizes below never reallocate.
  out.reserve(header->size() + kNonceSize + plaintext.size() + chunks * kTagSize);
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  for (std::size_t i = 0; i < chunks; ++i) {
    const ByteView chunk = plaintext.subspan(i * kChunkSize, std::min(kChunkSize, plaintext.size() - i * kChunkSize));
    const std::size_t at = out.size();
    out.resize(at + chunk.size() + kTagSize);
    cipher.Seal(chunk, i + 1 == chunks, out.data() + at);
  }
  return out;
}

// The plaintext size follows from the ciphertext size; each chunk is opened
// straight into its place in the output. A failure wipes what was opened:
// no plaintext leaves a file that does not authenticate.
base::Result<Bytes> Decrypt(ByteView ciphertext, std::span<const X25519Identity> identities) {
  detail::HeaderScanner scanner;
  // The whole input is present, hence true: a header without an end is an error, not a request for
  // more.
  auto header_end = scanner.Scan(ciphertext, true);
  if (!header_end) return base::Fail(std::move(header_end.error()));
  auto key = detail::OpenHeader(ciphertext.first(*header_end), identities);
  if (!key) return base::Fail(std::move(key.error()));
  WipedFileKey file_key{*key};
  crypto::Wipe(*key);

  ByteView rest = ciphertext.subspan(*header_end);
  if (rest.size() < kNonceSize) return base::Fail(detail::HeaderError("payload nonce is truncated"));
  Nonce nonce;
  std::memcpy(nonce.data(), rest.data(), kNonceSize);
  const ByteView payload = rest.subspan(kNonceSize);
  // Without this, chunks would be 0 and chunks - 1 would wrap below.
  if (payload.empty()) return base::Fail(detail::PayloadError("payload is missing, file is truncated"));
  ChunkCipher cipher(file_key.v, nonce);

  // With sealed chunks of 65552 bytes, a payload of 65652 gives two chunks and a last_size of 100,
  // of which 84 are plaintext.
  const std::size_t chunks = (payload.size() + kSealedChunkSize - 1) / kSealedChunkSize;
  const std::size_t last_size = payload.size() - (chunks - 1) * kSealedChunkSize;
  if (last_size < kTagSize) return base::Fail(detail::ChunkError());
  Bytes out;
  // Enough for all the plaintext, so out never reallocates and leaves an old copy where the wipe
  // on failure cannot reach it.
  out.reserve(payload.size() - (chunks - 1) * kTagSize);
  auto fail = [&out](base::Error e) -> base::Result<Bytes> {
    crypto::Wipe(out);
    out.clear();
    return base::Fail(std::move(e));
  };
  for (std::size_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    const ByteView sealed = payload.subspan(i * kSealedChunkSize, last ? last_size : kSealedChunkSize);
    const std::size_t at = out.size();
    out.resize(at + sealed.size() - kTagSize);
    auto final = cipher.Open(sealed, out.data() + at, last);
    if (!final) return fail(std::move(final.error()));
    // The position by size and the final mark must agree. A file cut exactly between two chunks
    // has a plausible size, and only the missing mark gives it away.
    if (*final && !last) return fail(detail::PayloadError("trailing data after the final payload chunk"));
    if (!*final && last) return fail(detail::PayloadError("final payload chunk is missing, file is truncated"));
  }
  return out;
}

}  // namespace qiv::age
