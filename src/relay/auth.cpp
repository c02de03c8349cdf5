#include "relay/auth.h"

#include <optional>

#include "crypto/crypto.h"
#include "sigauth/sigauth.h"

namespace qiv::relay {

namespace {

std::expected<std::string, Refusal> Check(const http::Request& req, Store& store, base::Instant now,
                                          base::Duration clock_skew, const AgentRecord* keys, std::string* nonce) {
  const sigauth::KeyLookup lookup = [&](std::string_view agent) -> base::Result<std::optional<crypto::Key32>> {
    if (keys != nullptr) {
      if (agent == keys->ID) return keys->SignPub;
      return std::nullopt;
    }
    auto a = store.GetAgent(agent);
    if (!a) return std::unexpected(std::move(a.error()));
    if (!*a) return std::nullopt;
    return (*a)->SignPub;
  };
  auto v = sigauth::Verify(req.HeaderValue("Authorization"), req.method, req.target, base::AsBytes(req.body),
                           now, clock_skew, lookup);
  if (!v && v.error().Is(sigauth::kLookupFailed)) return std::unexpected(StoreError(v.error()));
  if (!v) return std::unexpected(Refusal{401, v.error().message()});
  // A replay must fall inside the clock window too, so a nonce need only
  // be remembered while a request carrying it could still pass that check:
  // twice the window, plus a second for the whole-second clock.
  const std::int64_t now_s = base::UnixSeconds(now);
  const std::int64_t skew_s = std::chrono::duration_cast<std::chrono::seconds>(clock_skew).count();
  // Signed GETs and DELETEs are a recipient's requests on its own inbox.
  const NonceFor use = req.method == "POST" ? NonceFor::kRequest : NonceFor::kRecipient;
  auto fresh = store.RememberNonce(v->Agent, v->Nonce, now_s + 2 * skew_s + 1, now_s, use);
  if (!fresh) return std::unexpected(StoreError(fresh.error()));
  if (!*fresh) return std::unexpected(Refusal{401, "replayed request"});
  if (nonce != nullptr) *nonce = std::move(v->Nonce);
  return std::move(v->Agent);
}

}  // namespace

std::expected<std::string, Refusal> Authenticate(const http::Request& req, Store& store, base::Instant now,
                                                 base::Duration clock_skew, const AgentRecord* keys,
                                                 std::string* nonce) {
  return Check(req, store, now, clock_skew, keys, nonce);
}

std::expected<std::string, Refusal> OptionalSender(const http::Request& req, Store& store, base::Instant now,
                                                   base::Duration clock_skew, std::string* nonce) {
  if (!req.HasHeader("Authorization")) return std::string();
  auto who = Check(req, store, now, clock_skew, nullptr, nonce);
  // Refusing would protect nothing: the same post without the header is
  // taken as unsigned anyway.
  if (!who && who.error().status == 401) return std::string();
  return who;
}

}  // namespace qiv::relay
