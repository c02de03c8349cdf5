// Link shares: encrypt to a one-off key, store the ciphertext, hand out a
// link that carries the key in its fragment.
#include <algorithm>
#include <cstring>
#include <memory>

#include "age/age.h"
#include "client/client.h"
#include "envelope/envelope.h"
#include "ops/ops.h"
#include "ops/tokens.h"

namespace qiv::ops {

namespace {

// The ciphertext of `content` made chunk by chunk as the upload reads it,
// so that neither it nor its Base64 form is ever held whole.
struct StreamingEncryption {
  age::X25519Recipient recipient;
  std::string_view content;
  std::size_t pos = 0;
  bool closed = false;
  base::Bytes pending;  // sealed bytes not yet read
  std::size_t pending_off = 0;
  std::unique_ptr<age::Writer> writer;

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) {
    while (pending_off == pending.size() && !closed) {
      pending.clear();
      pending_off = 0;
      if (pos < content.size()) {
        const std::size_t n = std::min(age::kChunkSize, content.size() - pos);
        if (auto s = writer->Write(base::AsBytes(content.substr(pos, n))); !s) return base::Fail(s.error());
        pos += n;
      } else {
        if (auto s = writer->Close(); !s) return base::Fail(s.error());
        closed = true;
      }
    }
    const std::size_t n = std::min(dst.size(), pending.size() - pending_off);
    std::memcpy(dst.data(), pending.data() + pending_off, n);
    pending_off += n;
    return n;
  }

  // Starts a fresh encryption of the same content (a new file key, so a new
  // but equally long ciphertext); the header goes to `pending` at once.
  base::Status Start() {
    pending.clear();
    pending_off = 0;
    pos = 0;
    closed = false;
    auto w = age::Writer::Open(std::span(&recipient, 1), [this](age::ByteView b) -> base::Status {
      pending.insert(pending.end(), b.begin(), b.end());
      return {};
    });
    if (!w) return base::Fail(w.error());
    writer = std::move(*w);
    return {};
  }
};

}  // namespace

base::Result<ShareResult> Ops::Share(const base::Context& ctx, const std::string& content, base::Duration ttl,
                                     bool burn) const {
  const age::X25519Identity key = envelope::NewLinkKey();
  const age::X25519Recipient recipient = key.Recipient();
  auto enc = std::make_shared<StreamingEncryption>();
  enc->recipient = recipient;
  enc->content = content;
  if (auto s = enc->Start(); !s) return base::Fail(s.error());
  client::BodyStream ciphertext;
  const std::size_t header = enc->pending.size();
  ciphertext.size = header + age::PayloadSize(content.size());
  ciphertext.read = [enc](std::span<std::uint8_t> dst) { return enc->Read(dst); };
  ciphertext.rewind = [enc, header] { return enc->Start() && enc->pending.size() == header; };
  const client::Client c = client::New(Server);
  auto created = c.CreateShare(ctx, std::move(ciphertext), ttl, burn);
  if (!created) return base::Fail(created.error());
  // A link without an id leads nowhere: not a share that can be reported.
  if (created->ID.empty()) return base::Fail("server returned no share id");
  ShareResult r;
  r.Link = envelope::FormatLink(Server, created->ID, key);
  r.ID = created->ID;
  r.DeleteToken = created->DeleteToken;
  r.ExpiresAt = created->ExpiresAt;
  r.BurnAfterRead = burn;
  base::Ignore(KeepToken(*this, kShareToken, Server, r.ID, r.DeleteToken, r.ExpiresAt));
  return r;
}

base::Result<FetchResult> Ops::Fetch(const base::Context& ctx, const std::string& link) const {
  return Fetch(ctx, link, nullptr, nullptr);
}

base::Result<FetchResult> Ops::Fetch(const base::Context& ctx, const std::string& link, const BeforeFetch& before,
                                     const AfterFetch<FetchResult>& after) const {
  auto parsed = envelope::ParseLink(link);
  if (!parsed) return base::Fail(parsed.error());
  client::Client c = client::New(parsed->Server);
  c.MaxAnswer = MaxAnswer;
  if (before) {
    // A relay that does not know the route answers as for a share it does
    // not have; the fetch then tells which it was.
    auto meta = c.GetShareMeta(ctx, parsed->ID);
    const base::Error* api = meta ? nullptr : meta.error().Find(client::kAPI);
    if (!meta && (api == nullptr || (api->status() != 404 && api->status() != 405))) return base::Fail(meta.error());
    if (meta) {
      if (auto s = before(meta->Size, meta->BurnAfterRead); !s) return base::Fail(s.error());
    }
  }
  auto blob = c.GetShare(ctx, parsed->ID);
  if (!blob) {
    if (client::IsNotFound(blob.error()))
      return base::Fail(base::Error::WithCause("share not found (expired, deleted or already burned)", blob.error()));
    return base::Fail(blob.error());
  }
  auto plain = envelope::Decrypt(blob->Ciphertext, std::span(&parsed->Key, 1));
  if (!plain) return base::FailWrap("decrypt: ", plain.error());
  FetchResult r;
  r.ID = parsed->ID;
  r.Content = std::move(*plain);
  r.Burned = blob->BurnAfterRead;
  r.ExpiresAt = blob->ExpiresAt;
  if (after) {
    if (auto s = after(r); !s) return base::Fail(s.error());
  }
  return r;
}

namespace {

// True when the text holds the start of an age secret key in any letter
// case, as written or behind URL escapes ("%23", "%2D", even escaped twice).
bool holdsSecretKey(std::string_view text) {
  std::string s(text);
  for (int round = 0; round < 4; ++round) {
    if (base::LowerASCII(s).find("age-secret-key-") != std::string::npos) return true;
    std::string decoded;
    bool changed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const int hi = s[i] == '%' && i + 2 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      const int lo = hi >= 0 ? base::HexDigitValue(s[i + 2]) : -1;
      if (lo < 0) {
        decoded += s[i];
        continue;
      }
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
      changed = true;
    }
    if (!changed) return false;
    s = std::move(decoded);
  }
  return true;  // escaped more deeply than any link is: not sent on a guess
}

}  // namespace

base::Status Ops::DeleteShare(const base::Context& ctx, const std::string& link_or_id, const std::string& token,
                              std::string& used_id) const {
  // A secret key goes nowhere but in the fragment of a link, which is never
  // sent: an argument that holds one anywhere else (a bare key, "%23" for
  // "#", a query string, an extra path segment) or a damaged link would put
  // it in the request, and so in every proxy's log.
  const auto hash = link_or_id.find('#');
  auto parsed = envelope::ParseLink(link_or_id);
  if (holdsSecretKey(std::string_view(link_or_id).substr(0, hash)) || (parsed && holdsSecretKey(parsed->ID)) ||
      (!parsed && hash != std::string::npos && holdsSecretKey(std::string_view(link_or_id).substr(hash))))
    return base::Fail(
        "the argument holds a secret key (AGE-SECRET-KEY-) outside the key part of a share link, so nothing was sent; "
        "give the share id, or the whole link as `qiv share` printed it");
  // The token travels in a header: a key pasted there would go too.
  if (holdsSecretKey(token))
    return base::Fail(
        "the delete token holds a secret key (AGE-SECRET-KEY-), so nothing was sent; give the delete token `qiv share` "
        "printed");
  std::string server = Server;
  if (parsed) {
    server = parsed->Server;
    used_id = parsed->ID;
  } else {
    // Whatever follows a "#" is not a key, but it was meant as a fragment:
    // it stays here too.
    used_id = link_or_id.substr(0, hash);
  }
  std::string use = token;
  if (use.empty()) {
    auto kept = KeptTokenFor(*this, kShareToken, server, used_id);
    if (!kept) return base::Fail(kept.error());
    use = std::move(*kept);
  }
  const client::Client c = client::New(server);
  auto s = c.DeleteShare(ctx, used_id, use);
  // Once the share is gone its token can do nothing more.
  if (s || client::IsNotFound(s.error())) base::Ignore(ForgetKeptToken(*this, kShareToken, server, used_id));
  return s;
}

}  // namespace qiv::ops
