/*
 * Derives a 26-character agent identifier from a signing key and an age recipient, and checks the
 * form of both strings; ValidAgentID tests length and alphabet only, not which keys an identifier
 * came from.
 */
#include "agentid/agentid.h"

#include "base/text.h"
#include "crypto/bech32.h"

namespace qiv::agentid {

std::string AgentID(crypto::ByteView sign_pub, std::string_view age_recipient) {
  crypto::Sha256Hasher h;
  h.Update(std::string_view("qiv-agent-v1\n"));
  h.Update(sign_pub);
  h.Update(std::string_view("\n"));
  h.Update(age_recipient);
  const auto digest = h.Final();
  // 26 Base32 characters keep the first 130 bits of the 256-bit digest.
  return base::LowerASCII(std::string_view(base::Base32StdRaw(digest)).substr(0, 26));
}

bool ValidAgentID(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool ValidAgeRecipient(std::string_view s) {
  const auto d = crypto::bech32::Decode(s);
  return d && !d->upper && d->hrp == "age" && d->data.size() == 32;
}

}  // namespace qiv::agentid
