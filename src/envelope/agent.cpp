#include "envelope/agent.h"

namespace qiv::envelope {

std::string AgentID(crypto::ByteView sign_pub, std::string_view age_recipient) {
  crypto::Sha256Hasher h;
  h.Update(std::string_view("qiv-agent-v1\n"));
  h.Update(sign_pub);
  h.Update(std::string_view("\n"));
  h.Update(age_recipient);
  const auto digest = h.Final();
  std::string id = base::Base32StdRaw(digest).substr(0, 26);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

bool ValidAgentID(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string Sender::ID() const { return AgentID(SignPub, AgeID.Recipient().String()); }

}  // namespace qiv::envelope
