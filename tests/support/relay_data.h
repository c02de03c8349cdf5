// What tests send to a relay: age files, blob bodies, and an agent's keys
// with the body that registers it and the header of a signed request.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "sigauth/sigauth.h"

namespace qiv::testing {

// The fixed "now" of store tests, in Unix seconds.
inline constexpr std::int64_t kNow = 1'700'000'000;

// A fresh blob id, as the relay makes them (16 random bytes, URL Base64).
inline std::string NewID() { return base::Base64URLRaw(crypto::RandomArray<16>()); }

// An age v1 file: the header line and `extra` random bytes.
inline base::Bytes AgeFile(std::size_t extra) {
  const std::string_view head = "age-encryption.org/v1\n";
  base::Bytes b(head.begin(), head.end());
  b.resize(b.size() + extra);
  crypto::RandomBytes(std::span(b).subspan(head.size()));
  return b;
}

// The body of an upload (POST /v1/shares or to an inbox).
inline std::string BlobBody(const base::Bytes& ct, std::int64_t ttl = 0, bool burn = false) {
  base::Json j = base::Json::object();
  j["burn_after_read"] = burn;
  j["ciphertext"] = base::JsonBytesValue(ct);
  j["ttl_seconds"] = ttl;
  return base::JsonCompact(j);
}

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
