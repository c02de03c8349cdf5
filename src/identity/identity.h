// This installation's agent identity and its file, identity.json.
#pragma once

#include <string>

#include "age/keys.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "envelope/agent.h"

namespace qiv::identity {

struct Identity {
  age::X25519Identity AgeID;
  crypto::Key32 SignSeed{};  // Ed25519 seed; with SignPub, the 64-byte private key
  crypto::Key32 SignPub{};

  std::string AgeRecipient() const { return AgeID.Recipient().String(); }
  envelope::Sender Sender() const { return envelope::Sender{SignSeed, SignPub, AgeID}; }
  std::string ID() const { return Sender().ID(); }
  ~Identity() { crypto::Wipe(SignSeed); }
};

// QIV_HOME when set and non-empty, else the per-user configuration
// directory joined with "qiv". Neither created nor examined.
base::Result<std::string> Dir();
Identity Generate();
Identity FromSeeds(const age::X25519Identity& age_id, const crypto::Key32& sign_seed);
// Creates identity.json complete or not at all, and never replaces one.
base::Status Save(const std::string& dir, const Identity& id);
// ErrNoIdentity when the file (or its directory) is missing.
base::Result<Identity> Load(const std::string& dir);
std::string path(const std::string& dir);

// What Load returns when there is no identity (nor its directory), and the
// client when a signed request is asked for without one. Callers recognise
// it by its kind, never by its text.
inline constexpr base::ErrorKind kNoIdentity{"no identity"};
base::Error ErrNoIdentity();

}  // namespace qiv::identity
