/*
 * Computes a sender's id afresh from its two public keys.
 */
#include "envelope/agent.h"

namespace qiv::envelope {

std::string Sender::ID() const { return AgentID(SignPub, AgeID.Recipient().String()); }

}  // namespace qiv::envelope
