/*
 * Seals and opens signed messages. SealMessage fills a Message, signs its text form, signs the
 * extension values separately if there are any, encodes the whole as JSON and encrypts that;
 * OpenMessage goes the other way and checks what it finds before handing it out. Both sides
 * rebuild the signed text with signedBytes and extSignedBytes and judge extension values with
 * CheckExtras, so a change to one of these affects sending and receiving alike. The validators and
 * encoders in between serve these two paths.
 */
#include <algorithm>

#include "base/json.h"
#include "crypto/crypto.h"
#include "envelope/envelope.h"

namespace qiv::envelope {

base::Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::span<const age::X25519Recipient> recipients) {
  // Refused here, so that the age library is not asked to encrypt to nobody.
  if (recipients.empty()) return base::Fail("envelope: no recipients");
  return age::Encrypt(plaintext, recipients);
}

base::Result<Bytes> Decrypt(std::span<const std::uint8_t> ciphertext, std::span<const age::X25519Identity> identities) {
  return age::Decrypt(ciphertext, identities);
}

age::X25519Identity NewLinkKey() { return age::X25519Identity::Generate(); }

// The text is signed byte for byte, so a change to a separator, the order or a number's form makes
// existing signatures fail. V is not among the lines; the version stands in the first one. To is
// joined in the order it has, which is why the sender sorts it beforehand.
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
  // The content goes in as its hash, a fixed 64 digits, so line breaks in it cannot pass for
  // further lines.
  s += base::HexLower(crypto::Sha256(m.Content));
  return s;
}

namespace {

// The count is in bytes, not characters: "a,b" gives "3:a,b," and an empty field "0:,".
void AppendNetstring(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

// SealMessage asks this before Sig2 exists, so there the three values alone decide; EncodeMessage
// asks again once Sig2 is filled.
bool HasExtension(const Message& m) {
  return !m.Thread.empty() || !m.InReplyTo.empty() || !m.Attachments.empty() || !m.Sig2.empty();
}

bool LowerHex(std::string_view s, std::size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// C0 controls, DEL, and the C1 controls as UTF-8 (C2 80 to C2 9F).
bool HoldsControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0085 is C2 85 and is caught; U+00A0, the no-break space, is C2 A0 and passes.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// Letters, digits and the punctuation HTTP allows in a token. "/" and ";" are not among them,
// which ValidMediaType relies on.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

// What is wrong with the extension values, or nothing; the text names the
// field, never repeats its value.
base::Status CheckExtras(const Message& m) {
  // An empty thread or in_reply_to means the value is absent and is allowed. An attachment, by
  // contrast, must have its name, type, hash and link all valid.
  if (!m.Thread.empty() && !ValidThread(m.Thread))
    return base::Fail("thread is not 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\"");
  if (!m.InReplyTo.empty() && !ValidRef(m.InReplyTo))
    return base::Fail("in_reply_to is not a message ref (16 lower-case hex digits)");
  if (m.Attachments.size() > kMaxAttachments)
    return base::Fail("more than " + std::to_string(kMaxAttachments) + " attachments");
  for (std::size_t i = 0; i < m.Attachments.size(); ++i) {
    const Attachment& a = m.Attachments[i];
    // Attachments are numbered from 1 in the error text.
    const std::string which = "attachment " + std::to_string(i + 1) + ": ";
    if (!PlainFileName(a.Name)) return base::Fail(which + "name is not a plain file name");
    if (!ValidMediaType(a.Type)) return base::Fail(which + "type is not a media type");
    if (a.Size < 0) return base::Fail(which + "size is negative");
    if (!LowerHex(a.SHA256, 64)) return base::Fail(which + "sha256 is not 64 lower-case hex digits");
    // ParseLink trims white space, so by itself it would accept a link with a line break at its
    // end; the control check refuses that first.
    if (HoldsControl(a.Link) || !ParseLink(a.Link)) return base::Fail(which + "link is not a share link");
  }
  return {};
}

}  // namespace

// The alphabet holds no line break, so a valid thread keeps to its one line in extSignedBytes.
bool ValidThread(std::string_view thread) {
  return !thread.empty() && thread.size() <= kMaxThread && std::all_of(thread.begin(), thread.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
         });
}

// 16 digits match the 8 hash bytes that MessageRef writes out.
bool ValidRef(std::string_view ref) { return LowerHex(ref, 16); }

namespace {

// Characters that change how the text around them reads without showing:
// bidirectional controls and zero-width marks, with which a name can
// read as another ("invoice\u202Efdp.sh" shows as "invoicehs.pdf").
bool HoldsInvisible(std::string_view s) {
  // The bound is written as i + 2 < size because size - 2 would wrap round for a string shorter
  // than two bytes. Looking at every offset needs no decoding: in valid UTF-8 a lead byte does not
  // occur inside another character.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
               b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x8b && b2 <= 0x8f) || (b2 >= 0xaa && b2 <= 0xae))) return true;  // U+200B-200F, U+202A-202E
    if (b0 == 0xe2 && b1 == 0x81 && ((b2 >= 0xa0 && b2 <= 0xa4) || (b2 >= 0xa6 && b2 <= 0xa9))) return true;  // U+2060-2064, U+2066-2069
    if (b0 == 0xef && b1 == 0xbb && b2 == 0xbf) return true;                                                  // U+FEFF
  }
  // U+061C has two bytes, and a pair at the very end of the name lies beyond the reach of the loop
  // above, hence a loop of its own.
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xd8 && static_cast<unsigned char>(s[i + 1]) == 0x9c) return true;  // U+061C
  return false;
}

}  // namespace

// The limit of 255 counts bytes, so a name in a non-Latin script may hold far fewer characters.
// Refusing a leading dot also rules out "." and "..". UTF-8 is checked ahead of the two byte
// scans, which take well-formed text for granted.
bool PlainFileName(std::string_view name) {
  // Nor hidden: saved as it is named, ".bashrc" would be planted, not shown.
  return !name.empty() && name.size() <= 255 && name.front() != '.' && name.find('/') == std::string_view::npos &&
         base::ValidUTF8(name) && !HoldsControl(name) && !HoldsInvisible(name);
}

bool ValidMediaType(std::string_view type) {
  const auto slash = type.find('/');
  // These tests must come before the slash position is used as an offset below, where npos would
  // point outside the string.
  if (type.size() > 127 || slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  // The split is at the first slash, so "a/b/c" leaves "b/c", which TokenChar refuses. Parameters
  // fail as well: "text/plain; charset=utf-8" holds a semicolon and a space.
  const std::string_view sub = type.substr(slash + 1);
  return std::all_of(type.begin(), type.begin() + static_cast<std::ptrdiff_t>(slash), TokenChar) &&
         std::all_of(sub.begin(), sub.end(), TokenChar);
}

// The lengths fix where fields end: "a" and "bc" give "1:a,2:bc,", while "ab" and "c" give
// "2:ab,1:c,". Field order and list order are both part of what gets signed.
std::string AttachmentsEncoding(const std::vector<Attachment>& list) {
  std::string out;
  for (const auto& a : list) {
    AppendNetstring(out, a.Name);
    AppendNetstring(out, a.Type);
    AppendNetstring(out, std::to_string(a.Size));
    AppendNetstring(out, a.SHA256);
    AppendNetstring(out, a.Link);
  }
  return out;
}

// Including the whole of signedBytes ties the extension values to this one message, so they cannot
// be moved to another. The differing first line keeps a signature over one form from passing for
// the other. Absent values leave their lines empty, so the number of lines stays the same.
std::string extSignedBytes(const Message& m) {
  std::string s = "qiv-msg-v1-ext\n";
  s += signedBytes(m);
  s += '\n';
  s += m.Thread;
  s += '\n';
  s += m.InReplyTo;
  s += '\n';
  if (!m.Attachments.empty()) s += base::HexLower(crypto::Sha256(AttachmentsEncoding(m.Attachments)));
  return s;
}

std::string MessageRef(std::span<const std::uint8_t> sig) {
  const auto d = crypto::Sha256(sig);
  return base::HexLower(std::span<const std::uint8_t>(d.data(), 8));
}

// 8 random bytes make 16 hex digits, which ValidThread accepts.
std::string NewThreadID() { return base::HexLower(crypto::RandomArray<8>()); }

std::string EncodeMessage(const Message& m) {
  base::Json j;
  j["v"] = m.V;
  j["from"] = m.From;
  j["from_sign_pub"] = base::Base64Std(m.FromSignPub);
  j["from_age_recipient"] = m.FromAgeRecipient;
  // An empty list is written as null rather than as [].
  j["to"] = m.To.empty() ? base::Json(nullptr) : base::Json(m.To);
  j["created"] = m.Created;
  j["content"] = m.Content;
  j["sig"] = base::Base64Std(m.Sig);
  // A message without extension values keeps to the eight keys above. As soon as there is one,
  // sig2 goes along with it, while values that are empty are left out.
  if (HasExtension(m)) {
    if (!m.Thread.empty()) j["thread"] = m.Thread;
    if (!m.InReplyTo.empty()) j["in_reply_to"] = m.InReplyTo;
    if (!m.Attachments.empty()) {
      base::Json list = base::Json::array();
      for (const auto& a : m.Attachments)
        list.push_back(base::Json{{"name", a.Name}, {"type", a.Type}, {"size", a.Size}, {"sha256", a.SHA256}, {"link", a.Link}});
      j["attachments"] = std::move(list);
    }
    j["sig2"] = base::Base64Std(m.Sig2);
  }
  return base::JsonCompact(j);
}

base::Result<Bytes> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                std::span<const age::X25519Recipient> recipients, base::Instant now) {
  // Empty Extras make HasExtension false, so the body has no extension keys and no second
  // signature.
  auto sealed = SealMessage(sender, to, content, recipients, now, Extras{});
  if (!sealed) return base::Fail(sealed.error());
  return std::move(sealed->Ciphertext);
}

base::Result<Sealed> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                 std::span<const age::X25519Recipient> recipients, base::Instant now,
                                 const Extras& extras) {
  // The body carries text; invalid UTF-8 would reach the addressee altered
  // and fail its signature check, so it is refused here instead.
  if (!base::ValidUTF8(content))
    return base::Fail("envelope: content is not valid UTF-8 text (send binary data as a link share)");
  // The fields signedBytes reads must all be in place before the first signature is made.
  // Recipients are not compared with the ids in to: the caller must keep the two in step, or
  // someone able to decrypt the message will find it not addressed to them.
  Message m;
  m.V = 1;
  m.From = sender.ID();
  m.FromSignPub.assign(sender.SignPub.begin(), sender.SignPub.end());
  m.FromAgeRecipient = sender.AgeID.Recipient().String();
  m.To = to;
  // Sorted before signing, and the body carries the sorted list, because the receiver joins the
  // ids in the order they arrive.
  std::sort(m.To.begin(), m.To.end());
  m.Created = base::UnixSeconds(now);
  m.Content = std::string(content);
  const auto sig = crypto::Ed25519Sign(sender.SignSeed, base::AsBytes(signedBytes(m)));
  m.Sig.assign(sig.begin(), sig.end());
  // Set after Sig has been made, which does no harm because signedBytes does not read these
  // fields.
  m.Thread = extras.Thread;
  m.InReplyTo = extras.InReplyTo;
  m.Attachments = extras.Attachments;
  if (HasExtension(m)) {
    // Nothing goes out that its addressees would refuse.
    if (auto s = CheckExtras(m); !s) return base::FailWrap("envelope: ", s.error());
    const auto sig2 = crypto::Ed25519Sign(sender.SignSeed, base::AsBytes(extSignedBytes(m)));
    m.Sig2.assign(sig2.begin(), sig2.end());
  }
  const std::string body = EncodeMessage(m);
  auto ct = envelope::Encrypt(base::AsBytes(body), recipients);
  if (!ct) return base::Fail(ct.error());
  // The message is returned as it was sealed, so the caller can take its signature, for instance
  // for MessageRef, without decrypting.
  return Sealed{std::move(*ct), std::move(m)};
}

namespace {

// `extended` tells whether the body names any extension key with a value:
// such a message must bear a valid sig2, whatever the values are.
base::Result<Message> DecodeMessage(std::string_view text, bool& extended) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  Message m;
  const base::Json& j = *parsed;
  // A body of plain null gives an empty message with V at 0, which OpenMessage then refuses as an
  // unsupported version.
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Fail(base::UnmarshalError(j.type_name(), "a message"));
  std::optional<std::vector<std::string>> to;
  base::Error err;
  // The chain stops at the first field that fails, and err then describes that one.
  if (!base::TakeField(base::JsonInt(j, "v"), m.V, err) || !base::TakeField(base::JsonString(j, "from"), m.From, err) ||
      !base::TakeField(base::JsonBytes(j, "from_sign_pub"), m.FromSignPub, err) ||
      !base::TakeField(base::JsonString(j, "from_age_recipient"), m.FromAgeRecipient, err) ||
      !base::TakeField(base::JsonStringList(j, "to"), to, err) ||
      !base::TakeField(base::JsonInt(j, "created"), m.Created, err) ||
      !base::TakeField(base::JsonString(j, "content"), m.Content, err) ||
      !base::TakeField(base::JsonBytes(j, "sig"), m.Sig, err))
    return base::Fail(err);
  if (to) m.To = std::move(*to);
  for (const char* key : {"thread", "in_reply_to", "attachments", "sig2"}) {
    // Presence counts, not content: "thread": "" sets extended although the value is empty and
    // HasExtension would say no. So an emptied value does not get a message out of the sig2 check.
    if (const base::Json* v = base::JsonField(j, key); v != nullptr && !v->is_null()) extended = true;
  }
  if (!base::TakeField(base::JsonString(j, "thread"), m.Thread, err) ||
      !base::TakeField(base::JsonString(j, "in_reply_to"), m.InReplyTo, err) ||
      !base::TakeField(base::JsonBytes(j, "sig2"), m.Sig2, err))
    return base::Fail(err);
  if (const base::Json* list = base::JsonField(j, "attachments"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return base::Fail(base::UnmarshalError(list->type_name(), "the attachments list"));
    // CheckExtras has the same limit, but testing it here avoids building a long list first.
    if (list->size() > kMaxAttachments)
      return base::Fail("more than " + std::to_string(kMaxAttachments) + " attachments");
    for (const auto& e : *list) {
      // A null entry is let through at this point; an attachment that ends up without a name is
      // refused later by CheckExtras.
      if (!e.is_object() && !e.is_null()) return base::Fail(base::UnmarshalError(e.type_name(), "an attachment"));
      Attachment a;
      if (!base::TakeField(base::JsonString(e, "name"), a.Name, err) ||
          !base::TakeField(base::JsonString(e, "type"), a.Type, err) ||
          !base::TakeField(base::JsonInt(e, "size"), a.Size, err) ||
          !base::TakeField(base::JsonString(e, "sha256"), a.SHA256, err) ||
          !base::TakeField(base::JsonString(e, "link"), a.Link, err))
        return base::Fail(err);
      m.Attachments.push_back(std::move(a));
    }
  }
  return m;
}

}  // namespace

base::Result<Message> OpenMessage(std::span<const std::uint8_t> ciphertext, std::string_view own_id,
                                  const age::X25519Identity& own) {
  // The single identity is passed as a span of length one, without copying the key.
  auto plain = envelope::Decrypt(ciphertext, std::span(&own, 1));
  if (!plain) return base::FailWrap("envelope: decrypt: ", plain.error());
  bool extended = false;
  auto m = DecodeMessage(base::AsText(*plain), extended);
  // Up to the signature check below, everything in m is merely what the sender claims.
  if (!m) return base::FailWrap("envelope: malformed message: ", m.error());
  if (m->V != 1) return base::Fail("envelope: unsupported message version " + std::to_string(m->V));
  if (m->FromSignPub.size() != 32) return base::Fail("envelope: bad sender key");
  // The id is computed from the two keys in the message, so a From that belongs to other keys
  // fails here. The signature check that follows then shows that the holder of the signing key
  // wrote it.
  if (AgentID(m->FromSignPub, m->FromAgeRecipient) != m->From)
    return base::Fail("envelope: sender id does not match sender keys");
  if (!crypto::Ed25519Verify(m->FromSignPub, base::AsBytes(signedBytes(*m)), m->Sig))
    return base::Fail("envelope: invalid sender signature");
  // This list is covered by the signature just verified. An addressee who encrypts the message
  // anew for somebody else cannot add that id, so it is refused there.
  if (std::find(m->To.begin(), m->To.end(), own_id) == m->To.end())
    return base::Fail("envelope: message was not addressed to this agent");
  if (extended) {
    // Checked before the signature, so that no value can shift the lines
    // it is verified over.
    if (auto s = CheckExtras(*m); !s) return base::FailWrap("envelope: malformed message: ", s.error());
    // A missing sig2 fails here too, as Ed25519Verify returns false for a signature that is not 64
    // bytes long.
    if (!crypto::Ed25519Verify(m->FromSignPub, base::AsBytes(extSignedBytes(*m)), m->Sig2))
      return base::Fail("envelope: invalid extension signature");
  }
  return m;
}

}  // namespace qiv::envelope
