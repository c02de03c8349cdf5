// The Authorization header of signed relay requests: Sign (client) and
// Verify (relay) over one payload function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"

namespace qiv::sigauth {

// "qiv-sig-v1\nMETHOD\ntarget\nts\nnonce\nsha256hex(body)".
std::string payload(std::string_view method, std::string_view target, std::int64_t ts,
                    std::string_view nonce, crypto::ByteView body);

std::string Sign(const crypto::Key32& sign_seed, std::string_view agent_id, std::string_view method,
                 std::string_view target, crypto::ByteView body, base::Instant now);

struct Verified {
  std::string Agent;
  std::int64_t TS = 0;
  std::string Nonce;
};

// Looks up the registered Ed25519 key of an agent: nothing when unknown, an
// error when the registry could not be asked.
using KeyLookup = std::function<base::Result<std::optional<crypto::Key32>>(std::string_view agent)>;

// A lookup that failed: the caller's fault to report, not the request's.
inline constexpr base::ErrorKind kLookupFailed{"sigauth: key lookup failed"};

// Checks, in this order: the header's shape ("bad authorization header"),
// the clock window ("request expired"), the agent ("unknown agent", or the
// lookup's own error, of kind kLookupFailed) and the signature ("bad
// signature"). Replay refusal is the caller's, with the returned nonce.
base::Result<Verified> Verify(std::string_view header, std::string_view method, std::string_view target,
                              crypto::ByteView body, base::Instant now, base::Duration skew,
                              const KeyLookup& lookup);

}  // namespace qiv::sigauth
