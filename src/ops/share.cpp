// Link shares: encrypt to a one-off key, store the ciphertext, hand out a
// link that carries the key in its fragment.
#include <algorithm>
#include <cstring>
#include <memory>

#include "age/age.h"
#include "client/client.h"
#include "envelope/envelope.h"
#include "ops/ops.h"

namespace qiv::ops {

namespace {

// The ciphertext of `content` made chunk by chunk as the upload reads it,
// so that neither it nor its Base64 form is ever held whole.
struct StreamingEncryption {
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
};

}  // namespace

base::Result<ShareResult> Ops::Share(const base::Context& ctx, std::string content, base::Duration ttl, bool burn) const {
  const age::X25519Identity key = envelope::NewLinkKey();
  const age::X25519Recipient recipient = key.Recipient();
  auto enc = std::make_shared<StreamingEncryption>();
  enc->content = content;
  // The writer lives inside enc: its sink must not own enc as well.
  auto writer = age::Writer::Open(std::span(&recipient, 1), [e = enc.get()](age::ByteView b) -> base::Status {
    e->pending.insert(e->pending.end(), b.begin(), b.end());
    return {};
  });
  if (!writer) return base::Fail(writer.error());
  enc->writer = std::move(*writer);
  client::BodyStream ciphertext;
  ciphertext.size = enc->pending.size() + age::PayloadSize(content.size());  // the header is already pending
  ciphertext.read = [enc](std::span<std::uint8_t> dst) { return enc->Read(dst); };
  const client::Client c = client::New(Server);
  auto created = c.CreateShare(ctx, std::move(ciphertext), ttl, burn);
  if (!created) return base::Fail(created.error());
  ShareResult r;
  r.Link = envelope::FormatLink(Server, created->ID, key);
  r.ID = created->ID;
  r.DeleteToken = created->DeleteToken;
  r.ExpiresAt = created->ExpiresAt;
  r.BurnAfterRead = burn;
  return r;
}

base::Result<FetchResult> Ops::Fetch(const base::Context& ctx, const std::string& link) const {
  auto parsed = envelope::ParseLink(link);
  if (!parsed) return base::Fail(parsed.error());
  const client::Client c = client::New(parsed->server);
  auto blob = c.GetShare(ctx, parsed->id);
  if (!blob) {
    if (client::IsNotFound(blob.error()))
      return base::Fail(base::Error::WithCause("share not found (expired, deleted or already burned)", blob.error()));
    return base::Fail(blob.error());
  }
  auto plain = envelope::Decrypt(blob->Ciphertext, std::span(&parsed->key, 1));
  if (!plain) return base::FailWrap("decrypt: ", plain.error());
  FetchResult r;
  r.ID = parsed->id;
  r.Content = std::move(*plain);
  r.Burned = blob->BurnAfterRead;
  r.ExpiresAt = blob->ExpiresAt;
  return r;
}

base::Status Ops::DeleteShare(const base::Context& ctx, const std::string& link_or_id, const std::string& token,
                              std::string& used_id) const {
  std::string server = Server;
  if (auto parsed = envelope::ParseLink(link_or_id)) {
    server = parsed->server;
    used_id = parsed->id;
  } else {
    // Whatever follows a "#" is (part of) a secret key, even a damaged one:
    // it never leaves this machine.
    used_id = link_or_id.substr(0, link_or_id.find('#'));
  }
  const client::Client c = client::New(server);
  return c.DeleteShare(ctx, used_id, token);
}

}  // namespace qiv::ops
