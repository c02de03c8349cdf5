// Opening a message. The first byte picks the mode:
//   0: the rest is the plaintext body, encrypted here to our identity so
//      the fuzzer reaches the JSON, id and signature checks;
//   1: the rest is the ciphertext as it came;
//   2: the rest is the content of a message a peer seals to us, which must
//      open to the same text (JSON escaping of arbitrary text).
// Whatever opens must open again, unchanged, after a re-encode.
#include <cstdio>
#include <cstdlib>

#include "envelope/envelope.h"
#include "fuzz_keys.h"

namespace {

using namespace qiv;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "message: %s\n", what);
  std::abort();
}

bool Same(const envelope::Message& a, const envelope::Message& b) {
  return a.V == b.V && a.From == b.From && a.FromSignPub == b.FromSignPub && a.FromAgeRecipient == b.FromAgeRecipient &&
         a.To == b.To && a.Created == b.Created && a.Content == b.Content && a.Sig == b.Sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string own_id = fuzz::Own().ID();
  const age::X25519Identity& own = fuzz::Own().AgeID;
  const age::X25519Recipient to_own = own.Recipient();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const int mode = data[0] % 3;

  base::Bytes ciphertext;
  if (mode == 0) {
    auto ct = envelope::Encrypt(rest, std::span(&to_own, 1));
    if (!ct) Die("encrypting the body failed");
    ciphertext = std::move(*ct);
  } else if (mode == 1) {
    ciphertext.assign(rest.begin(), rest.end());
  } else {
    const std::string_view content = base::AsText(rest);
    auto ct = envelope::SealMessage(fuzz::Peer(), {own_id}, content, std::span(&to_own, 1),
                                    base::Instant(std::chrono::seconds(1767225600)));
    if (!ct) {
      if (base::ValidUTF8(content)) Die("sealing valid text failed");
      return 0;
    }
    ciphertext = std::move(*ct);
  }

  auto m = envelope::OpenMessage(ciphertext, own_id, own);
  if (mode == 2) {
    if (!m) {
      std::fprintf(stderr, "a sealed message does not open: %s\n", m.error().message().c_str());
      std::abort();
    }
    if (m->Content != base::AsText(rest)) Die("content changed between seal and open");
  }
  if (!m) return 0;
  if (envelope::AgentID(m->FromSignPub, m->FromAgeRecipient) != m->From) Die("opened with a mismatched sender id");
  if (!crypto::Ed25519Verify(m->FromSignPub, base::AsBytes(envelope::signedBytes(*m)), m->Sig))
    Die("opened with a bad signature");

  const std::string body = envelope::EncodeMessage(*m);
  auto ct = envelope::Encrypt(base::AsBytes(body), std::span(&to_own, 1));
  if (!ct) Die("encrypting the re-encoded body failed");
  auto again = envelope::OpenMessage(*ct, own_id, own);
  if (!again) {
    std::fprintf(stderr, "re-encoded message no longer opens: %s\n", again.error().message().c_str());
    std::abort();
  }
  if (!Same(*m, *again)) Die("re-encoded message opens to different fields");
  return 0;
}
