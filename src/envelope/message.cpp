#include <algorithm>

#include "base/json.h"
#include "envelope/envelope.h"

namespace qiv::envelope {

base::Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::span<const age::X25519Recipient> recipients) {
  if (recipients.empty()) return base::Fail("envelope: no recipients");
  return age::Encrypt(plaintext, recipients);
}

base::Result<Bytes> Decrypt(std::span<const std::uint8_t> ciphertext, std::span<const age::X25519Identity> identities) {
  return age::Decrypt(ciphertext, identities);
}

age::X25519Identity NewLinkKey() { return age::X25519Identity::Generate(); }

std::string signedBytes(const Message& m) {
  std::string s = "qiv-msg-v1\n";
  s += m.From;
  s += '\n';
  s += base::Base64Std(m.FromSignPub);
  s += '\n';
  s += m.FromAgeRecipient;
  s += '\n';
  for (std::size_t i = 0; i < m.To.size(); ++i) {
    if (i > 0) s += ',';
    s += m.To[i];
  }
  s += '\n';
  s += std::to_string(m.Created);
  s += '\n';
  s += base::HexLower(crypto::Sha256(m.Content));
  return s;
}

std::string EncodeMessage(const Message& m) {
  base::Json j;
  j["v"] = m.V;
  j["from"] = m.From;
  j["from_sign_pub"] = base::Base64Std(m.FromSignPub);
  j["from_age_recipient"] = m.FromAgeRecipient;
  j["to"] = m.To.empty() ? base::Json(nullptr) : base::Json(m.To);
  j["created"] = m.Created;
  j["content"] = m.Content;
  j["sig"] = base::Base64Std(m.Sig);
  return base::JsonCompact(j);
}

base::Result<Bytes> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                std::span<const age::X25519Recipient> recipients, base::Instant now) {
  // The body carries text; invalid UTF-8 would reach the addressee altered
  // and fail its signature check, so it is refused here instead.
  if (!base::ValidUTF8(content))
    return base::Fail("envelope: content is not valid UTF-8 text (send binary data as a link share)");
  Message m;
  m.V = 1;
  m.From = sender.ID();
  m.FromSignPub.assign(sender.SignPub.begin(), sender.SignPub.end());
  m.FromAgeRecipient = sender.AgeID.Recipient().String();
  m.To = to;
  std::sort(m.To.begin(), m.To.end());
  m.Created = base::UnixSeconds(now);
  m.Content = std::string(content);
  const auto sig = crypto::Ed25519Sign(sender.SignSeed, base::AsBytes(signedBytes(m)));
  m.Sig.assign(sig.begin(), sig.end());
  const std::string body = EncodeMessage(m);
  return envelope::Encrypt(base::AsBytes(body), recipients);
}

namespace {

base::Result<Message> DecodeMessage(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  Message m;
  const base::Json& j = *parsed;
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Fail(base::UnmarshalError(j.type_name(), "a message"));
  std::optional<std::vector<std::string>> to;
  base::Error err;
  if (!base::TakeField(base::JsonInt(j, "v"), m.V, err) || !base::TakeField(base::JsonString(j, "from"), m.From, err) ||
      !base::TakeField(base::JsonBytes(j, "from_sign_pub"), m.FromSignPub, err) ||
      !base::TakeField(base::JsonString(j, "from_age_recipient"), m.FromAgeRecipient, err) ||
      !base::TakeField(base::JsonStringList(j, "to"), to, err) ||
      !base::TakeField(base::JsonInt(j, "created"), m.Created, err) ||
      !base::TakeField(base::JsonString(j, "content"), m.Content, err) ||
      !base::TakeField(base::JsonBytes(j, "sig"), m.Sig, err))
    return base::Fail(err);
  if (to) m.To = std::move(*to);
  return m;
}

}  // namespace

base::Result<Message> OpenMessage(std::span<const std::uint8_t> ciphertext, std::string_view own_id,
                                  const age::X25519Identity& own) {
  auto plain = envelope::Decrypt(ciphertext, std::span(&own, 1));
  if (!plain) return base::FailWrap("envelope: decrypt: ", plain.error());
  auto m = DecodeMessage(base::AsText(*plain));
  if (!m) return base::FailWrap("envelope: malformed message: ", m.error());
  if (m->V != 1) return base::Fail("envelope: unsupported message version " + std::to_string(m->V));
  if (m->FromSignPub.size() != 32) return base::Fail("envelope: bad sender key");
  if (AgentID(m->FromSignPub, m->FromAgeRecipient) != m->From)
    return base::Fail("envelope: sender id does not match sender keys");
  if (!crypto::Ed25519Verify(m->FromSignPub, base::AsBytes(signedBytes(*m)), m->Sig))
    return base::Fail("envelope: invalid sender signature");
  if (std::find(m->To.begin(), m->To.end(), own_id) == m->To.end())
    return base::Fail("envelope: message was not addressed to this agent");
  return m;
}

}  // namespace qiv::envelope
