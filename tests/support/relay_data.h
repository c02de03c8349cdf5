// An agent's keys for tests that talk to a relay: the body that registers
// it and the Authorization header of a signed request.
#pragma once

#include <string>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "sigauth/sigauth.h"

namespace qiv::testing {

struct TestAgent {
  crypto::Key32 seed = crypto::RandomArray<32>();
  crypto::Key32 pub = crypto::Ed25519PublicFromSeed(seed);
  std::string recipient = age::X25519Identity::Generate().Recipient().String();
  std::string id = agentid::AgentID(pub, recipient);

  std::string RegistrationBody() const {
    base::Json j = base::Json::object();
    j["id"] = "";
    j["sign_pub"] = base::JsonBytesValue(pub);
    j["age_recipient"] = recipient;
    return base::JsonCompact(j);
  }
  std::string Sign(const std::string& method, const std::string& target, const std::string& body = "") const {
    return sigauth::Sign(seed, id, method, target, base::AsBytes(body), base::Now());
  }
};

}  // namespace qiv::testing
