// Agent ids and the signing party of a message.
#pragma once

#include <string>
#include <string_view>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "crypto/crypto.h"

namespace qiv::envelope {

using agentid::AgentID;
using agentid::ValidAgentID;

struct Sender {
  crypto::Key32 SignSeed{};     // the Ed25519 seed
  crypto::Key32 SignPub{};      // its public key
  age::X25519Identity AgeID;
  std::string ID() const;
  Sender() = default;
  Sender(const crypto::Key32& seed, const crypto::Key32& pub, const age::X25519Identity& age_id)
      : SignSeed(seed), SignPub(pub), AgeID(age_id) {}
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  ~Sender() { crypto::Wipe(SignSeed); }
};

}  // namespace qiv::envelope
