// age Encrypt and Decrypt beside their limit: OpenSSL's ChaCha20-Poly1305
// alone over the same bytes in the same 64 KiB chunks (one context, a
// nonce per chunk, a preallocated output buffer). Rates are bytes of
// plaintext per CPU second; the summary gives medians over interleaved
// repetitions and ours/limit ratios.
//
// Like qiv at start-up, main keeps large freed buffers in the heap
// (mallopt) so a fresh 64 MiB output does not pay page faults on every
// call; QIV_BENCH_NO_MALLOPT=1 measures with glibc's defaults instead.
#include <malloc.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "age/age.h"

namespace {

using namespace qiv;

// Length of the Poly1305 tag that follows each sealed chunk, so a full chunk takes kChunkSize + 16
// bytes in the output.
constexpr std::size_t kTag = 16;
// Generated on the first call and then kept for the whole run. Cipher encrypts to this identity
// and Decrypt opens with it, so both must see the same one.
const age::X25519Identity& Identity() {
  static const age::X25519Identity id = age::X25519Identity::Generate();
  return id;
}

// Builds the plaintext of each size once. A std::map never moves its elements, so a returned
// reference stays good when other sizes are added later.
const base::Bytes& Plain(std::size_t n) {
  static std::map<std::size_t, base::Bytes> cache;
  auto& b = cache[n];
  if (b.size() != n) {
    b.resize(n);
    // The low byte of i * 131 runs through all 256 values, and i >> 12 shifts the pattern by one
    // every 4096 bytes: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  }
  return b;
}

// Encrypts Plain(n) once per size and hands out the same ciphertext afterwards. An age file has a
// header even for empty input, so an empty entry can only mean not made yet.
const base::Bytes& Cipher(std::size_t n) {
  static std::map<std::size_t, base::Bytes> cache;
  auto& b = cache[n];
  if (b.empty()) {
    const auto r = Identity().Recipient();
    b = *age::Encrypt(Plain(n), std::span(&r, 1));
  }
  return b;
}

// Each iteration makes and frees its own output, so the cost of allocation is part of this rate,
// while LimitSeal writes into one buffer.
void Encrypt(benchmark::State& st, std::size_t n) {
  const auto r = Identity().Recipient();
  const auto& pt = Plain(n);
  for (auto _ : st) {
    auto ct = age::Encrypt(pt, std::span(&r, 1));
    if (!ct) st.SkipWithError(ct.error().message().c_str());
    benchmark::DoNotOptimize(ct->data());
  }
  // Counts plaintext, not ciphertext, so that all four benchmarks share one unit. This call is
  // also what yields the bytes_per_second counter that Reporter reads.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

void Decrypt(benchmark::State& st, std::size_t n) {
  const auto& ct = Cipher(n);
  for (auto _ : st) {
    auto pt = age::Decrypt(ct, std::span(&Identity(), 1));
    if (!pt || pt->size() != n) st.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(pt->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// The raw AEAD with age's chunk nonces: 11-byte counter, final flag.
struct Raw {
  // One context serves all chunks: the key is set up once, and each chunk then changes only the
  // nonce.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {7};
  unsigned char nonce[12] = {};
  // Sets cipher, key and direction but no nonce, which each chunk supplies. An object made for
  // sealing cannot open, so LimitOpen holds one of each.
  Raw(bool enc) {
    if (enc ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1
            : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1)
      std::abort();
  }
  ~Raw() { EVP_CIPHER_CTX_free(ctx); }
  // Writes i big-endian into bytes 3 to 10, leaving bytes 0 to 2 zero: i = 258 puts 1 in byte 9
  // and 2 in byte 10. The next call overwrites the returned array.
  const unsigned char* Nonce(std::uint64_t i, bool last) {
    for (int b = 0; b < 8; ++b) nonce[10 - b] = static_cast<unsigned char>(i >> (8 * b));
    nonce[11] = last;
    return nonce;
  }
};

// Rounds up: 65536 bytes make 1 chunk and 65537 make 2. Empty input still has one chunk, since age
// ends each file with a chunk marked final.
std::size_t Chunks(std::size_t n) { return n == 0 ? 1 : (n + age::kChunkSize - 1) / age::kChunkSize; }

// Seals n bytes into out as chunk, tag, chunk, tag. The caller must provide n + Chunks(n) * kTag
// bytes.
bool RawSeal(Raw& raw, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const std::size_t chunks = Chunks(n);
  for (std::size_t i = 0; i < chunks; ++i) {
    // Only the last chunk can be shorter than kChunkSize; for 1 KiB it is the single chunk, with m
    // = 1024.
    const std::size_t m = std::min(age::kChunkSize, n - i * age::kChunkSize);
    std::uint8_t* o = out + i * (age::kChunkSize + kTag);
    int len = 0, fin = 0;
    // The null cipher and key keep those set by the constructor. The tag exists only after
    // EncryptFinal, so it is fetched last and put right behind the chunk's m bytes.
    if (EVP_EncryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, raw.Nonce(i, i + 1 == chunks)) != 1 ||
        EVP_EncryptUpdate(raw.ctx, o, &len, in + i * age::kChunkSize, static_cast<int>(m)) != 1 ||
        EVP_EncryptFinal_ex(raw.ctx, o + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_GET_TAG, kTag, o + m) != 1)
      return false;
  }
  return true;
}

void LimitSeal(benchmark::State& st, std::size_t n) {
  Raw raw(true);
  const auto& pt = Plain(n);
  // Allocated before the loop, so no iteration pays for it. For 1 MiB this is 16 chunks and 256
  // bytes of tags.
  base::Bytes out(n + Chunks(n) * kTag);
  for (auto _ : st) {
    if (!RawSeal(raw, pt.data(), n, out.data())) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// Seals once outside the timed loop and then opens that same buffer again and again. Both contexts
// hold the same key, without which no tag would match.
void LimitOpen(benchmark::State& st, std::size_t n) {
  Raw seal(true), raw(false);
  const auto& pt = Plain(n);
  const std::size_t chunks = Chunks(n);
  base::Bytes sealed(n + chunks * kTag), out(n);
  if (!RawSeal(seal, pt.data(), n, sealed.data())) std::abort();
  for (auto _ : st) {
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t m = std::min(age::kChunkSize, n - i * age::kChunkSize);
      std::uint8_t* in = sealed.data() + i * (age::kChunkSize + kTag);
      int len = 0, fin = 0;
      // The expected tag must be set before DecryptFinal, which compares it and fails on a
      // mismatch.
      if (EVP_DecryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, raw.Nonce(i, i + 1 == chunks)) != 1 ||
          EVP_DecryptUpdate(raw.ctx, out.data() + i * age::kChunkSize, &len, in, static_cast<int>(m)) != 1 ||
          EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_SET_TAG, kTag, in + m) != 1 ||
          EVP_DecryptFinal_ex(raw.ctx, out.data() + i * age::kChunkSize + len, &fin) != 1)
        st.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// main uses this both to register a benchmark and to look up its median, so the two names agree:
// 1024 gives 1KiB, 64 << 20 gives 64MiB.
std::string SizeName(std::size_t n) {
  return n >= (1 << 20) ? std::to_string(n >> 20) + "MiB" : std::to_string(n >> 10) + "KiB";
}

// Prints the usual table, and remembers each median rate for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  std::map<std::string, double> median;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Mean and deviation rows arrive here too and are passed over. function_name carries no
      // aggregate suffix, so the key is the registered name, such as encrypt/age/1MiB.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
        median[r.run_name.function_name] = r.counters.at("bytes_per_second").value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* no_mallopt = std::getenv("QIV_BENCH_NO_MALLOPT");
  // Only the exact value 1 turns the tuning off; an empty value or 0 leaves it on.
  const bool tuned = no_mallopt == nullptr || std::string(no_mallopt) != "1";
  if (tuned) {
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }

  // Interleaved repetitions and medians: the machine is shared and noisy.
  std::vector<char*> args(argv, argv + argc);
  // Named variables, because args holds pointers into their text.
  std::string reps = "--benchmark_repetitions=9", inter = "--benchmark_enable_random_interleaving=true",
              agg = "--benchmark_report_aggregates_only=true";
  // Placed ahead of the user's own flags, so a repetition count given on the command line comes
  // later and wins.
  args.insert(args.begin() + 1, {reps.data(), inter.data(), agg.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  const std::size_t sizes[] = {1 << 10, 1 << 20, 64 << 20};
  for (std::size_t s : sizes) {
    // Makes the key, plaintext and ciphertext now, so that none of that work falls within a
    // benchmark.
    Cipher(s);
    benchmark::RegisterBenchmark(("encrypt/age/" + SizeName(s)).c_str(), Encrypt, s);
    benchmark::RegisterBenchmark(("encrypt/limit/" + SizeName(s)).c_str(), LimitSeal, s);
  }
  for (std::size_t s : sizes) {
    benchmark::RegisterBenchmark(("decrypt/age/" + SizeName(s)).c_str(), Decrypt, s);
    benchmark::RegisterBenchmark(("decrypt/limit/" + SizeName(s)).c_str(), LimitOpen, s);
  }

  std::printf("allocator: %s\n", tuned ? "mallopt M_MMAP_THRESHOLD=512MiB M_TRIM_THRESHOLD=512MiB, as qiv sets at start-up"
                                       : "glibc defaults (QIV_BENCH_NO_MALLOPT=1)");
  std::fflush(stdout);
  Reporter reporter(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nmedians, %s\n%-8s %-7s %12s %12s %7s\n", tuned ? "tuned allocator" : "glibc default allocator", "op",
              "size", "ours MB/s", "limit MB/s", "ratio");
  for (const char* op : {"encrypt", "decrypt"}) {
    for (std::size_t s : sizes) {
      const std::string name(op), size = SizeName(s);
      const auto ours = reporter.median.find(name + "/age/" + size);
      const auto limit = reporter.median.find(name + "/limit/" + size);
      // A benchmark that was filtered out or failed has no median; its row is left out.
      if (ours == reporter.median.end() || limit == reporter.median.end()) continue;
      // A ratio of 0.900 means age reaches 90% of the bare cipher's rate.
      std::printf("%-8s %-7s %12.0f %12.0f %7.3f\n", op, SizeName(s).c_str(), ours->second / 1e6,
                  limit->second / 1e6, ours->second / limit->second);
    }
  }
  return 0;
}
