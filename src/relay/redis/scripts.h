// The Lua scripts of the Redis store: each is one atomic step on the
// server, run by its digest (loaded on every new connection, sent in full
// again after a server restart lost it). KEYS and ARGV are listed above
// each; the key layout is described in store.cpp.
#pragma once

#include <string_view>

namespace qiv::relay::redis {

// Takes message `id` out of an inbox's sets: its order, its live count and
// its sender's share (`sender` false for a message stored before senders
// were kept). Put before the scripts that remove messages.
#define QIV_REDIS_UNLINK \
  "local function unlink(inbox, id, sender)\n" \
  "  redis.call('ZREM', inbox, id)\n" \
  "  redis.call('ZREM', inbox .. ':live', id)\n" \
  "  if sender then redis.call('ZREM', inbox .. ':from:' .. sender, id) end\n" \
  "end\n"

// A share in, with its expiry entry: refused (0) when the id is taken.
// KEYS: blob, expiry index. ARGV: B C E T D ttl_ms expiry-entry.
inline constexpr std::string_view kPutShare = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'B', ARGV[1], 'C', ARGV[2], 'E', ARGV[3], 'T', ARGV[4], 'D', ARGV[5])
redis.call('PEXPIRE', KEYS[1], ARGV[6])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[7])
return 1
)lua";

// A message in, unless ARGV[17] is "1" and the recipient is not registered
// (its agent key, in the inbox's slot, is missing), the inbox holds max live
// messages, or its sender's share (the unsigned share for an unsigned post)
// holds cap: 1 stored, 0 full, 2 the sender's share full, 3 no such
// recipient, -1 the id is taken. Two sets per inbox,
// scored by expiry, hold the live ids in all and by sender: the counts are
// O(log n) steps, whatever the inbox holds. A message's hash keeps its
// sender (S), so whatever removes it takes it out of both sets.
// The owner record and the expiry entry go in with the message, in the same
// step, so a stored message can always be deleted by its sender's token.
// KEYS: inbox, message, owner record, expiry index, recipient's agent record.
// ARGV: now max id B C E T D ttl_ms message-key-prefix owner owner-ttl_ms expiry-entry cap sender
// posted-channel registered-only. A stored message publishes its recipient on the channel,
// in the same step, for the relays whose listings wait on that inbox.
inline constexpr std::string_view kPostMessage = R"lua(
if ARGV[17] == '1' and redis.call('EXISTS', KEYS[5]) == 0 then return 3 end
local now, max = tonumber(ARGV[1]), tonumber(ARGV[2])
local live, from = KEYS[1] .. ':live', KEYS[1] .. ':from:' .. ARGV[15]
redis.call('ZREMRANGEBYSCORE', live, '-inf', now)
if redis.call('ZCARD', live) >= max then return 0 end
redis.call('ZREMRANGEBYSCORE', from, '-inf', now)
if redis.call('ZCARD', from) >= tonumber(ARGV[14]) then return 2 end
if redis.call('EXISTS', KEYS[2]) == 1 then return -1 end
redis.call('HSET', KEYS[2], 'B', ARGV[4], 'C', ARGV[5], 'E', ARGV[6], 'T', ARGV[7], 'D', ARGV[8], 'S', ARGV[15])
redis.call('PEXPIRE', KEYS[2], ARGV[9])
local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
local seq = 1
if last[2] then seq = tonumber(last[2]) + 1 end
redis.call('ZADD', KEYS[1], seq, ARGV[3])
redis.call('ZADD', live, ARGV[6], ARGV[3])
redis.call('ZADD', from, ARGV[6], ARGV[3])
local ttl = tonumber(ARGV[9])
for _, k in ipairs({KEYS[1], live, from}) do
  if ttl > 0 and redis.call('PTTL', k) < ttl then redis.call('PEXPIRE', k, ttl) end
end
redis.call('SET', KEYS[3], ARGV[11], 'PX', ARGV[12])
redis.call('ZADD', KEYS[4], ARGV[6], ARGV[13])
redis.call('PUBLISH', ARGV[16], ARGV[11])
return 1
)lua";

// A live blob: nil, or {B, C, E, T, size[, D]}. The bytes come (and a
// burn-after-read blob goes, with its inbox entry) only when the size is at
// most ARGV[2] and, for a burn, ARGV[3] is "1"; otherwise nothing changes.
// KEYS: blob[, inbox]. ARGV: now limit may-burn id.
inline constexpr std::string_view kFetch = QIV_REDIS_UNLINK R"lua(
local f = redis.call('HMGET', KEYS[1], 'B', 'C', 'E', 'T', 'S')
if not f[3] or tonumber(f[3]) <= tonumber(ARGV[1]) then return false end
local size = redis.call('HSTRLEN', KEYS[1], 'D')
if size > tonumber(ARGV[2]) or (f[1] == '1' and ARGV[3] ~= '1') then return {f[1], f[2], f[3], f[4], size} end
local d = redis.call('HGET', KEYS[1], 'D')
if f[1] == '1' then
  redis.call('DEL', KEYS[1])
  if KEYS[2] then unlink(KEYS[2], ARGV[4], f[5]) end
end
return {f[1], f[2], f[3], f[4], size, d}
)lua";

// Removes a live blob (and its inbox entry): 1, or 0 when there is none.
// KEYS: blob[, inbox]. ARGV: now id.
inline constexpr std::string_view kDelete = QIV_REDIS_UNLINK R"lua(
local f = redis.call('HMGET', KEYS[1], 'E', 'S')
if not f[1] or tonumber(f[1]) <= tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
if KEYS[2] then unlink(KEYS[2], ARGV[2], f[2]) end
return 1
)lua";

// The live messages of an inbox in order: {{id, B, C, E, size}...};
// members whose hash is gone are pruned.
// KEYS: inbox. ARGV: now message-key-prefix.
inline constexpr std::string_view kList = R"lua(
local now, out = tonumber(ARGV[1]), {}
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local f = redis.call('HMGET', ARGV[2] .. id, 'B', 'C', 'E')
  if not f[3] then redis.call('ZREM', KEYS[1], id)
  elseif tonumber(f[3]) > now then
    out[#out + 1] = {id, f[1], f[2], f[3], redis.call('HSTRLEN', ARGV[2] .. id, 'D')}
  end
end
return out
)lua";

// A request nonce, taken when its key is absent or outlived its expiry on
// the relay's clock: 1 taken, 0 still held.
// KEYS: nonce, expiry index. ARGV: expires now ttl_ms expiry-entry.
inline constexpr std::string_view kReviveNonce = R"lua(
local v = redis.call('GET', KEYS[1])
if v and tonumber(v) > tonumber(ARGV[2]) then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[1], ARGV[4])
return 1
)lua";

// The same for a recipient's inbox request on a Redis out of memory: its
// reads and deletes are how room comes back, so this one may write past
// maxmemory, but only while the agent holds fewer than ARGV[5] such nonces
// (a set of its own, scored by expiry): -1 over that bound.
// KEYS: nonce, expiry index, the agent's set. ARGV: expires now ttl_ms expiry-entry bound nonce.
inline constexpr std::string_view kReviveNonceOOM = R"lua(#!lua flags=allow-oom
local v = redis.call('GET', KEYS[1])
if v and tonumber(v) > tonumber(ARGV[2]) then return 0 end
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[2])
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[5]) then return -1 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[1], ARGV[4])
redis.call('ZADD', KEYS[3], ARGV[1], ARGV[6])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
return 1
)lua";

// The sweeper's removal of what an expiry entry names, if it has expired
// (a nonce may have been taken again since the entry was read).
// KEYS: object[, inbox]. ARGV: now id.
inline constexpr std::string_view kSweepOne = QIV_REDIS_UNLINK R"lua(
local t = redis.call('TYPE', KEYS[1]).ok
local e, s
if t == 'hash' then
  local f = redis.call('HMGET', KEYS[1], 'E', 'S')
  e, s = f[1], f[2]
elseif t == 'string' then e = redis.call('GET', KEYS[1]) end
if e and tonumber(e) > tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
if KEYS[2] then unlink(KEYS[2], ARGV[2], s) end
return 1
)lua";

struct Script {
  std::string_view body;
};
inline constexpr Script kScripts[] = {{kPutShare},    {kPostMessage},    {kFetch},    {kDelete},
                               {kList},        {kReviveNonce},    {kReviveNonceOOM}, {kSweepOne}};
enum ScriptId {
  kPutShareId,
  kPostMessageId,
  kFetchId,
  kDeleteId,
  kListId,
  kReviveNonceId,
  kReviveNonceOOMId,
  kSweepOneId,
  kScriptCount
};

#undef QIV_REDIS_UNLINK

}  // namespace qiv::relay::redis
