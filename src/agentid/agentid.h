// Agent ids and the recipient strings they are derived from: what the relay
// and the request signature need to know of an agent, on base and crypto
// alone.
#pragma once

#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace qiv::agentid {

// 26 lower-case Base32 characters: the first 130 bits of
// SHA-256("qiv-agent-v1\n" || sign_pub || "\n" || age_recipient).
std::string AgentID(crypto::ByteView sign_pub, std::string_view age_recipient);
bool ValidAgentID(std::string_view s);

// An age X25519 recipient: "age" and a 32-byte key in lower-case Bech32,
// the strings the age library parses as one.
bool ValidAgeRecipient(std::string_view s);

}  // namespace qiv::agentid
