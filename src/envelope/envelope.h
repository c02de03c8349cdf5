// Link encryption, share links and the signed message envelope.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.h"
#include "age/keys.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "envelope/agent.h"

namespace qiv::envelope {

using base::Bytes;

base::Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::span<const age::X25519Recipient> recipients);
base::Result<Bytes> Decrypt(std::span<const std::uint8_t> ciphertext, std::span<const age::X25519Identity> identities);

// A fresh one-off key for a link share.
age::X25519Identity NewLinkKey();

// server (trailing "/" removed) + "/s/" + id + "#" + secret key.
std::string FormatLink(std::string_view server, std::string_view id, const age::X25519Identity& key);

struct ParsedLink {
  std::string Server;
  std::string ID;
  age::X25519Identity Key;
};
base::Result<ParsedLink> ParseLink(std::string_view link);

// A file that travels beside a message as a link share; the envelope
// carries what it takes to fetch and check it.
struct Attachment {
  std::string Name;    // a plain file name
  std::string Type;    // its media type
  std::int64_t Size = 0;
  std::string SHA256;  // of the plaintext, lower-case hex
  std::string Link;    // the share link, key included
};

struct Message {
  std::int64_t V = 0;
  std::string From;
  Bytes FromSignPub;
  std::string FromAgeRecipient;
  std::vector<std::string> To;
  std::int64_t Created = 0;
  std::string Content;
  Bytes Sig;
  // Extension keys, written after "sig" so that a reader of the eight keys
  // above still opens the message; covered by Sig2, not by Sig.
  std::string Thread;
  std::string InReplyTo;
  std::vector<Attachment> Attachments;
  Bytes Sig2;
};

inline constexpr std::size_t kMaxAttachments = 32;
inline constexpr std::size_t kMaxThread = 64;

// The seven lines the sender signs.
std::string signedBytes(const Message& m);
// "qiv-msg-v1-ext" LF signedBytes LF Thread LF InReplyTo LF the SHA-256 of
// AttachmentsEncoding in lower-case hex (empty when there are none).
std::string extSignedBytes(const Message& m);
// Each attachment's fields, in the order Name, Type, Size (decimal), SHA256,
// Link, as netstrings ("<byte count>:<bytes>,"), the attachments one after
// another: unambiguous whatever bytes a field holds.
std::string AttachmentsEncoding(const std::vector<Attachment>& list);
// The compact JSON body inside the ciphertext.
std::string EncodeMessage(const Message& m);

// A name for a message that every copy shares (the relay gives each copy an
// id of its own): the first 16 lower-case hex digits of the SHA-256 of its
// version-1 signature.
std::string MessageRef(std::span<const std::uint8_t> sig);
// A fresh thread id: 16 lower-case hex digits from the random source.
std::string NewThreadID();

// The rules extension values follow, checked when a message is sealed and
// when it is opened.
bool ValidThread(std::string_view thread);   // 1 to 64 of A-Z a-z 0-9 . _ -
bool ValidRef(std::string_view ref);         // 16 lower-case hex digits
bool PlainFileName(std::string_view name);   // 1-255 bytes of UTF-8, no "/", no controls or invisible marks, no leading "."
bool ValidMediaType(std::string_view type);  // token "/" token, at most 127 characters

base::Result<Bytes> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                std::span<const age::X25519Recipient> recipients, base::Instant now);

// What a message carries beyond version 1. Sealed with any of it, the body
// has "thread", "in_reply_to" (when not empty), "attachments" (when any)
// and "sig2".
struct Extras {
  std::string Thread;
  std::string InReplyTo;
  std::vector<Attachment> Attachments;
};
struct Sealed {
  Bytes Ciphertext;
  Message Msg;  // as sealed, signatures included
};
base::Result<Sealed> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                 std::span<const age::X25519Recipient> recipients, base::Instant now,
                                 const Extras& extras);
base::Result<Message> OpenMessage(std::span<const std::uint8_t> ciphertext, std::string_view own_id,
                                  const age::X25519Identity& own);

}  // namespace qiv::envelope
