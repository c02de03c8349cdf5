/*
 * Signs a request into an authorization header and checks such a header against the request it
 * came with. Both sides build the same text with payload, so any change to its layout must reach
 * signer and verifier together. Verify works from cheap to costly: it parses the header, checks
 * the time window, and only then looks up the agent's key and checks the signature. The agent,
 * time and nonce are handed back only after all of that has passed.
 */
#include "sigauth/sigauth.h"

#include <charconv>

#include "agentid/agentid.h"
#include "base/text.h"

namespace qiv::sigauth {
namespace {

// The trailing space is part of the match, and case counts. Sign spells the scheme out itself, so
// the two must change together.
constexpr std::string_view kScheme = "QIV-Sig ";

// Takes "name=value" up to the next comma (or the end when last).
bool TakeParam(std::string_view& rest, std::string_view name, bool last, std::string_view& value) {
  // Names must come in the exact order the caller asks for them; nothing is skipped or reordered.
  if (rest.substr(0, name.size()) != name || rest.size() <= name.size() || rest[name.size()] != '=') return false;
  rest.remove_prefix(name.size() + 1);
  const auto comma = rest.find(',');
  if (last) {
    // A comma after the last value means extra parameters, which are refused.
    if (comma != std::string_view::npos) return false;
    value = rest;
    rest = {};
  } else {
    if (comma == std::string_view::npos) return false;
    value = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  }
  return !value.empty();
}

// Decimal with an optional "-", no leading zeros, fits 64 bits.
bool ParseTimestamp(std::string_view s, std::int64_t& out) {
  std::string_view digits = s.substr(0, 1) == "-" ? s.substr(1) : s;
  // Takes "0" and "-5" but not "", "-", "-0" or "07". With one spelling per number, the text that
  // payload rebuilds from the parsed value equals the text in the header.
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || s[0] == '-'))) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Digits alone may still exceed 64 bits; from_chars reports that as an error.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string payload(std::string_view method, std::string_view target, std::int64_t ts, std::string_view nonce,
                    crypto::ByteView body) {
  std::string p = "qiv-sig-v1\n";
  // The method is upper-cased, so "get" and "GET" sign alike; the target goes in byte for byte.
  p += base::UpperASCII(method);
  p += '\n';
  p += target;
  p += '\n';
  p += std::to_string(ts);
  p += '\n';
  p += nonce;
  p += '\n';
  // The body enters as its hash, so the signed text stays short however large the body is.
  p += base::HexLower(crypto::Sha256(body));
  return p;
}

std::string Sign(const crypto::Key32& sign_seed, std::string_view agent_id, std::string_view method,
                 std::string_view target, crypto::ByteView body, base::Instant now) {
  // A fresh nonce makes two equal requests in the same second sign differently.
  const auto raw_nonce = crypto::RandomArray<16>();
  const std::string nonce = base::Base64URLRaw(raw_nonce);
  const std::int64_t ts = base::UnixSeconds(now);
  const auto sig = crypto::Ed25519Sign(sign_seed, base::AsBytes(payload(method, target, ts, nonce, body)));
  std::string h = "QIV-Sig agent=";
  h += agent_id;
  h += ",ts=" + std::to_string(ts) + ",nonce=" + nonce + ",sig=" + base::Base64URLRaw(sig);
  return h;
}

base::Result<Verified> Verify(std::string_view header, std::string_view method, std::string_view target,
                              crypto::ByteView body, base::Instant now, base::Duration skew,
                              const KeyLookup& lookup) {
  const auto bad = [] { return base::Fail("bad authorization header"); };
  if (header.substr(0, kScheme.size()) != kScheme) return bad();
  std::string_view rest = header.substr(kScheme.size());
  std::string_view agent, ts_text, nonce, sig_text;
  if (!TakeParam(rest, "agent", false, agent) || !TakeParam(rest, "ts", false, ts_text) ||
      !TakeParam(rest, "nonce", false, nonce) || !TakeParam(rest, "sig", true, sig_text))
    return bad();
  std::int64_t ts = 0;
  // Unpadded base64url carries 6 bits a character: 16 nonce bytes need 22 characters and 64
  // signature bytes need 86.
  if (!agentid::ValidAgentID(agent) || !ParseTimestamp(ts_text, ts) || nonce.size() != 22 || sig_text.size() != 86)
    return bad();
  const auto nonce_bytes = base::DecodeBase64URLRaw(nonce);
  const auto sig = base::DecodeBase64URLRaw(sig_text);
  if (!nonce_bytes || nonce_bytes->size() != 16 || !sig || sig->size() != 64) return bad();

  const std::int64_t skew_s = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
  const std::int64_t now_s = base::UnixSeconds(now);
  // Wide arithmetic: a hostile timestamp near the 64-bit limits must not overflow.
  const __int128 diff = static_cast<__int128>(now_s) - ts;
  // Both ends are included: with a skew of 60 s and now at 1000, timestamps 940 to 1060 pass.
  if (diff > skew_s || diff < -static_cast<__int128>(skew_s)) return base::Fail("request expired");

  const auto key = lookup(agent);
  // A lookup that failed is kept apart from an agent that has no key: the error is wrapped with
  // kLookupFailed, so callers can tell them apart.
  if (!key) return base::Fail(base::Error::Wrap("key lookup: ", key.error(), &kLookupFailed));
  if (!*key) return base::Fail("unknown agent");
  // The nonce is signed as its header text, not as the decoded bytes.
  if (!crypto::Ed25519Verify(**key, base::AsBytes(payload(method, target, ts, nonce, body)), *sig))
    return base::Fail("bad signature");
  return Verified{std::string(agent), ts, std::string(nonce)};
}

}  // namespace qiv::sigauth
