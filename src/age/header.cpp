/*
 * Builds the text header that carries a file key to its X25519 recipients, and on the reading side
 * finds, parses and opens it. BuildHeader wraps the same file key once per recipient and closes
 * the text with a MAC keyed from that file key. For reading, HeaderScanner::Scan gives the
 * header's length and OpenHeader takes exactly those bytes: ParseHeader splits them into stanzas,
 * WrapKey derives the wrap key for a stanza and identity pair, and the unwrapped file key then
 * verifies the MAC. Parsed structures hold views into the header bytes, so those must stay alive
 * until OpenHeader returns.
 */
#include <algorithm>
#include <optional>

#include "age/format.h"
#include "crypto/age_version.h"

namespace qiv::age::detail {
namespace {

constexpr std::string_view kVersionLine = crypto::kAgeVersionLine;
// What every version's line starts with ("age-encryption.org/").
constexpr std::string_view kVersionPrefix = kVersionLine.substr(0, kVersionLine.rfind('/') + 1);
constexpr std::size_t kColumns = 64;
// 32 MAC bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without
// padding.
constexpr std::size_t kMacBase64Size = 43;

struct Stanza {
  std::vector<std::string_view> args;  // args[0] is the type
  base::Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  ByteView mac_input;  // everything up to and including "---"
  crypto::Digest mac{};
};

using crypto::Wiped;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Space is excluded because it separates arguments, so two spaces in a row give an empty argument,
// which fails here too.
bool IsArgument(std::string_view a) {
  return !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Example: 43 characters give one line of 43; 64 give a full line and then an empty one; an empty
// body gives a single empty line.
std::string WrapBody(std::string_view b64) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += kColumns) {
    out += b64.substr(i, kColumns);
    out += '\n';
  }
  // A body whose encoding fills its last line still needs the short line
  // that ends the stanza.
  if (b64.size() % kColumns == 0) out += '\n';
  return out;
}

// Keyed from the file key, so a reader must unwrap that key before it can check the MAC. On both
// sides mac_input must end right after "---".
crypto::Digest HeaderMac(const FileKey& file_key, ByteView mac_input) {
  Wiped<crypto::Key32> mac_key;
  crypto::HkdfSha256(file_key, {}, base::AsBytes("header"), mac_key.v);
  return crypto::HmacSha256(mac_key.v, mac_input);
}

// The X25519 wrap key for a stanza: both sides derive it from the shared
// secret, salted with the ephemeral share and the recipient.
void WrapKey(const crypto::Key32& shared, const crypto::Key32& share, const crypto::Key32& recipient,
             crypto::Key32& out) {
  // 32 bytes of share, then 32 of recipient. The order is part of the derivation: swapping the
  // halves would give a different wrap key and existing files would no longer open.
  std::array<std::uint8_t, 64> salt;
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  static const std::string kX25519Info = std::string(kVersionLine) + "/X25519";
  crypto::HkdfSha256(shared, salt, base::AsBytes(kX25519Info), out);
}

// Splits off the next line (without its LF); nullopt when no LF is left.
std::optional<std::string_view> NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return line;
}

base::Result<Header> ParseHeader(ByteView bytes) {
  const std::string_view text = base::AsText(bytes);
  std::string_view rest = text;
  auto version = NextLine(rest);
  if (!version) return base::Fail(HeaderError("missing version line"));
  if (*version != kVersionLine) {
    // Tested before the prefix, since a version line with a trailing CR can also start with the
    // prefix and would then be reported as an unsupported version.
    if (version->ends_with('\r')) return base::Fail(HeaderError("lines end in CR LF"));
    if (version->starts_with(kVersionPrefix)) return base::Fail(HeaderError("unsupported version"));
    return base::Fail(HeaderError("not an age file"));
  }

  Header h;
  for (;;) {
    auto line = NextLine(rest);
    if (!line) return base::Fail(HeaderError("missing MAC line"));
    if (line->starts_with("---")) {
      if (h.stanzas.empty()) return base::Fail(HeaderError("no recipient stanzas"));
      if (!rest.empty()) return base::Fail(HeaderError("data after the MAC line"));
      if (line->size() != 4 + kMacBase64Size || (*line)[3] != ' ')
        return base::Fail(HeaderError("malformed MAC line"));
      auto mac = base::DecodeBase64StdRaw(line->substr(4));
      if (!mac || mac->size() != h.mac.size()) return base::Fail(HeaderError("malformed MAC"));
      std::copy(mac->begin(), mac->end(), h.mac.begin());
      // line still points into text, so the subtraction gives its offset; adding 3 takes in "---"
      // but not the space or the MAC itself.
      const std::size_t mac_end = static_cast<std::size_t>(line->data() - text.data()) + 3;
      h.mac_input = bytes.first(mac_end);
      return h;
    }
    if (*line == "->" || *line == "-> ") return base::Fail(HeaderError("stanza has no arguments"));
    if (!line->starts_with("-> ")) {
      if (std::all_of(line->begin(), line->end(), IsBase64Char))
        return base::Fail(HeaderError("stanza body continues after its final short line"));
      return base::Fail(HeaderError("malformed stanza opening line"));
    }

    Stanza s;
    std::string_view args = line->substr(3);
    for (;;) {
      const std::size_t sp = args.find(' ');
      std::string_view arg = args.substr(0, sp);
      if (!IsArgument(arg)) return base::Fail(HeaderError("malformed stanza argument"));
      s.args.push_back(arg);
      if (sp == std::string_view::npos) break;
      args.remove_prefix(sp + 1);
    }

    std::string b64;
    for (;;) {
      auto body = NextLine(rest);
      if (!body) return base::Fail(HeaderError("stanza body is not terminated"));
      // A body of exactly 64 characters with no empty line after it runs into the next "->" or
      // "---" and is caught here.
      if (body->starts_with("-")) return base::Fail(HeaderError("stanza body lacks its final short line"));
      if (body->size() > kColumns) return base::Fail(HeaderError("stanza body line is longer than 64 columns"));
      if (!std::all_of(body->begin(), body->end(), IsBase64Char))
        return base::Fail(HeaderError("invalid character in stanza body"));
      b64 += *body;
      if (body->size() < kColumns) break;
    }
    auto decoded = base::DecodeBase64StdRaw(b64);
    if (!decoded) return base::Fail(HeaderError("stanza body is not canonical base64"));
    s.body = std::move(*decoded);
    h.stanzas.push_back(std::move(s));
  }
}

struct X25519Stanza {
  crypto::Key32 share{};
  ByteView body;
};

base::Result<X25519Stanza> CheckX25519Stanza(const Stanza& s) {
  if (s.args.size() != 2) return base::Fail(HeaderError("X25519 stanza has the wrong number of arguments"));
  auto share = base::DecodeBase64StdRaw(s.args[1]);
  if (!share || share->size() != 32) return base::Fail(HeaderError("X25519 stanza has a malformed share"));
  // A fixed body size leaves no room for partitioning-oracle tricks.
  if (s.body.size() != kFileKeySize + kTagSize)
    return base::Fail(HeaderError("X25519 stanza body has the wrong size"));
  X25519Stanza x;
  std::copy(share->begin(), share->end(), x.share.begin());
  // A view into the stanza's own body, so the Header must outlive the result.
  x.body = s.body;
  return x;
}

}  // namespace

base::Error HeaderError(std::string detail) {
  return base::Error("malformed age header: " + detail, &kErrHeader);
}

base::Error PayloadError(std::string detail) { return base::Error(std::move(detail), &kErrPayload); }

base::Error ChunkError() {
  return PayloadError("failed to decrypt and authenticate payload chunk, file may be corrupted or tampered with");
}

base::Result<std::string> BuildHeader(std::span<const X25519Recipient> recipients, const FileKey& key) {
  std::string h(kVersionLine);
  h += '\n';
  static const std::uint8_t kZeroNonce[crypto::ChaChaPoly::kNonceSize] = {};
  for (const X25519Recipient& r : recipients) {
    // A fresh ephemeral key per recipient gives each stanza its own wrap key, which is what lets
    // Seal use a fixed nonce below.
    Wiped<crypto::Key32> ephemeral;
    crypto::RandomBytes(ephemeral.v);
    const crypto::Key32 share = crypto::X25519Base(ephemeral.v);
    auto shared = crypto::X25519(ephemeral.v, r.Bytes());
    if (!shared) return base::Fail("invalid X25519 recipient: low-order point");
    Wiped<crypto::Key32> shared_secret(*shared);
    crypto::Wipe(*shared);
    Wiped<crypto::Key32> wrap_key;
    WrapKey(shared_secret.v, share, r.Bytes(), wrap_key.v);
    std::array<std::uint8_t, kFileKeySize + kTagSize> body;
    crypto::ChaChaPoly(wrap_key.v).Seal(kZeroNonce, key, body.data());
    h += "-> X25519 ";
    h += base::Base64StdRaw(share);
    h += '\n';
    h += WrapBody(base::Base64StdRaw(body));
  }
  h += "---";
  // Taken while h ends in "---"; the space and the MAC are appended afterwards, matching the
  // mac_input that ParseHeader cuts out.
  const crypto::Digest mac = HeaderMac(key, base::AsBytes(h));
  h += ' ';
  h += base::Base64StdRaw(mac);
  h += '\n';
  return h;
}

// Each call must pass the header from its first byte, with new data appended, because line_start_
// is an offset into it. Complete lines are not searched again; a line without its LF is retried
// from its start on the next call.
base::Result<std::size_t> HeaderScanner::Scan(ByteView input, bool at_end) {
  const std::string_view text = base::AsText(input);
  // Turn away other data at once instead of buffering it up to the limit.
  const std::size_t n = std::min(text.size(), kVersionPrefix.size());
  // Compares only the bytes that have arrived, so "age" passes for now, and so does an empty
  // input.
  if (text.substr(0, n) != kVersionPrefix.substr(0, n)) return base::Fail(HeaderError("not an age file"));
  while (line_start_ < text.size()) {
    const std::size_t nl = text.find('\n', line_start_);
    if (nl == std::string_view::npos) break;
    // Only the MAC line starts with "---": stanza lines start with "->" and
    // body lines hold Base64 only.
    if (text.substr(line_start_, 3) == "---") {
      // The break leads to the size check below, which must then fail, since text.size() is at
      // least nl + 1.
      if (nl + 1 > kMaxHeaderSize) break;
      return nl + 1;
    }
    line_start_ = nl + 1;
  }
  if (text.size() > kMaxHeaderSize) return base::Fail(HeaderError("header is longer than 1 MiB"));
  if (at_end) return base::Fail(HeaderError(text.empty() ? "empty file" : "header is truncated"));
  return 0;
}

base::Result<FileKey> OpenHeader(ByteView header, std::span<const X25519Identity> identities) {
  auto h = ParseHeader(header);
  if (!h) return base::Fail(std::move(h.error()));

  // Every X25519 stanza must be well formed, whichever of them we can open.
  std::vector<X25519Stanza> stanzas;
  for (const Stanza& s : h->stanzas) {
    // args[0] exists because ParseHeader stores at least one argument. Other stanza types are
    // skipped, not rejected, so a file may also have recipients of other kinds.
    if (s.args[0] != "X25519") continue;
    auto x = CheckX25519Stanza(s);
    if (!x) return base::Fail(std::move(x.error()));
    stanzas.push_back(*x);
  }

  static const std::uint8_t kZeroNonce[crypto::ChaChaPoly::kNonceSize] = {};
  Wiped<FileKey> file_key;
  bool found = false;
  for (const X25519Stanza& s : stanzas) {
    for (const X25519Identity& id : identities) {
      auto shared = crypto::X25519(id.Secret(), s.share);
      if (!shared) return base::Fail(HeaderError("X25519 share is a low-order point"));
      Wiped<crypto::Key32> shared_secret(*shared);
      crypto::Wipe(*shared);
      Wiped<crypto::Key32> wrap_key;
      WrapKey(shared_secret.v, s.share, id.Recipient().Bytes(), wrap_key.v);
      // A failed open is expected when the stanza was made for another recipient, so the search
      // goes on with the next identity, then the next stanza.
      if (crypto::ChaChaPoly(wrap_key.v).Open(kZeroNonce, s.body, file_key.v.data())) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    return base::Fail(base::Error::Wrap("identity did not match any of the recipients: ",
                                        base::Error("incorrect identity for recipient block", &kErrNoMatch)));
  }

  // The MAC is checked once, with the key that was found; a mismatch fails the header instead of
  // trying further stanzas.
  const crypto::Digest mac = HeaderMac(file_key.v, h->mac_input);
  if (!crypto::ConstantTimeEqual(mac, h->mac))
    return base::Fail(base::Error("bad header MAC: file may be corrupted or tampered with", &kErrHeaderMAC));
  return file_key.v;
}

}  // namespace qiv::age::detail
