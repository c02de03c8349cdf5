// The Redis store's key codec: every key an agent's data lives under
// carries the agent (or the blob id) as its hash tag, so one agent's keys
// share a slot. The layout is described in store.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::relay::redis {

inline constexpr std::string_view kExpiryKey = "qiv:expiry";

std::string ShareKey(std::string_view id);
std::string MessagePrefix(std::string_view agent);
std::string InboxKey(std::string_view agent);
std::string OwnerKey(std::string_view id);
std::string AgentKey(std::string_view id);
std::string NonceKey(std::string_view agent, std::string_view nonce);
std::string OOMNoncesKey(std::string_view agent);
// "qiv:{<agent>}:posted:<db>": channels are not per database, keys are.
std::string PostedChannel(std::string_view agent, int db);

// Expiry entries: s:<id>, m:<len>:<agent><id>, n:<len>:<agent><nonce>.
std::string ExpiryEntry(char type, std::string_view agent, std::string_view rest);
struct ExpiryRef {
  char type = 0;
  std::string agent, rest;
};
std::optional<ExpiryRef> ParseExpiryEntry(std::string_view e);

// Milliseconds from a relay-clock difference in seconds, for PEXPIRE.
std::string TtlMs(std::int64_t seconds);

}  // namespace qiv::relay::redis
