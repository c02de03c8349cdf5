// The age decryptor on hostile input, both ways in: the in-memory Decrypt
// and the streaming Reader fed in odd-sized pieces. The two must agree on
// success, on the plaintext, and on the kind of failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "age/age.h"
#include "fuzz_keys.h"

namespace {

using namespace qiv;

// Sizes that straddle the header, the 16-byte tag and the 64 KiB chunk
// boundaries; where a run starts in the cycle depends on the input.
constexpr std::size_t kPieces[] = {1, 2, 7, 61, 509, 4099, 65521, 65551, 65552, 65553, 131101};
constexpr std::size_t kReads[] = {1, 15, 16, 17, 4096, 65535, 65536, 65537, 200000};
constexpr std::size_t kNumPieces = std::size(kPieces);
constexpr std::size_t kNumReads = std::size(kReads);

const base::ErrorKind* KindOf(const base::Error& e) {
  for (const base::ErrorKind* k : {&age::kErrHeader, &age::kErrNoMatch, &age::kErrHeaderMAC, &age::kErrPayload}) {
    if (e.Is(*k)) return k;
  }
  return nullptr;
}

[[noreturn]] void Disagree(const char* what, const base::Error* a, const base::Error* b) {
  std::fprintf(stderr, "Decrypt and Reader disagree: %s\n  Decrypt: %s\n  Reader:  %s\n", what,
               a ? a->message().c_str() : "ok", b ? b->message().c_str() : "ok");
  std::abort();
}

// Streams the input through a Reader; returns the outcome and fills out
// with everything it released.
base::Status Stream(age::ByteView in, base::Bytes& out) {
  std::size_t pos = 0;
  std::size_t turn = in.size() % kNumPieces;
  auto source = [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min({buf.size(), kPieces[turn++ % kNumPieces], in.size() - pos});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return n;
  };
  auto reader = age::Reader::Open(source, std::span(&fuzz::AgeIdentity(), 1));
  if (!reader) return base::Fail(reader.error());
  static std::uint8_t buf[200000];
  std::size_t read_turn = in.size() % kNumReads;
  for (;;) {
    auto n = (*reader)->Read(std::span(buf, kReads[read_turn++ % kNumReads]));
    if (!n) {
      // A failed reader stays failed.
      if ((*reader)->Read(std::span(buf, 1))) {
        std::fprintf(stderr, "Reader: a read after an error succeeded\n");
        std::abort();
      }
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  auto again = (*reader)->Read(std::span(buf, 1));
  if (!again || *again != 0) {
    std::fprintf(stderr, "Reader: a read after the end did not return 0\n");
    std::abort();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const age::ByteView in(data, size);
  auto whole = age::Decrypt(in, std::span(&fuzz::AgeIdentity(), 1));
  base::Bytes streamed_out;
  auto streamed = Stream(in, streamed_out);

  if (whole && !streamed) Disagree("success", nullptr, &streamed.error());
  if (!whole && streamed) Disagree("success", &whole.error(), nullptr);
  if (whole && *whole != streamed_out) Disagree("plaintext", nullptr, nullptr);
  if (!whole && KindOf(whole.error()) != KindOf(streamed.error()))
    Disagree("kind of failure", &whole.error(), &streamed.error());
  return 0;
}
