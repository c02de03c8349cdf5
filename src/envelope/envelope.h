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

struct Message {
  std::int64_t V = 0;
  std::string From;
  Bytes FromSignPub;
  std::string FromAgeRecipient;
  std::vector<std::string> To;
  std::int64_t Created = 0;
  std::string Content;
  Bytes Sig;
};

// The seven lines the sender signs.
std::string signedBytes(const Message& m);
// The compact JSON body inside the ciphertext.
std::string EncodeMessage(const Message& m);

base::Result<Bytes> SealMessage(const Sender& sender, const std::vector<std::string>& to, std::string_view content,
                                std::span<const age::X25519Recipient> recipients, base::Instant now);
base::Result<Message> OpenMessage(std::span<const std::uint8_t> ciphertext, std::string_view own_id,
                                  const age::X25519Identity& own);

}  // namespace qiv::envelope
