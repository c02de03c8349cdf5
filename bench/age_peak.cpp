// Peak memory of one in-memory Decrypt of a 64 MiB file, relative to the
// ciphertext: the growth of ru_maxrss from before the ciphertext existed.
// The ciphertext is streamed into a reserved buffer so that making it
// costs no more than the ciphertext itself. The allocator is tuned as qiv
// does at start-up unless QIV_BENCH_NO_MALLOPT=1.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "age/age.h"

namespace {

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  using namespace qiv;
  const char* no_mallopt = std::getenv("QIV_BENCH_NO_MALLOPT");
  const bool tuned = no_mallopt == nullptr || std::string(no_mallopt) != "1";
  if (tuned) {
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }
  constexpr std::size_t kSize = 64 << 20;
  const auto id = age::X25519Identity::Generate();
  const auto r = id.Recipient();

  const long base = MaxRssKiB();
  base::Bytes ct;
  ct.reserve(kSize + kSize / age::kChunkSize * 16 + 4096);
  {
    auto w = age::Writer::Open(std::span(&r, 1), [&ct](age::ByteView b) -> base::Status {
      ct.insert(ct.end(), b.begin(), b.end());
      return {};
    });
    base::Bytes piece(age::kChunkSize);
    for (std::size_t off = 0; off < kSize; off += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(off + i * 7);
      if (!(*w)->Write(piece)) return 1;
    }
    if (!(*w)->Close()) return 1;
  }
  const long with_ct = MaxRssKiB();
  auto pt = age::Decrypt(ct, std::span(&id, 1));
  if (!pt || pt->size() != kSize) {
    std::fprintf(stderr, "age_peak: decrypt failed\n");
    return 1;
  }
  const long peak = MaxRssKiB();
  const double ct_kib = static_cast<double>(ct.size()) / 1024;
  std::printf("Decrypt of %.1f MiB (%s): peak RSS growth %.1f MiB = %.3fx the ciphertext (ciphertext alone %.3fx)\n",
              ct_kib / 1024, tuned ? "tuned allocator" : "glibc default allocator", (peak - base) / 1024.0,
              (peak - base) / ct_kib, (with_ct - base) / ct_kib);
  return 0;
}
