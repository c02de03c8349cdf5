// Request authentication: the signed Authorization header checked against
// the registered key, the clock window and the nonces already accepted.
#pragma once

#include <expected>
#include <string>

#include "base/timefmt.h"
#include "relay/answer.h"
#include "relay/http.h"
#include "relay/store.h"

namespace qiv::relay {

// The agent a signed request speaks for, or the refusal: 401 with the
// reason, or the store error. `keys`, when given, stands in for the
// registry: a registration proves the keys in its own body. `nonce`, when
// given, receives the nonce the request took (see Store::ForgetNonce).
std::expected<std::string, Refusal> Authenticate(const http::Request& req, Store& store, base::Instant now,
                                                 base::Duration clock_skew, const AgentRecord* keys = nullptr,
                                                 std::string* nonce = nullptr);

// A post into an inbox may be signed by its sender: the agent it speaks
// for, or "" when it is unsigned or its signature does not hold (an agent
// this relay does not know, expired, forged, replayed): all of these count
// as unsigned. Only a store failure is refused.
std::expected<std::string, Refusal> OptionalSender(const http::Request& req, Store& store, base::Instant now,
                                                   base::Duration clock_skew, std::string* nonce = nullptr);

}  // namespace qiv::relay
