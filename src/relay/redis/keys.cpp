// The key codec of keys.h.
#include "relay/redis/keys.h"

#include <charconv>

namespace qiv::relay::redis {

// Builds the Redis key names and converts expiry index entries to and from text. ExpiryEntry and
// ParseExpiryEntry must change together, since one reads back what the other writes.
std::string ShareKey(std::string_view id) { return "qiv:share:{" + std::string(id) + "}"; }
// Ends before the message id, which the list script appends itself.
std::string MessagePrefix(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:msg:"; }
std::string InboxKey(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:inbox"; }
std::string OwnerKey(std::string_view id) { return "qiv:owner:{" + std::string(id) + "}"; }
std::string AgentKey(std::string_view id) { return "qiv:agent:{" + std::string(id) + "}"; }
std::string NonceKey(std::string_view agent, std::string_view nonce) {
  return "qiv:{" + std::string(agent) + "}:nonce:" + std::string(nonce);
}
std::string OOMNoncesKey(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:oom-nonces"; }
std::string PostedChannel(std::string_view agent, int db) {
  return "qiv:{" + std::string(agent) + "}:posted:" + std::to_string(db);
}

std::string ExpiryEntry(char type, std::string_view agent, std::string_view rest) {
  if (type == 's') return "s:" + std::string(rest);
  // The length marks where the agent ends, whatever characters it holds: type m, agent "ab" and
  // rest "xy" give "m:2:abxy".
  return std::string(1, type) + ":" + std::to_string(agent.size()) + ":" + std::string(agent) + std::string(rest);
}

std::optional<ExpiryRef> ParseExpiryEntry(std::string_view e) {
  if (e.size() < 2 || e[1] != ':') return std::nullopt;
  ExpiryRef out{e[0], "", ""};
  e.remove_prefix(2);
  if (out.type == 's') {
    out.rest = e;
    return out;
  }
  std::size_t len = 0;
  const auto r = std::from_chars(e.data(), e.data() + e.size(), len);
  // The end check must precede the dereference, as digits may run to the end of the entry.
  if (r.ec != std::errc() || r.ptr == e.data() + e.size() || *r.ptr != ':') return std::nullopt;
  e.remove_prefix(static_cast<std::size_t>(r.ptr - e.data()) + 1);
  // Checked before the split: "m:9:abxy" is rejected because only 4 characters remain, while a
  // length equal to the remainder leaves rest empty.
  if (len > e.size() || (out.type != 'm' && out.type != 'n')) return std::nullopt;
  out.agent = e.substr(0, len);
  out.rest = e.substr(len);
  return out;
}

std::string TtlMs(std::int64_t seconds) { return std::to_string(seconds * 1000); }

}  // namespace qiv::relay::redis
