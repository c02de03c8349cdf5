// Fixed keys shared by the fuzz targets and the seed writer, so that seeds
// written once stay valid inputs for every later run.
#pragma once

#include <string>

#include "age/keys.h"
#include "crypto/crypto.h"
#include "envelope/agent.h"

namespace qiv::fuzz {

// The identity of the public age conformance vectors: those seeds then
// decrypt, and so do our own files made for it.
inline const age::X25519Identity& AgeIdentity() {
  static const age::X25519Identity id =
      *age::X25519Identity::Parse("AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0");
  return id;
}

inline envelope::Sender FixedSender(std::uint8_t tag) {
  envelope::Sender s;
  s.SignSeed.fill(tag);
  s.SignPub = crypto::Ed25519PublicFromSeed(s.SignSeed);
  crypto::Key32 age_secret;
  age_secret.fill(static_cast<std::uint8_t>(tag + 0x40));
  s.AgeID = age::X25519Identity(age_secret);
  return s;
}

// The addressee of the message target, and one who writes to it.
inline const envelope::Sender& Own() {
  static const envelope::Sender s = FixedSender(1);
  return s;
}
inline const envelope::Sender& Peer() {
  static const envelope::Sender s = FixedSender(2);
  return s;
}

}  // namespace qiv::fuzz
