// Link shares: encrypt to a one-off key, store the ciphertext, hand out a
// link that carries the key in its fragment.
#include "client/client.h"
#include "envelope/envelope.h"
#include "ops/ops.h"

namespace qiv::ops {

base::Result<ShareResult> Ops::Share(const base::Context& ctx, std::string content, base::Duration ttl, bool burn) const {
  const age::X25519Identity key = envelope::NewLinkKey();
  const age::X25519Recipient recipient = key.Recipient();
  auto ciphertext = envelope::Encrypt(base::AsBytes(content), std::span(&recipient, 1));
  if (!ciphertext) return base::Fail(ciphertext.error());
  std::string().swap(content);  // the plaintext is no longer needed: give its memory back before the upload
  const client::Client c = client::New(Server);
  auto created = c.CreateShare(ctx, *ciphertext, ttl, burn);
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
